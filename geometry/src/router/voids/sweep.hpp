// Tidying after a subtraction: faces of a cut result that lie outside the host as it was before
// the cut are dropped, and a subtraction's outcome is turned into the new host to keep, if any.
#pragma once

#include <optional>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::sweep {

// The result without the triangles outside the closed host; unchanged whenever in doubt (open or
// overlapping host shells, more than 2,000,000 result x host triangle pairs, nothing or everything
// to drop).
[[nodiscard]] Mesh drop_faces_outside_host(Mesh result, const Mesh& host);
// No triangle of the mesh comes within 0.001 of the point (true for a mesh without triangles).
[[nodiscard]] bool point_mesh_distance_exceeds(const Mesh& mesh, const Vec3d& point);
// The changed result; a possibly unchanged one unless it has the host's triangle count; nothing
// for a refusal.
[[nodiscard]] std::optional<Mesh> mesh_to_keep(csg::SubtractOutcome outcome, const Mesh& host);

}  // namespace korvo::geometry::router::voids::sweep
