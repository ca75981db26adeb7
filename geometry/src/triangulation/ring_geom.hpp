#pragma once
// Small geometry on 2D rings shared by the ear-clipping guards.

#include <cstddef>
#include <span>

#include "korvo/geometry/cdt.hpp"

namespace korvo::geometry::triangulation {

using RingPoint = cdt::Point;

// Even-odd point-in-ring test. Rings of fewer than 3 points contain nothing; points on the
// boundary may go either way.
[[nodiscard]] bool point_in_ring(std::span<const RingPoint> ring, double x, double y);

}  // namespace korvo::geometry::triangulation
