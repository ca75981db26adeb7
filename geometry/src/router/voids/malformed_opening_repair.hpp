// Cutter meshes that are not closed two-manifolds: the closed-manifold test, an oriented box fitted
// to a malformed cutter whose vertices include a few far outliers, the re-cut of the host with such
// boxes, and moving a cutter mesh to origin zero.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::malformed_opening_repair {

// An oriented box in model coordinates: unit, right-handed axes and the half-extents along them.
struct OpeningBox {
  Vec3d centre{0.0, 0.0, 0.0};
  std::array<Vec3d, 3> axes{};
  Vec3d half{0.0, 0.0, 0.0};
};

// Closed two-manifold after a 1e-5 position weld: every undirected edge used exactly twice,
// whatever the winding.
[[nodiscard]] bool cutter_is_closed_manifold(const Mesh& mesh);
// For a malformed mesh whose far vertices stand apart from the rest: the box of the rest.
[[nodiscard]] std::optional<OpeningBox> opening_obb_if_malformed(const Mesh& mesh);
// Subtracts each box from the host, lengthened along its thinnest axis through the host's extent
// along that axis (blind recesses stay as they are). A failed or emptying subtraction leaves the
// host unchanged.
void recut_malformed_openings(Mesh& host, std::span<const OpeningBox> boxes);
// A copy at origin zero whose positions are the model positions minus `offset`.
[[nodiscard]] Mesh translate_cutter_mesh(const Mesh& mesh, const Vec3d& offset);
// The 24-vertex, 12-triangle box of eight corners (order: the bottom face's four corners
// counter-clockwise seen from outside below, then the top face's above them), faces wound outward.
[[nodiscard]] Mesh box_mesh_of_corners(const std::array<Vec3d, 8>& corners);

}  // namespace korvo::geometry::router::voids::malformed_opening_repair
