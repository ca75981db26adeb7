// The interval level of the predicate ladder: every predicate evaluated once in double intervals
// whose bounds are pushed outward by one unit in the last place after every operation, so that the
// interval always holds the exact value. A final interval strictly on one side of zero is an exact
// answer; anything else is undecided (255) and the question climbs to the fixed-point level.
// Nothing allocates or fails; NaN bounds make an answer undecided.
//
// Computed intervals are never [0, 0] (next_down(0) < 0 < next_up(0)), so this level answers zero
// only where it compares explicit doubles directly (cmp_lex of two explicit points).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::interval {

// The next double above x: x itself for +inf and NaN, 2^-1074 for either zero. Adding +0 turns
// -0 into +0; then the bit pattern steps by one away from (positive) or toward (negative) zero.
[[nodiscard]] inline double next_up(double x) noexcept {
  const double y = x + 0.0;
  if (!(y < std::numeric_limits<double>::infinity())) return x;  // +inf, NaN
  const auto bits = std::bit_cast<std::uint64_t>(y);
  return std::bit_cast<double>(bits + 1 - ((bits >> 63) << 1));
}

// The next double below x: x itself for -inf and NaN, -2^-1074 for either zero.
[[nodiscard]] inline double next_down(double x) noexcept { return -next_up(-x); }

// The closed interval [lo, hi] holding an exact value.
struct RnInterval {
  double lo = 0.0;
  double hi = 0.0;

  // An explicit value, exact.
  [[nodiscard]] static constexpr RnInterval exact(double x) noexcept { return {x, x}; }

  // The product, bounds rounded outward. Of the four corner products a NaN never replaces the
  // running minimum or maximum.
  [[nodiscard]] static RnInterval mul(const RnInterval& a, const RnInterval& b) noexcept {
    const double p0 = a.lo * b.lo, p1 = a.lo * b.hi, p2 = a.hi * b.lo, p3 = a.hi * b.hi;
    double lo = p0, hi = p0;
    if (p1 < lo) lo = p1;
    if (p1 > hi) hi = p1;
    if (p2 < lo) lo = p2;
    if (p2 > hi) hi = p2;
    if (p3 < lo) lo = p3;
    if (p3 > hi) hi = p3;
    return {next_down(lo), next_up(hi)};
  }

  // 2 when strictly positive, 0 when strictly negative, 1 for exactly [0, 0], else 255 (NaN too).
  [[nodiscard]] Sign sign() const noexcept {
    if (lo != lo || hi != hi) return Sign::Undecided;
    if (lo > 0.0) return Sign::Positive;
    if (hi < 0.0) return Sign::Negative;
    if (lo == 0.0 && hi == 0.0) return Sign::Zero;
    return Sign::Undecided;
  }

  friend RnInterval operator+(const RnInterval& a, const RnInterval& b) noexcept {
    return {next_down(a.lo + b.lo), next_up(a.hi + b.hi)};
  }
  friend RnInterval operator-(const RnInterval& a, const RnInterval& b) noexcept {
    return {next_down(a.lo - b.hi), next_up(a.hi - b.lo)};
  }
  friend RnInterval operator*(const RnInterval& a, const RnInterval& b) noexcept { return mul(a, b); }
};

// The difference of two explicit coordinates, rounded once and widened.
[[nodiscard]] inline RnInterval diff(double a, double b) noexcept {
  const double x = a - b;
  return {next_down(x), next_up(x)};
}

using IntervalTriple = std::array<RnInterval, 3>;

// A point's lambda at this level: numerators x, y, z and the denominator.
struct IntervalLambda {
  std::array<RnInterval, 3> num;
  RnInterval den;
};

// det[a; b; c] = (a.x mx + a.y my) + a.z mz with m = b x c.
[[nodiscard]] RnInterval idet3(const IntervalTriple& a, const IntervalTriple& b, const IntervalTriple& c) noexcept;

[[nodiscard]] IntervalLambda lpi_lambda(const Point3& p, const Point3& q, const Point3& r, const Point3& s,
                                        const Point3& t) noexcept;
