#include "processors/boolean/bounded_prism.hpp"

#include <cmath>

#include "korvo/geometry/mesh_check.hpp"
#include "processors/boolean/boolean.hpp"

namespace korvo::geometry::processors {

Result<std::optional<BoundedPrismPlan>> BoundedPrismPlan::lower(BooleanClippingProcessor& processor,
                                                                const core::DecodedEntity& half_space,
                                                                core::EntityDecoder&, TessellationQuality) {
  processor.record_failure(BoolOp::Difference, BoolFailureReason::with_text(diagnostics::BoolFailureKind::UnsupportedOperand,
                                                                            std::string(half_space.ifc_type.name())));
  return std::optional<BoundedPrismPlan>{};
}

Result<Mesh> BoundedPrismPlan::build_mesh(const Mesh&, const HalfSpacePlan&) const {
  return std::unexpected(Error::geometry("not supported yet: bounded half-space prisms"));
}

bool polygonal_prism::host_stays_on_kept_side(const Mesh&, const HalfSpacePlan&, const core::DecodedEntity&) {
  return false;
}

bool polygonal_removal::RemovalBound::allows(const Mesh& mesh) const {
  if (!enabled) return false;
  const double removed = base_volume - std::abs(mesh_check::volume::signed_volume_about(mesh, centre));
  return std::isfinite(removed) && removed >= 0.0 && removed <= limit;
}

}  // namespace korvo::geometry::processors
