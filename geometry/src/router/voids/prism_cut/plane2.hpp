// The even-odd point-in-ring test that the prism's containment, its cap regions, the cap
// triangulation's selection and the extension's footprints share.
#pragma once

#include <span>

#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::voids::prism_cut::plane2 {

// A ring is closed implicitly: its last point connects to its first.
//
// True when an odd number of ring edges cross the ray from p towards +x: an edge counts when p.y
// lies below exactly one of its end points and p.x lies left of the edge at that height. An empty
// ring contains nothing.
[[nodiscard]] bool inside(std::span<const Point2> ring, Point2 p) noexcept;

// z of the 3D cross product (a, 0) x (b, 0).
[[nodiscard]] constexpr double cross(Point2 a, Point2 b) noexcept { return a.x * b.y - a.y * b.x; }

}  // namespace korvo::geometry::router::voids::prism_cut::plane2
