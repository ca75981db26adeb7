/*
 * Sums each triangle's triple product about the centre of the soup's own box, so the box pass over
 * all corners comes before the summing pass.
 */
#include "kernel/signed_volume.hpp"

namespace korvo::geometry::kernel {

std::optional<Point3> aabb_centre(std::span<const Triangle3> triangles) noexcept {
  if (triangles.empty()) return std::nullopt;
  constexpr double kMax = std::numeric_limits<double>::max();
  // The box starts inverted, so the first number seen sets both ends; an axis holding only NaN
  // keeps them and gets centre 0.
  Point3 lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  for (const auto& t : triangles) {
    for (const auto& p : t) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = fmin_inline(lo[k], p[k]);
        hi[k] = fmax_inline(hi[k], p[k]);
      }
    }
  }
  return Point3{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
}

double signed_volume6_about(std::span<const Triangle3> triangles, const Point3& c) noexcept {
  double sum = 0.0;
  for (const auto& t : triangles) sum += triple_product_about(t, c);
  return sum;
}

double signed_volume6(std::span<const Triangle3> triangles) noexcept {
  const auto c = aabb_centre(triangles);
  return c ? signed_volume6_about(triangles, *c) : 0.0;
}

}  // namespace korvo::geometry::kernel
