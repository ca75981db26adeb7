// Signed volumes of triangle soups, computed in double precision about a centre near the data so
// that the triple products stay small. Six times the volume is used throughout and never divided.
// Positive when the triangles wind counter-clockwise seen from outside.
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel {

using Point3 = std::array<double, 3>;
using Triangle3 = std::array<Point3, 3>;

// The centre of the axis-aligned box of all corners (NaN coordinates ignored); none when empty.
[[nodiscard]] std::optional<Point3> aabb_centre(std::span<const Triangle3> triangles) noexcept;

// Sum over triangles (a, b, d) of (a - c) . ((b - c) x (d - c)), in triangle order; 0 when empty.
[[nodiscard]] double signed_volume6_about(std::span<const Triangle3> triangles, const Point3& c) noexcept;

// signed_volume6_about the soup's own aabb_centre; 0 when empty.
[[nodiscard]] double signed_volume6(std::span<const Triangle3> triangles) noexcept;

// One triangle's term of the sum.
[[nodiscard]] inline double triple_product_about(const Triangle3& t, const Point3& c) noexcept {
  const double ax = t[0][0] - c[0], ay = t[0][1] - c[1], az = t[0][2] - c[2];
  const double bx = t[1][0] - c[0], by = t[1][1] - c[1], bz = t[1][2] - c[2];
  const double dx = t[2][0] - c[0], dy = t[2][1] - c[1], dz = t[2][2] - c[2];
  return ax * (by * dz - bz * dy) + ay * (bz * dx - bx * dz) + az * (bx * dy - by * dx);
}

// The same value as signed_volume6, over any re-iterable sequence whose elements convert to
// Triangle3 (for example a view that flips some triangles), in two passes: box, then sum.
template <class Triangles>
[[nodiscard]] double signed_volume6_of(const Triangles& triangles) {
  constexpr double kMax = std::numeric_limits<double>::max();
  Point3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  bool any = false;
  for (auto&& item : triangles) {
    const Triangle3& t = item;
    any = true;
    for (const auto& p : t) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = fmin_inline(lo[k], p[k]);
        hi[k] = fmax_inline(hi[k], p[k]);
      }
    }
  }
  if (!any) return 0.0;
  const Point3 c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  double sum = 0.0;
  for (auto&& item : triangles) sum += triple_product_about(item, c);
  return sum;
}

}  // namespace korvo::geometry::kernel