// The plane part of a line-plane point's lambda: the plane's first point r and the minors of
// u = s - r, v = t - r. Lines crossing one plane share it, and lpi_lambda(p, q, plane) then gives
// bit for bit what lpi_lambda(p, q, r, s, t) gives, without forming the minors again.
struct LpiPlane {
  Point3 r;
  IntervalTriple m;
};
[[nodiscard]] LpiPlane lpi_plane(const Point3& r, const Point3& s, const Point3& t) noexcept;
[[nodiscard]] IntervalLambda lpi_lambda(const Point3& p, const Point3& q, const LpiPlane& plane) noexcept;
[[nodiscard]] IntervalLambda lpi_lambda(std::span<const Point3, 5> pts) noexcept;
[[nodiscard]] IntervalLambda tpi_lambda(std::span<const Point3, 9> pts) noexcept;

// One plane of a three-plane point: its normal (k1 - k0) x (k2 - k0) and offset n . k0.
struct IntervalPlane {
  IntervalTriple normal;
  RnInterval offset;
};
[[nodiscard]] IntervalPlane tpi_plane(const Point3& k0, const Point3& k1, const Point3& k2) noexcept;

// The lambda of any point: an explicit point's is exact, with D = [1, 1].
[[nodiscard]] IntervalLambda lambda_of(const ImplicitPoint& p) noexcept;

// A point's coordinates as centres and radii: |exact_k - mid_k| <= rad_k. All NaN when the
// denominator may be zero or a bound is not finite, so that every predicate on it is undecided.
struct Ball {
  Point3 mid;
  Point3 rad;
};
// From the interval lambda: per coordinate the corners of N_k / D (monotone in each for D of one
// sign), rounded outward.
[[nodiscard]] Ball ball_of(const IntervalLambda& l) noexcept;
// The exact ball (radius zero) of an explicit point.
[[nodiscard]] Ball ball_of(const Point3& p) noexcept;

// ---- Predicates (255 when undecided) ----

// orient2d(P, b, c) for the point of lambda l.
[[nodiscard]] Sign indirect_orient2d(const IntervalLambda& l, const Point3& b, const Point3& c,
                                     std::uint8_t axis) noexcept;
// orient3d(P, a, b, c) for the point of lambda l.
[[nodiscard]] Sign indirect_orient3d(const IntervalLambda& l, const Point3& a, const Point3& b,
                                     const Point3& c) noexcept;
// orient2d(a, b, c), c explicit.
[[nodiscard]] Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c,
                               std::uint8_t axis) noexcept;
// The same for the points of these lambdas.
[[nodiscard]] Sign orient2d_2i_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const Point3& c,
                                           std::uint8_t axis) noexcept;
// orient2d(a, b, c).
[[nodiscard]] Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                               std::uint8_t axis) noexcept;
// orient2d of the three points of these lambdas.
[[nodiscard]] Sign orient2d_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const IntervalLambda& lc,
                                        std::uint8_t axis) noexcept;
// orient2d of the points in these balls: the determinant of the centres in plain doubles against
// a bound on the radii and every rounding, a few dozen operations where orient2d_from_lam_iv takes
// some six hundred; never zero.
[[nodiscard]] Sign orient2d_balls(const Ball& a, const Ball& b, const Ball& c, std::uint8_t axis) noexcept;
// cmp_lex(a, b); two explicit points compare exactly (never 255).
[[nodiscard]] Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept;
// cmp_lex of the points of these lambdas.
[[nodiscard]] Sign cmp_lex_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb) noexcept;
// cmp_lex(a, b) with a implicit, of lambda la, and b explicit; and the other way round. cmp_lex
// takes these forms, so the bounds are the same.
[[nodiscard]] Sign cmp_lex_lam_explicit(const IntervalLambda& la, const Point3& b) noexcept;
[[nodiscard]] Sign cmp_lex_explicit_lam(const Point3& a, const IntervalLambda& lb) noexcept;
// cmp_along(a, b, w).
[[nodiscard]] Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w) noexcept;
// The same for the points of these lambdas.
[[nodiscard]] Sign cmp_along_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const Point3& w) noexcept;

}  // namespace korvo::geometry::kernel::interval
