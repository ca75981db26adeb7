// Thinning of densely sampled smooth closed outlines, and the mirror of mirrored profiles.
#pragma once

#include <span>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/profile.hpp"

namespace korvo::geometry::profiles {

// A ring that densely and evenly samples a smooth closed curve, thinned by Ramer-Douglas-Peucker
// under one centimetre (less for small outlines). Whenever a guard fails (too few points, coarse
// sampling, a long straight edge, a thin shape turning against itself, too little or too much
// reduction, a self-intersecting result) the input comes back unchanged. `length_unit_scale` is
// metres per model unit.
[[nodiscard]] std::vector<Point2> simplify_smooth_curve_polyline(std::span<const Point2> points,
                                                                 double length_unit_scale);

// The kept points of an open polyline (first and last always kept), iteratively.
[[nodiscard]] std::vector<Point2> rdp_simplify_open(std::span<const Point2> points, double tolerance);

// Whether any two non-adjacent edges of the closed ring touch or cross (exact).
[[nodiscard]] bool closed_loop_self_intersects(std::span<const Point2> ring);

// Negates every x and reverses every ring, so each ring keeps its turning sense.
void mirror_profile_about_y_axis(Profile2D& region);

}  // namespace korvo::geometry::profiles
