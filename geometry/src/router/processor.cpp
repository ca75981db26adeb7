/*
 * Supplies the defaults for processors that override only what they need: lowering is declined as
 * a successful result holding no plan, not as an error, and the failure methods act as an empty
 * record list.
 */
#include "router/processor.hpp"

#include "program/constructor.hpp"

namespace korvo::geometry {

LowerOutcome GeometryProcessor::lower_owned(const core::DecodedEntity&, core::EntityDecoder&, TessellationQuality,
                                            std::optional<Vector3>) {
  return std::optional<program::OwnedConstructor>{};
}

std::vector<diagnostics::BoolFailure> GeometryProcessor::take_bool_failures() { return {}; }

std::size_t GeometryProcessor::bool_failure_count() const { return 0; }

void GeometryProcessor::truncate_bool_failures_to(std::size_t) {}

std::vector<diagnostics::BoolFailure>* GeometryProcessor::boolean_recorder() { return nullptr; }

}  // namespace korvo::geometry
