// Ray tests over a mesh's triangles: whether a point lies inside a closed mesh (ray parity), whether
// a line meets a mesh at all, and the two verdicts the cutters draw from them. Positions are used
// as stored (the mesh origin is not added).
#pragma once

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::geom::parity {

// The fixed skew direction of the inside tests (not of unit length; parity does not depend on it).
inline constexpr Vec3d kProbeRay{0.5732571, 0.6654123, 0.4778895};

// The ray from `origin` along `direction` crosses the mesh an odd number of times (hits at or
// behind the origin do not count; hits on shared edges count for every triangle).
[[nodiscard]] bool parity_along(const Mesh& mesh, const Vec3d& origin, const Vec3d& direction);
// The infinite line meets at least one triangle.
[[nodiscard]] bool axis_line_crosses_mesh(const Mesh& mesh, const Vec3d& point, const Vec3d& direction);
// The opening contains the host's centroid and every host vertex nudged inwards.
[[nodiscard]] bool opening_engulfs_host_solid(const Mesh& host, const Mesh& opening);
// No line along the axis through the opening's centroid or its vertices moved 10 % inwards meets
// the host.
[[nodiscard]] bool opening_redundant_with_host(const Mesh& host, const Mesh& opening, const Vec3d& axis);

}  // namespace korvo::geometry::router::voids::geom::parity
