// Outline building blocks of the parametric profiles and the curve samplers: arcs, filleted
// corners, rounded rectangles, polyline trimming and three-point arcs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::profiles {

// Fillet and edge-radius arcs of the I, U, L and T shapes and each quarter of a rounded rectangle:
// 2, 3, 6, 6, 6 segments for levels 0 to 4.
[[nodiscard]] std::uint32_t fillet_segments(TessellationQuality quality) noexcept;
// Points of a full circle profile: 8, 16, 36, 36, 36.
[[nodiscard]] std::uint32_t circle_segments(TessellationQuality quality) noexcept;

struct Fillet {
  std::size_t vertex;
  double radius;
};

// The closed outline with the listed corners replaced by circular arcs of max(segments, 1)
// segments tangent to both edges (right-angle corners). A corner whose radius is at most 1e-9,
// or whose adjacent edges are shorter than the radius, stays sharp. Points within 1e-9 of the
// previous one are merged, and a last point equal to the first is dropped.
[[nodiscard]] std::vector<Point2> fillet_outline(std::span<const Point2> points, std::span<const Fillet> fillets,
                                                 std::uint32_t segments);

// The rectangle [-hx, hx] × [-hy, hy] with corners rounded by r (quarter arcs of
// fillet_segments(quality) segments), starting at the bottom-right arc; sharp corners when
// r <= 1e-9. Counter-clockwise, or reversed.
[[nodiscard]] std::vector<Point2> rounded_rectangle_outline(bool counter_clockwise, TessellationQuality quality,
                                                            double hx, double hy, double r);

// Appends the arc of centre (cx, cy) and radius r from angle alpha to beta in max(segments, 1)
// segments, skipping any point within 1e-9 (both coordinates) of the list's last point.
void push_arc(std::vector<Point2>& list, std::uint32_t segments, double cx, double cy, double r, double alpha,
              double beta);

// The part of a polyline between vertex parameters t0 and t1 (vertex k sits at k/(n-1)), with
// interpolated end points; empty when n < 2 or t0 >= t1.
[[nodiscard]] std::vector<Point3> trim_polyline(std::span<const Point3> points, double t0, double t1);

// The circular arc from s through m to e as segments + 1 points; [s, m, e] when the points are
// (nearly) collinear, or when an arc of at most half a turn has a radius over 100 chord lengths.
// Callers pass at least 1 segment.
[[nodiscard]] std::vector<Point3> approximate_arc_3pt_3d(Point3 s, Point3 m, Point3 e, std::uint32_t segments);

}  // namespace korvo::geometry::profiles
