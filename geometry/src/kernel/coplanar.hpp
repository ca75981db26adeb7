// Exact tests that relate a point to a triangle in the triangle's own plane, and the clipping of
// an edge of one triangle against a coplanar host triangle.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::coplanar {

// A clipped piece of an edge lying over a host: two endpoints on the host's plane, and the plane
// that carries it (edge start, edge end, edge start moved one unit along the host's axis).
struct SupportedClip {
  ImplicitPoint a;
  ImplicitPoint b;
  Triangle3 support;
};

// c moved one unit away along an axis: c - 1 for c >= 0, c + 1 below; the next double in that
// direction when the sum rounds back to c; NaN stays.
[[nodiscard]] double move_one(double c) noexcept;
[[nodiscard]] Point3 moved_along(const Point3& p, std::uint8_t axis) noexcept;

// Closed containment of p in the triangle projected by `axis`, whose projected orientation is
// `orientation` (not zero).
[[nodiscard]] bool point_in_tri(const ImplicitPoint& p, const Triangle3& t, std::uint8_t axis, Sign orientation);
// The same in the triangle's own projection; false for a degenerate triangle.
[[nodiscard]] bool contains_projected_point(const Triangle3& t, const Point3& p);
// p itself when it lies on the host's plane, else p moved along the axis onto it (an LPI point).
[[nodiscard]] ImplicitPoint on_host_plane(const Point3& p, const Triangle3& host, std::uint8_t axis);
// The indices in [lo, hi] whose sign is zero, ascending.
[[nodiscard]] std::vector<int> on_plane_corners(const Sign (&signs)[3], int lo, int hi);

// The points where the host's edges cross the segment s-t properly in the projection, in host
// edge order: each the host edge's line with the plane through s, t and s moved along the axis.
[[nodiscard]] std::vector<ImplicitPoint> clip_seg(const Triangle3& host, std::uint8_t axis, const Point3& s,
                                                  const Point3& t);
// The piece of the edge s-t over the host, or none.
[[nodiscard]] std::optional<SupportedClip> clip_supported(const Triangle3& host, std::uint8_t axis, Sign orientation,
                                                          const Point3& s, const Point3& t);
// The clips of the other triangle's three edges, in edge order, appended to out.
void clip_triangle(const Triangle3& host, std::uint8_t axis, Sign orientation, const Triangle3& other,
                   std::vector<SupportedClip>& out);

}  // namespace korvo::geometry::kernel::coplanar
