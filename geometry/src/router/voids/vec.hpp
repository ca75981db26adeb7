// Small 64-bit vector helpers of the opening cutter.
#pragma once

#include <cmath>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::vec {

[[nodiscard]] inline Vec3d add(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
[[nodiscard]] inline Vec3d sub(const Vec3d& a, const Vec3d& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
[[nodiscard]] inline Vec3d scale(const Vec3d& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
[[nodiscard]] inline double dot(const Vec3d& a, const Vec3d& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
[[nodiscard]] inline Vec3d cross(const Vec3d& a, const Vec3d& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
[[nodiscard]] inline double norm(const Vec3d& a) noexcept { return std::sqrt(dot(a, a)); }
[[nodiscard]] inline Vec3d neg(const Vec3d& a) noexcept { return {-a[0], -a[1], -a[2]}; }

// The position of vertex v widened to 64 bits (origin not added).
[[nodiscard]] inline Vec3d at(const Mesh& m, std::size_t v) noexcept {
  return {static_cast<double>(m.positions[3 * v]), static_cast<double>(m.positions[3 * v + 1]),
          static_cast<double>(m.positions[3 * v + 2])};
}
// The same plus the mesh origin.
[[nodiscard]] inline Vec3d model_at(const Mesh& m, std::size_t v) noexcept { return add(at(m, v), m.origin); }

// Round half away from zero to a 64-bit integer, saturating; NaN gives 0.
[[nodiscard]] inline std::int64_t round_sat(double x) noexcept {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

}  // namespace korvo::geometry::router::voids::vec
