// Axis-aligned opening boxes: the surface of a mesh with one box region taken out (no reveal
// faces added), and an opening box lengthened through the host's slab.
#pragma once

#include <utility>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::aabb_clip {

// The mesh's triangles outside the box [lo, hi]; crossing triangles clipped against the box's six
// planes, the outer pieces kept (slivers dropped). Unshared vertices, origin zero, positions in the
// input's stored coordinates.
[[nodiscard]] Mesh cut_rectangular_opening(const Mesh& mesh, const Vec3d& lo, const Vec3d& hi);

// The box lengthened along `d` so that it passes the host's slab [host_lo, host_hi] with a small
// margin; blind recesses (flush with one side, short of the other) and boxes that already reach
// past the host are returned unchanged.
[[nodiscard]] std::pair<Vec3d, Vec3d> extend_opening_along_direction(const Vec3d& lo, const Vec3d& hi,
                                                                     const Vec3d& host_lo, const Vec3d& host_hi,
                                                                     const Vec3d& d);

}  // namespace korvo::geometry::router::voids::aabb_clip
