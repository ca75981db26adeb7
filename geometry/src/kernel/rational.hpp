// The exact rational level of the predicate ladder: the same formulas as the interval and
// fixed-point levels in arbitrary-precision rationals, so every answer is decided (0, 1 or 2). It is
// the last resort (it allocates for every intermediate value) and also gives the exact coordinates
// of implicit points.
//
// Non-finite input has no exact value: converting NaN or an infinity gives none, and a predicate
// that reads one answers 1 (zero) without converting anything. Both count in nonfinite_count().
// A degenerate point (D = 0) makes every orientation and comparison it takes part in answer 1, and
// its exact coordinates are the average of some of its defining points.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::rational {

// An exact rational (canonical numerator and positive denominator) with + - * /, comparison and
// abs(); build one from a double with from_f64, never from a double directly.
using Rational = mpq_class;
using Triple = std::array<Rational, 3>;

// A point's lambda at this level: numerators x, y, z and the denominator.
struct RationalLambda {
  std::array<Rational, 3> num;
  Rational den;
};

// Calls of this thread's rational level that met a NaN or an infinity.
[[nodiscard]] std::uint64_t& nonfinite_count() noexcept;

// ---- Conversions ----

// The rational of exactly the double's value; none for NaN and infinities.
[[nodiscard]] std::optional<Rational> from_f64(double x);
// The double nearest to q, ties to even (infinite beyond the double range).
[[nodiscard]] double to_f64(const Rational& q);
// The sign as a predicate answer.
[[nodiscard]] Sign sign_of(const Rational& q) noexcept;

// ---- Building blocks ----

[[nodiscard]] std::optional<Triple> vec(const Point3& p);
[[nodiscard]] Triple sub3(const Triple& a, const Triple& b);
// det[a; b; c] = a.x (b.y c.z - b.z c.y) + a.y (b.z c.x - b.x c.z) + a.z (b.x c.y - b.y c.x).
[[nodiscard]] Rational det3(const Triple& a, const Triple& b, const Triple& c);
// The centroid of the points (two or three in use); none when a coordinate is not finite.
[[nodiscard]] std::optional<Triple> average(std::span<const Point3> pts);

[[nodiscard]] std::optional<RationalLambda> lpi_lambda(std::span<const Point3, 5> pts);
[[nodiscard]] std::optional<RationalLambda> tpi_lambda(std::span<const Point3, 9> pts);
[[nodiscard]] std::optional<RationalLambda> lambda_of(const ImplicitPoint& p);

// Exact coordinates: L / D, or for D = 0 the midpoint of p and q (Lpi) or the centroid of the
// first plane's points (Tpi).
[[nodiscard]] std::optional<Triple> lpi_point(std::span<const Point3, 5> pts);
[[nodiscard]] std::optional<Triple> tpi_point(std::span<const Point3, 9> pts);
[[nodiscard]] std::optional<Triple> point_of(const ImplicitPoint& p);

// ---- Predicates (always 0, 1 or 2) ----

[[nodiscard]] Sign indirect_orient2d(const RationalLambda& l, const Point3& b, const Point3& c, std::uint8_t axis);
[[nodiscard]] Sign indirect_orient3d(const RationalLambda& l, const Point3& a, const Point3& b, const Point3& c);
[[nodiscard]] Sign lpi_orient2d(std::span<const Point3, 5> p, const Point3& b, const Point3& c, std::uint8_t axis);
[[nodiscard]] Sign tpi_orient2d(std::span<const Point3, 9> p, const Point3& b, const Point3& c, std::uint8_t axis);
[[nodiscard]] Sign lpi_orient3d(std::span<const Point3, 5> p, const Point3& a, const Point3& b, const Point3& c);
[[nodiscard]] Sign tpi_orient3d(std::span<const Point3, 9> p, const Point3& a, const Point3& b, const Point3& c);
[[nodiscard]] Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis);
[[nodiscard]] Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                               std::uint8_t axis);
// orient3d of any four points; 1 as soon as one of them is degenerate.
[[nodiscard]] Sign orient3d_points(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                                   const ImplicitPoint& d);
[[nodiscard]] Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b);
[[nodiscard]] Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w);
// orient2d(X, p, q) and orient3d(X, a, b, c) for an exact point X.
[[nodiscard]] Sign orient2d_exact_pt(const Triple& x, const Point3& p, const Point3& q, std::uint8_t axis);
[[nodiscard]] Sign orient3d_exact_pt(const Triple& x, const Point3& a, const Point3& b, const Point3& c);

}  // namespace korvo::geometry::kernel::rational
