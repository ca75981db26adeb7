// Polygonal bounded half-spaces as boolean operands: the bounded prism a half-space cuts with, the
// test that it removes nothing from a host, and the removal bound of a batch of prism cuts. The
// prism itself is not built yet: lowering records the operand as unsupported and answers that
// there is nothing to cut, so the host is kept.
#pragma once

#include <optional>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::processors {

class BooleanClippingProcessor;
struct HalfSpacePlan;

// The prism of a polygonal bounded half-space.
struct BoundedPrismPlan {
  // The plan; nothing when the half-space has nothing to cut; or an error.
  [[nodiscard]] static Result<std::optional<BoundedPrismPlan>> lower(BooleanClippingProcessor& processor,
                                                                     const core::DecodedEntity& half_space,
                                                                     core::EntityDecoder& decoder,
                                                                     TessellationQuality quality);
  // The cutter prism sized to the host.
  [[nodiscard]] Result<Mesh> build_mesh(const Mesh& host, const HalfSpacePlan& plan) const;
};

namespace polygonal_prism {
// True when the bounded half-space removes nothing from the host.
[[nodiscard]] bool host_stays_on_kept_side(const Mesh& host, const HalfSpacePlan& plan,
                                           const core::DecodedEntity& operand);
}  // namespace polygonal_prism

namespace polygonal_removal {
// Enabled, and the volume removed (base volume minus the absolute signed volume of the mesh about
// the centre) finite, not negative and not above the limit.
struct RemovalBound {
  Vec3d centre{0.0, 0.0, 0.0};
  double base_volume = 0.0;
  double limit = 0.0;
  bool enabled = false;

  [[nodiscard]] bool allows(const Mesh& mesh) const;
};
}  // namespace polygonal_removal

}  // namespace korvo::geometry::processors
