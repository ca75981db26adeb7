// Axis-aligned opening boxes: the surface of a mesh with one box region taken out (no reveal
// faces added), and an opening box lengthened through the host's slab.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::aabb_clip {

// The mesh's triangles outside the box [lo, hi]; crossing triangles clipped against the box's six
// planes, the outer pieces kept (slivers dropped). Unshared vertices, origin zero, positions in the
// input's stored coordinates.
[[nodiscard]] Mesh cut_rectangular_opening(const Mesh& mesh, const Vec3d& lo, const Vec3d& hi);

// The same for several boxes in one pass: each triangle meets only the boxes near it (a grid over
// the boxes), in list order. The pieces a triangle is cut into are each tested against the later
// boxes, so many holes in one face cost pieces times boxes: past `work_limit` piece tests the call
// gives up (none).
[[nodiscard]] std::optional<Mesh> cut_rectangular_openings(const Mesh& mesh,
                                                           std::span<const std::pair<Vec3d, Vec3d>> boxes,
                                                           std::uint64_t work_limit);

// The box lengthened along `d` so that it passes the host's slab [host_lo, host_hi] with a small
// margin; blind recesses (flush with one side, short of the other) and boxes that already reach
// past the host are returned unchanged.
[[nodiscard]] std::pair<Vec3d, Vec3d> extend_opening_along_direction(const Vec3d& lo, const Vec3d& hi,
                                                                     const Vec3d& host_lo, const Vec3d& host_hi,
                                                                     const Vec3d& d);

}  // namespace korvo::geometry::router::voids::aabb_clip
