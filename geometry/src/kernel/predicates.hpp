// The entry predicates of the exact kernel: orientation questions about implicit points answered
// exactly by climbing the ladder interval -> fixed point -> rational, the first decided level giving
// the answer. Questions on explicit points only go to the adaptive floating-point predicates (exact
// within their coordinate windows; outside, the rational level answers, uncharged).
//
// Charge: each time a question is not decided at the interval level and is about to be asked at the
// fixed-point level, budget::charge() counts one exact evaluation. Nothing else is charged.
//
// Every answer here is 0, 1 or 2, never 255. A coordinate that is NaN or infinite has no exact
// answer: the predicates still answer 0, 1 or 2 and the rational level counts it.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "kernel/fixed/lambda.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/interval.hpp"
#include "kernel/sign.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::predicates {

// orient2d(a, b, c) about the axis; the fast ladder when b and c are explicit.
[[nodiscard]] Sign orient2d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                            std::uint8_t axis);
// orient2d of three explicit points given by their coordinates: what orient2d answers for them.
[[nodiscard]] Sign orient2d_explicit(const Point3& a, const Point3& b, const Point3& c, std::uint8_t axis);
// orient2d_explicit for points whose kept coordinates the caller knows to lie in the adaptive
// predicate's window (in_orient2d_window below): the same answer without testing them again.
[[nodiscard]] inline Sign orient2d_in_window(const Point3& a, const Point3& b, const Point3& c, std::uint8_t axis) {
  const auto [i, j] = kept_axes(axis);
  const double pa[2] = {a[i], a[j]}, pb[2] = {b[i], b[j]}, pc[2] = {c[i], c[j]};
  return sign_of_value(robust::orient2d(pa, pb, pc));
}
// orient2d(a, b, c) about the axis, for any mix of explicit and implicit points.
[[nodiscard]] Sign orient2d_any(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                                std::uint8_t axis);
// orient3d(a, b, c, d); the ladder when b, c and d are explicit, else the rational level at once.
[[nodiscard]] Sign orient3d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                            const ImplicitPoint& d);

// The lexicographic comparison ladder of the engine's sorts and searches: interval, charge, fixed
// point, rational.
[[nodiscard]] Sign cmp_lex_ladder(const ImplicitPoint& a, const ImplicitPoint& b);
// The same for two points with cached lambdas: the cached interval lambdas first, then the cached
// fixed-point lambdas when both are present, then the ladder above.
[[nodiscard]] Sign cmp_lex_ladder(const ImplicitPoint& a, const ImplicitPoint& b, const interval::IntervalLambda& la,
                                  const interval::IntervalLambda& lb, const std::optional<fixed::CachedLambda>& fa,
                                  const std::optional<fixed::CachedLambda>& fb);
// cmp_lex_ladder(a, b) for callers that hold the points' interval lambdas (interval::lambda_of of
// each) already: the same levels in the same order, so the same answer and the same count.
[[nodiscard]] Sign cmp_lex_ladder_with(const ImplicitPoint& a, const ImplicitPoint& b,
                                       const interval::IntervalLambda& la, const interval::IntervalLambda& lb);
// The comparison along a direction: interval, fixed point, rational; never charged.
[[nodiscard]] Sign cmp_along_ladder(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w);
// The same with the points' interval lambdas given.
[[nodiscard]] Sign cmp_along_ladder_with(const ImplicitPoint& a, const ImplicitPoint& b,
                                         const interval::IntervalLambda& la, const interval::IntervalLambda& lb,
                                         const Point3& w);

// True when the adaptive floating-point predicate is exact on this coordinate: 0, or a magnitude in
// its window (NaN is not). Inline and on the bits: every explicit orientation asks it of six or
// twelve coordinates, and as calls with floating-point compares the checks cost a tenth of a
// retriangulation's instructions. Without the sign bit, a double's bits order as its magnitude
// does (infinity next, then the NaNs), so one unsigned compare tests both ends of the window.
[[nodiscard]] constexpr bool in_magnitude_window(double x, double lo, double hi) noexcept {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
  const std::uint64_t l = std::bit_cast<std::uint64_t>(lo), h = std::bit_cast<std::uint64_t>(hi);
  return (b == 0) | (b - l <= h - l);
}
[[nodiscard]] constexpr bool in_orient2d_window(double x) noexcept {
  return in_magnitude_window(x, robust::kOrient2dMinMagnitude, robust::kOrient2dMaxMagnitude);
}
[[nodiscard]] constexpr bool in_orient3d_window(double x) noexcept {
  return in_magnitude_window(x, robust::kOrient3dMinMagnitude, robust::kOrient3dMaxMagnitude);
}

}  // namespace korvo::geometry::kernel::predicates
