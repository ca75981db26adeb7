#include "processors/boolean/voids.hpp"

#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

Result<StepMesh> without_voids(BooleanClippingProcessor& processor, const core::IfcType&, diagnostics::BoolOp op,
                               const core::DecodedEntity& entity, Mesh outer, core::EntityDecoder&,
                               TessellationQuality) {
  processor.record_failure(op, BoolFailureReason::with_text(diagnostics::BoolFailureKind::UnsupportedOperand,
                                                            std::string(entity.ifc_type.name())));
  return StepMesh{std::move(outer), false};
}

}  // namespace korvo::geometry::processors
