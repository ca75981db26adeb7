// Cross-section rings of a cutter mesh across an axis, and the ring operations that prepare them:
// collinear simplification, counter-clockwise orientation with the area, and an interior point.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::voids::prism_cut::profile {

using Ring = std::vector<Point2>;

// The section of a closed mesh with the plane axis . p = depth, as one ring of (u . p, v . p), or
// absent when the section is not one simple closed loop (fewer than three segments, a point with
// other than two incident segments, or more than one loop). The walk starts at the point whose
// coordinate bit patterns are smallest; the orientation is left as the walk gives it.
// Every triangle index must name a position.
[[nodiscard]] std::optional<Ring> cross_section_ring(std::span<const Vector3> positions,
                                                     std::span<const std::array<std::size_t, 3>> triangles,
                                                     const Vector3& axis, double depth, const Vector3& u,
                                                     const Vector3& v);

// Removes vertices lying on the chord of their neighbours within `tolerance` (and between them),
// pass after pass, never below three vertices.
void simplify_collinear(Ring& ring, double tolerance);

// Drops repeated points, turns the ring counter-clockwise and returns its area when that is at
// least 1e-8. The ring keeps those changes even when the result is absent.
[[nodiscard]] std::optional<double> ccw_area(Ring& ring);

// A point strictly inside the ring: the centroid of the largest triangle of its triangulation.
[[nodiscard]] std::optional<Point2> ring_interior(std::span<const Point2> ring);

}  // namespace korvo::geometry::router::voids::prism_cut::profile
