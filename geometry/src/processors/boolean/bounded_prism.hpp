// Polygonal bounded half-spaces as boolean operands: the boundary polygon read in the frame of the
// half-space's Position, the closed prism that runs from the base plane into the half-space's
// material far enough to pass through the host, the test that the host already lies on the kept
// side, and the removal bound of a batch of prism cuts.
#pragma once

#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::processors {

class BooleanClippingProcessor;
struct HalfSpacePlan;

// Boundaries of more points than this are refused (recorded, host left uncut).
inline constexpr std::size_t kBoundedHalfSpaceVertexCap = 256;

// The prism of a polygonal bounded half-space: its boundary in the Position's XY plane (curve
// order, no closing duplicate) and the Position frame with unit axes.
struct BoundedPrismPlan {
  std::vector<Point2> boundary;
  Vec3d origin{0.0, 0.0, 0.0};
  Vec3d x_axis{1.0, 0.0, 0.0};
  Vec3d y_axis{0.0, 1.0, 0.0};
  Vec3d z_axis{0.0, 0.0, 1.0};

  // The plan; none when the boundary was refused (a failure is then recorded); or an error.
  [[nodiscard]] static Result<std::optional<BoundedPrismPlan>> lower(BooleanClippingProcessor& processor,
                                                                     const core::DecodedEntity& half_space,
                                                                     core::EntityDecoder& decoder,
                                                                     TessellationQuality quality);
  // The cutter prism sized to the host, from the base plane into the material.
  [[nodiscard]] Result<Mesh> build_mesh(const Mesh& host, const HalfSpacePlan& plan) const;
};

// The boundary polygon (x and y of the sampled PolygonalBoundary); none when it has more points
// than the cap (recorded as a KernelError); an error for too few or self-crossing points.
[[nodiscard]] Result<std::optional<std::vector<Point2>>> bounded_half_space_contour(
    BooleanClippingProcessor& processor, const core::DecodedEntity& half_space, core::EntityDecoder& decoder,
    TessellationQuality quality);

// A closed prism over a 2D contour: its triangulation mapped onto the base and top rings (one
// point each per contour point), with side walls; every triangle has its own three vertices.
[[nodiscard]] Result<Mesh> build_tilted_prism_mesh(const std::vector<Point2>& contour, const std::vector<Vec3d>& base,
                                                   const std::vector<Vec3d>& top);

namespace polygonal_prism {
// True when every host vertex lies within a small tolerance on the kept side of the base plane, so
// the half-space removes nothing; false for a degenerate normal or a host without positions.
[[nodiscard]] bool host_stays_on_kept_side(const Mesh& host, const Vec3d& point, const Vec3d& normal,
                                           bool agreement);
}  // namespace polygonal_prism

namespace polygonal_removal {
// Enabled, and the volume removed (base volume minus the absolute signed volume of the mesh about
// the centre) finite, not negative and not above a finite limit.
struct RemovalBound {
  Vec3d centre{0.0, 0.0, 0.0};
  double base_volume = 0.0;
  double limit = 0.0;
  bool enabled = false;

  [[nodiscard]] bool allows(const Mesh& mesh) const;
};
}  // namespace polygonal_removal

}  // namespace korvo::geometry::processors
