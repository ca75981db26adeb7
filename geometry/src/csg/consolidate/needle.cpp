#include "csg/consolidate/needle.hpp"

#include <algorithm>
#include <cmath>

namespace korvo::geometry::csg::consolidate {

namespace {

double edge_length(const std::array<double, 3>& p, const std::array<double, 3>& q) noexcept {
  const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

bool tri_is_needle(const std::array<double, 3>& a, const std::array<double, 3>& b,
                   const std::array<double, 3>& c) noexcept {
  const double l0 = edge_length(a, b), l1 = edge_length(b, c), l2 = edge_length(c, a);
  // NaN never compares, so a NaN edge must not slip through max/min: test each edge.
  if (std::isnan(l0) || std::isnan(l1) || std::isnan(l2)) return true;
  const double longest = std::max({l0, l1, l2});
  const double shortest = std::min({l0, l1, l2});
  if (longest == 0.0 || !std::isfinite(longest)) return true;
  // Binary exponent of the longest edge; subnormals all count as -1023.
  const int e = std::fpclassify(longest) == FP_SUBNORMAL ? -1023 : std::ilogb(longest);
  return shortest < std::ldexp(1.0, e - 13);
}

}  // namespace korvo::geometry::csg::consolidate
