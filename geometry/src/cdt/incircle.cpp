#include "cdt/incircle.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <bit>
#include <cmath>
#include <cstdint>

#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::cdt {
namespace {

// Shewchuk's bounds: (10 + 96 eps) eps for the filter, (4 + 48 eps) eps for stage B.
constexpr double kErrBoundA = 1.1102230246251577e-15;
constexpr double kErrBoundB = 4.440892098500632e-16;

// x * y - z * w as an exact 4-component expansion.
void cross_term(double x, double y, double z, double w, double* out) {
  double p1, p0, q1, q0;
  robust::two_product(x, y, p1, p0);
  robust::two_product(z, w, q1, q0);
  robust::two_two_diff(p1, p0, q1, q0, out[3], out[2], out[1], out[0]);
}

using U128 = unsigned __int128;

// A 256-bit two's-complement value, limb 0 lowest.
using Limbs4 = std::array<std::uint64_t, 4>;

// a * b as 256 bits, negated when `negative`; both factors below 2^126, so the product's
// magnitude stays below 2^252 and its sign bit is free.
Limbs4 signed_product(U128 a, U128 b, bool negative) {
  const auto a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const auto b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  const U128 p00 = U128{a0} * b0, p01 = U128{a0} * b1, p10 = U128{a1} * b0, p11 = U128{a1} * b1;
  const U128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
  const U128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11);
  Limbs4 r{static_cast<std::uint64_t>(p00), static_cast<std::uint64_t>(mid), static_cast<std::uint64_t>(high),
           static_cast<std::uint64_t>(high >> 64) + static_cast<std::uint64_t>(p11 >> 64)};
  if (negative) {
    std::uint64_t carry = 1;
    for (std::uint64_t& limb : r) {
      const U128 sum = U128{~limb} + carry;
      limb = static_cast<std::uint64_t>(sum);
      carry = static_cast<std::uint64_t>(sum >> 64);
    }
  }
  return r;
}

void add_to(Limbs4& acc, const Limbs4& x) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const U128 sum = U128{acc[i]} + x[i] + carry;
    acc[i] = static_cast<std::uint64_t>(sum);
    carry = static_cast<std::uint64_t>(sum >> 64);
  }
}

// lift * minor, lift >= 0, as 256 bits.
Limbs4 lifted_product(U128 lift, __int128 minor) {
  return signed_product(lift, minor < 0 ? U128(0) - static_cast<U128>(minor) : static_cast<U128>(minor), minor < 0);
}

// Widens [lowest, highest] to the set bits of x (bit k worth 2^k); false for a subnormal, infinite
// or NaN x. Zero sets no bit.
bool widen_bits(double x, int& lowest, int& highest) {
  if (x == 0.0) return true;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  if (field == 0 || field == 0x7ff) return false;
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  lowest = std::min(lowest, field - 1075 + std::countr_zero(mantissa));
  highest = std::max(highest, field - 1023);
  return true;
}

// x in units of 2^lowest, for an x that is an integer multiple of 2^lowest below 2^62 of them
// (lowest no higher than x's lowest set bit): the mantissa shifted, no rounding and no library call.
std::int64_t in_units(double x, int lowest) {
  if (x == 0.0) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int field = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = field - 1075 - lowest;
  const auto units = static_cast<std::int64_t>(shift >= 0 ? mantissa << shift : mantissa >> -shift);
  return (bits >> 63) != 0 ? -units : units;
}

// The sign of the determinant of six differences given as integers below 2^62 in magnitude: in
// 128 bits when all are below 2^30 (products below 2^60, the lifts and the 2x2 minors below 2^61,
// the three terms below 2^122 and their sum below 2^124), else in 256 bits (products below 2^124,
// the lifts and the minors below 2^125, the three terms below 2^250 and their sum below 2^252).
int integer_sign(const std::int64_t (&n)[6]) {
  using Wide = __int128;
  const Wide adx = n[0], ady = n[1], bdx = n[2], bdy = n[3], cdx = n[4], cdy = n[5];
  constexpr std::int64_t kNarrow = std::int64_t{1} << 30;
  if (std::all_of(std::begin(n), std::end(n), [](std::int64_t x) { return x > -kNarrow && x < kNarrow; })) {
    const Wide det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) +
                     (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
                     (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    return (det > 0) - (det < 0);
  }
  const auto lift = [](Wide x, Wide y) { return static_cast<U128>(x * x) + static_cast<U128>(y * y); };
  Limbs4 det = lifted_product(lift(adx, ady), bdx * cdy - cdx * bdy);
  add_to(det, lifted_product(lift(bdx, bdy), cdx * ady - adx * cdy));
  add_to(det, lifted_product(lift(cdx, cdy), adx * bdy - bdx * ady));
  if ((det[3] >> 63) != 0) return -1;
  return (det[0] | det[1] | det[2] | det[3]) != 0 ? 1 : 0;
}

// The exact sign in integers when the numbers allow it, nullopt otherwise: when the six rounded
// differences are exact and are integer multiples of one power of two spanning fewer than 62 bits,
// or else when the eight coordinates are such multiples spanning fewer than 61 bits (their
// differences are then below 2^62). The filter fails most on exactly cocircular points: the corners
// of rectangles (every ring made of axis-parallel edges has them) and two points of one row with
// the two lower corners of the build's super-triangle, which lie symmetrically about the middle of
// the points. There the expansions of stage B and the adaptive stages cost many times this. Model
// coordinates of a few units carry about 50 significant bits, and the super-triangle's corners
// fewer below the point of units.
std::optional<int> grid_sign(const Point& a, const Point& b, const Point& c, const Point& d, const double (&v)[6]) {
  std::int64_t n[6];
  if (robust::two_diff_tail(a.x, d.x, v[0]) == 0.0 && robust::two_diff_tail(a.y, d.y, v[1]) == 0.0 &&
      robust::two_diff_tail(b.x, d.x, v[2]) == 0.0 && robust::two_diff_tail(b.y, d.y, v[3]) == 0.0 &&
      robust::two_diff_tail(c.x, d.x, v[4]) == 0.0 && robust::two_diff_tail(c.y, d.y, v[5]) == 0.0) {
    int lowest = 1 << 20, highest = -(1 << 20);
    for (const double x : v) {
      if (!widen_bits(x, lowest, highest)) return std::nullopt;
    }
    if (highest < lowest) return 0;  // all six are zero
    if (highest - lowest < 62) {
      for (int k = 0; k < 6; ++k) n[k] = in_units(v[k], lowest);
      return integer_sign(n);
    }
  }
  const double coords[8] = {a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y};
  int lowest = 1 << 20, highest = -(1 << 20);
  for (const double x : coords) {
    if (!widen_bits(x, lowest, highest)) return std::nullopt;
  }
  if (highest < lowest) return 0;  // all eight are zero
  if (highest - lowest >= 61) return std::nullopt;
  std::int64_t m[8];
  for (int k = 0; k < 8; ++k) m[k] = in_units(coords[k], lowest);
  for (int k = 0; k < 6; ++k) n[k] = m[k] - m[6 + k % 2];
  return integer_sign(n);
}

}  // namespace

