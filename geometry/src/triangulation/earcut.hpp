#pragma once
// Ear-clipping polygon triangulator with hole bridging.
//
// Follows the published ear-clipping method with z-order-accelerated ear tests and
// Eberly's hole bridging ("Triangulation by Ear Clipping", 2002), in the widely used
// linked-list formulation: holes are bridged into the outer ring from left to right,
// ears are clipped, and when no ear is left the remaining ring is filtered of repeated
// and collinear points, then small self-intersections are cured, then the ring is split
// along a valid diagonal and both halves are clipped again.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace korvo::geometry::triangulation {

// Triangulates the polygon given as flat coordinates (`dim` values per vertex, the first two
// read as x and y), outer ring first, each hole ring starting at the vertex number listed in
// `hole_starts`.
//
// Result: vertex numbers of the input, three per triangle, each triangle counter-clockwise
// (positive signed area) in the given coordinates whatever the rings' directions. Rings of
// two points or fewer yield no triangles; repeated and collinear points are dropped as the
// method drops them, so some input vertices may be referenced by no triangle.
//
// Fails (without detail) when `dim` is below 2, when the hole starts decrease or pass the
// vertex count, or when a coordinate is not finite.
[[nodiscard]] std::optional<std::vector<std::size_t>> earcut(std::span<const double> coords,
                                                             std::span<const std::size_t> hole_starts,
                                                             std::size_t dim = 2);

}  // namespace korvo::geometry::triangulation
