/*
 * Turns an extruded solid into a mesh at once, or into a plan that is evaluated later. Both ways
 * go through the same lower call and share one profile processor, which is prepared anew for each
 * item.
 */
#include "processors/extrusion.hpp"

#include "processors/extrusion_plan.hpp"
#include "program/constructor.hpp"

namespace korvo::geometry::processors {

Result<Mesh> ExtrudedAreaSolidProcessor::process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                 const core::IfcSchema&, TessellationQuality quality) {
  auto plan = lower(item, decoder, quality, profiles_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return plan->evaluate();
}

LowerOutcome ExtrudedAreaSolidProcessor::lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                     TessellationQuality quality, std::optional<Vector3> rebase) {
  // A decline is a successful result holding an empty optional, so a caller can tell it from a
  // failed read.
  if (rebase) return std::optional<program::OwnedConstructor>{};
  auto plan = lower(item, decoder, quality, profiles_);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::optional<program::OwnedConstructor>{program::OwnedConstructor{std::move(*plan)}};
}

std::vector<core::IfcType> ExtrudedAreaSolidProcessor::supported_types() const {
  return {core::IfcType::IfcExtrudedAreaSolid};
}

}  // namespace korvo::geometry::processors