int lifted_term(const double* e, double p, double q, double* out) {
  double ep[8], epp[16], eq[8], eqq[16];
  const int ep_len = robust::scale_expansion_zeroelim(4, e, p, ep);
  const int epp_len = robust::scale_expansion_zeroelim(ep_len, ep, p, epp);
  const int eq_len = robust::scale_expansion_zeroelim(4, e, q, eq);
  const int eqq_len = robust::scale_expansion_zeroelim(eq_len, eq, q, eqq);
  return robust::fast_expansion_sum_zeroelim(epp_len, epp, eqq_len, eqq, out);
}

std::optional<double> stage_b(const Point& a, const Point& b, const Point& c, const Point& d, double permanent) {
  const double adx = a.x - d.x, ady = a.y - d.y;
  const double bdx = b.x - d.x, bdy = b.y - d.y;
  const double cdx = c.x - d.x, cdy = c.y - d.y;

  double bc[4], ca[4], ab[4];
  cross_term(bdx, cdy, cdx, bdy, bc);
  cross_term(cdx, ady, adx, cdy, ca);
  cross_term(adx, bdy, bdx, ady, ab);

  double at[32], bt[32], ct[32], ab_sum[64], det_exp[96];
  const int a_len = lifted_term(bc, adx, ady, at);
  const int b_len = lifted_term(ca, bdx, bdy, bt);
  const int c_len = lifted_term(ab, cdx, cdy, ct);
  const int ab_len = robust::fast_expansion_sum_zeroelim(a_len, at, b_len, bt, ab_sum);
  const int len = robust::fast_expansion_sum_zeroelim(ab_len, ab_sum, c_len, ct, det_exp);

  double det = -0.0;
  for (int i = 0; i < len; ++i) det += det_exp[i];
  const double err = kErrBoundB * permanent;
  if (det >= err || -det >= err) return det;

  // With exact differences the expansion is the exact determinant.
  if (robust::two_diff_tail(a.x, d.x, adx) == 0.0 && robust::two_diff_tail(b.x, d.x, bdx) == 0.0 &&
      robust::two_diff_tail(c.x, d.x, cdx) == 0.0 && robust::two_diff_tail(a.y, d.y, ady) == 0.0 &&
      robust::two_diff_tail(b.y, d.y, bdy) == 0.0 && robust::two_diff_tail(c.y, d.y, cdy) == 0.0) {
    return det;
  }
  return std::nullopt;
}

double incircle(const Point& a, const Point& b, const Point& c, const Point& d) {
  const double adx = a.x - d.x, ady = a.y - d.y;
  const double bdx = b.x - d.x, bdy = b.y - d.y;
  const double cdx = c.x - d.x, cdy = c.y - d.y;

  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double alift = adx * adx + ady * ady;
  const double blift = bdx * bdx + bdy * bdy;
  const double clift = cdx * cdx + cdy * cdy;

  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::abs(bdxcdy) + std::abs(cdxbdy)) * alift +
                           (std::abs(cdxady) + std::abs(adxcdy)) * blift +
                           (std::abs(adxbdy) + std::abs(bdxady)) * clift;
  const double err = kErrBoundA * permanent;
  if (det > err || -det > err) return det;

  if (const auto sign = grid_sign(a, b, c, d, {adx, ady, bdx, bdy, cdx, cdy})) return *sign;
  if (const auto certain = stage_b(a, b, c, d, permanent)) return *certain;
  const double pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y}, pc[2] = {c.x, c.y}, pd[2] = {d.x, d.y};
  return robust::incircle_adapt(pa, pb, pc, pd, permanent);
}

}  // namespace korvo::geometry::cdt
