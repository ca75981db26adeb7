#include "kernel/retriangulate/projection_axis.hpp"

#include <cmath>

#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::retriangulate {

namespace {

// Exact orientation of the corners with one coordinate dropped (explicit points: the adaptive
// floating-point predicate is exact).
Sign orient_dropping(std::uint8_t axis, const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                     const std::array<double, 3>& p2) noexcept {
  const int u = axis == 0 ? 1 : 0;
  const int v = axis == 2 ? 1 : 2;
  const double a[2] = {p0[u], p0[v]}, b[2] = {p1[u], p1[v]}, c[2] = {p2[u], p2[v]};
  return sign_of_value(robust::orient2d(a, b, c));
}

// "a is ordered before b" by decreasing magnitude, NaN largest.
bool larger(double a, double b) noexcept {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

}  // namespace

std::pair<std::uint8_t, Sign> projection_axis(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                                              const std::array<double, 3>& p2) noexcept {
  const double dx1 = p1[0] - p0[0], dy1 = p1[1] - p0[1], dz1 = p1[2] - p0[2];
  const double dx2 = p2[0] - p0[0], dy2 = p2[1] - p0[1], dz2 = p2[2] - p0[2];
  const double n[3] = {std::fabs(dy1 * dz2 - dz1 * dy2), std::fabs(dz1 * dx2 - dx1 * dz2),
                       std::fabs(dx1 * dy2 - dy1 * dx2)};
  // Stable order of the three axes by decreasing |n|.
  std::uint8_t order[3] = {0, 1, 2};
  for (int i = 1; i < 3; ++i) {
    for (int j = i; j > 0 && larger(n[order[j]], n[order[j - 1]]); --j) std::swap(order[j], order[j - 1]);
  }
  for (std::uint8_t axis : order) {
    const Sign s = orient_dropping(axis, p0, p1, p2);
    if (s != Sign::Zero) return {axis, s};
  }
  return {kNoAxis, Sign::Zero};
}

}  // namespace korvo::geometry::kernel::retriangulate
