// Small vector helpers over Vec3. Every operation is written out so that results stay bit for bit
// the same across compilers (the build turns off contraction).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "korvo/clash/clash.hpp"

namespace korvo::clash {

inline Vec3 sub(const Vec3& a, const Vec3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 add(const Vec3& a, const Vec3& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scale(const Vec3& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm2(const Vec3& a) noexcept { return dot(a, a); }
inline double norm(const Vec3& a) noexcept { return std::sqrt(dot(a, a)); }
inline Vec3 mid(const Vec3& a, const Vec3& b) noexcept {
  return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
}

// 2^-22: the unit of the error bounds of coordinates that came from 32-bit floats.
// The interval a triangle's corners project to on n (unnormalised): {min, max}.
struct Span {
  double lo;
  double hi;
};
// A corner whose projection is NaN is passed over (an all-NaN triangle gives {inf, -inf}).
inline Span project(const Vec3& n, const std::array<Vec3, 3>& t) noexcept {
  Span s{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Unrolled: the crossing test projects both triangles on up to eleven axes per candidate.
#pragma GCC unroll 3
  for (const Vec3& v : t) {
    const double p = dot(n, v);
    s.lo = std::min(s.lo, p);
    s.hi = std::max(s.hi, p);
  }
  return s;
}

inline constexpr double kEps = 2.384185791015625e-7;

// A point's coordinates as bits, with its position in a list: sorted, points repeated bit for bit
// come next to each other, the first occurrence first. The bits are read once per point rather than
// in every comparison of the sort.
struct BitsKey {
  std::uint64_t x;
  std::uint64_t y;
  std::uint64_t z;
  std::uint32_t k;
  [[nodiscard]] bool same_point(const BitsKey& o) const noexcept { return x == o.x && y == o.y && z == o.z; }
};

inline std::vector<BitsKey> sorted_bits(std::span<const Vec3> points, std::span<const std::uint32_t> positions) {
  std::vector<BitsKey> keys(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint32_t k = positions[i];
    std::uint64_t b[3];
    std::memcpy(b, points[k].data(), sizeof b);
    keys[i] = BitsKey{b[0], b[1], b[2], k};
  }
  std::sort(keys.begin(), keys.end(), [](const BitsKey& p, const BitsKey& q) {
    if (p.x != q.x) return p.x < q.x;
    if (p.y != q.y) return p.y < q.y;
    if (p.z != q.z) return p.z < q.z;
    return p.k < q.k;
  });
  return keys;
}

}  // namespace korvo::clash
