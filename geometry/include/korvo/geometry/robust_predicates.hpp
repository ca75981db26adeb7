// Adaptive-precision geometric predicates on doubles, after J. R. Shewchuk, "Adaptive Precision
// Floating-Point Arithmetic and Fast Robust Geometric Predicates" (Discrete & Computational
// Geometry 18, 1997), and his published predicates.c.
//
// Each predicate returns a double whose SIGN is exact (the value itself is an approximation of the
// determinant): a fast floating-point filter answers almost every call, and only inputs near a
// degeneracy fall through to exact arithmetic on floating-point expansions. Nothing allocates: all
// expansions live in fixed stack buffers.
//
// Requirements: IEEE 754 doubles with round-to-nearest, no contraction into fused multiply-add
// (the build uses -ffp-contract=off), no -ffast-math. Inputs must be finite and small enough that
// no intermediate overflows and large enough (or zero) that no product underflows. How far that
// reaches depends on the predicate's degree (see the windows below): a sign is exact when every
// coordinate is 0 or has a magnitude within its window. Scaling every coordinate by one power of two
// changes no sign (as long as the scaled values stay within the window), so inputs outside can be
// brought in.
//
// Notation: an *expansion* is an array of doubles, nonoverlapping, sorted by increasing
// magnitude, whose exact sum is the value it represents; the `_zeroelim` primitives drop zero
// components from their output. Lengths are counts of components.
//
// These take explicit double coordinates; the exact kernel's predicates on implicit points are
// another module.
#pragma once

#include <cmath>

namespace korvo::geometry::robust {

// Splits a double into two 26-bit halves for exact products: 2^ceil(53/2) + 1.
inline constexpr double kSplitter = 134217729.0;
// Machine epsilon in Shewchuk's sense: half an ulp of 1.0.
inline constexpr double kEpsilon = 0x1p-53;

// Error-bound coefficients of the published method.
inline constexpr double kResultErrBound = (3.0 + 8.0 * kEpsilon) * kEpsilon;
inline constexpr double kCcwErrBoundA = (3.0 + 16.0 * kEpsilon) * kEpsilon;
inline constexpr double kCcwErrBoundB = (2.0 + 12.0 * kEpsilon) * kEpsilon;
inline constexpr double kCcwErrBoundC = (9.0 + 64.0 * kEpsilon) * kEpsilon * kEpsilon;
inline constexpr double kO3dErrBoundA = (7.0 + 56.0 * kEpsilon) * kEpsilon;
inline constexpr double kO3dErrBoundB = (3.0 + 28.0 * kEpsilon) * kEpsilon;
inline constexpr double kO3dErrBoundC = (26.0 + 288.0 * kEpsilon) * kEpsilon * kEpsilon;
inline constexpr double kIccErrBoundA = (10.0 + 96.0 * kEpsilon) * kEpsilon;
inline constexpr double kIccErrBoundB = (4.0 + 48.0 * kEpsilon) * kEpsilon;
inline constexpr double kIccErrBoundC = (44.0 + 576.0 * kEpsilon) * kEpsilon * kEpsilon;

// ---- Windows of coordinate magnitudes with exact signs ----
//
// With every coordinate 0 or of magnitude in [m, M]: each coordinate is an integer multiple of
// u = ulp(m) = 2^(floor(log2 m) - 52), so a predicate of degree k (orient2d 2, orient3d 3,
// incircle 4: products of k coordinate differences) only ever forms exact values that are multiples
// of u^k. They stay representable, subnormals included, while u^k >= 2^-1074. At the top, the
// differences reach 2M and the largest sum of products, the permanent of the error bound, must stay
// below the largest double: 8 M^2 for orient2d, 48 M^3 for orient3d and 192 M^4 for incircle (the
// lifted terms reach 2 (2M)^2 each). Both ends are taken with a margin:
//   orient2d: u^2 >= 2^-1074 gives m >= 2^-485; 8 M^2 < 2^1024 gives M < 2^510.
//   orient3d: u^3 >= 2^-1074 gives m >= 2^-306; 48 M^3 < 2^1024 gives M < 2^339.
//   incircle: u^4 >= 2^-1074 gives m >= 2^-216; 192 M^4 < 2^1024 gives M < 2^254.
// The in-circle window (about 1e-63 to 1e75) is the narrowest; orient2d's reaches about 1e-144 to
// 1e150.
inline constexpr double kOrient2dMinMagnitude = 0x1p-480;
inline constexpr double kOrient2dMaxMagnitude = 0x1p+500;
inline constexpr double kOrient3dMinMagnitude = 0x1p-300;
inline constexpr double kOrient3dMaxMagnitude = 0x1p+330;
inline constexpr double kIncircleMinMagnitude = 0x1p-210;
inline constexpr double kIncircleMaxMagnitude = 0x1p+250;

// ---- Exact two-term primitives (x is the rounded result, y the exact rounding error) ----

// a + b = x + y exactly; requires |a| >= |b| (or a == 0).
inline void fast_two_sum(double a, double b, double& x, double& y) noexcept {
  x = a + b;
  const double bvirt = x - a;
  y = b - bvirt;
}

// a + b = x + y exactly.
inline void two_sum(double a, double b, double& x, double& y) noexcept {
  x = a + b;
  const double bvirt = x - a;
  const double avirt = x - bvirt;
  const double bround = b - bvirt;
  const double around = a - avirt;
  y = around + bround;
}

// The rounding error of x = a - b (x must be the rounded difference a - b).
[[nodiscard]] inline double two_diff_tail(double a, double b, double x) noexcept {
  const double bvirt = a - x;
  const double avirt = x + bvirt;
  const double bround = bvirt - b;
  const double around = a - avirt;
  return around + bround;
}

// a - b = x + y exactly.
inline void two_diff(double a, double b, double& x, double& y) noexcept {
  x = a - b;
  y = two_diff_tail(a, b, x);
}

// Splits a into hi + lo, each with at most 26 significant bits.
inline void split(double a, double& hi, double& lo) noexcept {
  const double c = kSplitter * a;
  const double abig = c - a;
  hi = c - abig;
  lo = a - hi;
}

// a * b = x + y exactly.
inline void two_product(double a, double b, double& x, double& y) noexcept {
  x = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  const double err1 = x - ahi * bhi;
  const double err2 = err1 - alo * bhi;
  const double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// a * b = x + y exactly, with b already split into bhi + blo.
inline void two_product_presplit(double a, double b, double bhi, double blo, double& x, double& y) noexcept {
  x = a * b;
  double ahi, alo;
  split(a, ahi, alo);
  const double err1 = x - ahi * bhi;
  const double err2 = err1 - alo * bhi;
  const double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// a * a = x + y exactly.
inline void square(double a, double& x, double& y) noexcept {
  x = a * a;
  double ahi, alo;
  split(a, ahi, alo);
  const double err1 = x - ahi * ahi;
  const double err3 = err1 - (ahi + ahi) * alo;
  y = alo * alo - err3;
}

// (a1 + a0) + b = x2 + x1 + x0 exactly.
inline void two_one_sum(double a1, double a0, double b, double& x2, double& x1, double& x0) noexcept {
  double i;
  two_sum(a0, b, i, x0);
  two_sum(a1, i, x2, x1);
}

// (a1 + a0) - b = x2 + x1 + x0 exactly.
inline void two_one_diff(double a1, double a0, double b, double& x2, double& x1, double& x0) noexcept {
  double i;
  two_diff(a0, b, i, x0);
  two_sum(a1, i, x2, x1);
}

// (a1 + a0) + (b1 + b0) as a 4-component expansion x3..x0.
inline void two_two_sum(double a1, double a0, double b1, double b0, double& x3, double& x2, double& x1,
                        double& x0) noexcept {
  double j, z;
  two_one_sum(a1, a0, b0, j, z, x0);
  two_one_sum(j, z, b1, x3, x2, x1);
}

// (a1 + a0) - (b1 + b0) as a 4-component expansion x3..x0.
inline void two_two_diff(double a1, double a0, double b1, double b0, double& x3, double& x2, double& x1,
                         double& x0) noexcept {
  double j, z;
  two_one_diff(a1, a0, b0, j, z, x0);
  two_one_diff(j, z, b1, x3, x2, x1);
}

// (a1 + a0) * b as a 4-component expansion x3..x0.
inline void two_one_product(double a1, double a0, double b, double& x3, double& x2, double& x1,
                            double& x0) noexcept {
  double bhi, blo, i, j, z, k;
  split(b, bhi, blo);
  two_product_presplit(a0, b, bhi, blo, i, x0);
  two_product_presplit(a1, b, bhi, blo, j, z);
  two_sum(i, z, k, x1);
  fast_two_sum(j, k, x3, x2);
}

// ---- Expansion arithmetic ----

// h = e + f with zero elimination. h needs room for elen + flen components; h must not alias e or
// f. Returns the length of h (at least 1; a zero sum is the single component 0).
int fast_expansion_sum_zeroelim(int elen, const double* e, int flen, const double* f, double* h) noexcept;

// h = e * b with zero elimination. h needs room for 2 * elen components and must not alias e.
// Returns the length of h (at least 1).
int scale_expansion_zeroelim(int elen, const double* e, double b, double* h) noexcept;

// A one-word approximation of an expansion's value (the plain sum of its components).
[[nodiscard]] double estimate(int elen, const double* e) noexcept;

// ---- Predicates ----

// Positive when a, b, c run counter-clockwise, negative when clockwise, zero when collinear.
// The value approximates twice the signed area of the triangle.
[[nodiscard]] double orient2d(const double* pa, const double* pb, const double* pc) noexcept;

// Positive when d lies below the plane through a, b, c, where a, b, c appear counter-clockwise
// seen from above the plane (the published convention: the determinant of a-d, b-d, c-d);
// negative when above; zero when the four points are coplanar. The value approximates six times
// the signed volume of the tetrahedron.
[[nodiscard]] double orient3d(const double* pa, const double* pb, const double* pc, const double* pd) noexcept;

// Positive when d lies strictly inside the circle through a, b, c (taken counter-clockwise),
// negative when strictly outside, zero when on it; the sign flips for a clockwise a, b, c.
[[nodiscard]] double incircle(const double* pa, const double* pb, const double* pc, const double* pd) noexcept;

// The adaptive stages of incircle (the published incircleadapt, stages B to D), entered directly
// with the permanent that the caller's own filter computed:
//   permanent = (|bdx*cdy| + |cdx*bdy|) * alift + (|cdx*ady| + |adx*cdy|) * blift
//             + (|adx*bdy| + |bdx*ady|) * clift,
// with differences taken against d and xlift = xdx^2 + xdy^2. The sign of the result is exact.
[[nodiscard]] double incircle_adapt(const double* pa, const double* pb, const double* pc, const double* pd,
                                    double permanent) noexcept;

// The same adaptive stages for orient2d and orient3d, with the filter's detsum / permanent.
[[nodiscard]] double orient2d_adapt(const double* pa, const double* pb, const double* pc, double detsum) noexcept;
[[nodiscard]] double orient3d_adapt(const double* pa, const double* pb, const double* pc, const double* pd,
                                    double permanent) noexcept;

// Coordinate-list conveniences.
[[nodiscard]] inline double orient2d(double ax, double ay, double bx, double by, double cx, double cy) noexcept {
  const double a[2] = {ax, ay}, b[2] = {bx, by}, c[2] = {cx, cy};
  return orient2d(a, b, c);
}
[[nodiscard]] inline double incircle(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                                     double dy) noexcept {
  const double a[2] = {ax, ay}, b[2] = {bx, by}, c[2] = {cx, cy}, d[2] = {dx, dy};
  return incircle(a, b, c, d);
}

// Sign of a predicate value as -1, 0 or +1 (NaN gives 0).
[[nodiscard]] constexpr int sign_of(double v) noexcept { return (v > 0.0) - (v < 0.0); }

}  // namespace korvo::geometry::robust
