#include "cdt/incircle.hpp"

#include <algorithm>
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

// The sign of the determinant when the six differences are exact and are integer multiples of one
// power of two spanning fewer than 30 bits, computed in 128-bit integers; nullopt otherwise. Points
// with few significant bits are where the filter fails most, on exactly cocircular corners of
// rectangles (every ring made of axis-parallel edges has them), and there the expansions of stage B
// cost many times this.
std::optional<int> small_grid_sign(const Point& a, const Point& b, const Point& c, const Point& d, const double (&v)[6]) {
  if (robust::two_diff_tail(a.x, d.x, v[0]) != 0.0 || robust::two_diff_tail(a.y, d.y, v[1]) != 0.0 ||
      robust::two_diff_tail(b.x, d.x, v[2]) != 0.0 || robust::two_diff_tail(b.y, d.y, v[3]) != 0.0 ||
      robust::two_diff_tail(c.x, d.x, v[4]) != 0.0 || robust::two_diff_tail(c.y, d.y, v[5]) != 0.0) {
    return std::nullopt;
  }
  int lowest = 1 << 20, highest = -(1 << 20);
  for (const double x : v) {
    if (x == 0.0) continue;
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0 || field == 0x7ff) return std::nullopt;  // subnormal, infinite or NaN
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    lowest = std::min(lowest, field - 1075 + std::countr_zero(mantissa));
    highest = std::max(highest, field - 1023);
  }
  if (highest < lowest) return 0;  // all six are zero
  // Each difference is below 2^30 in units of 2^lowest: products below 2^60, the lifts and the 2x2
  // minors below 2^61, the three terms below 2^122 and their sum below 2^124.
  if (highest - lowest >= 30) return std::nullopt;
  std::int64_t n[6];
  for (int k = 0; k < 6; ++k) n[k] = static_cast<std::int64_t>(std::ldexp(v[k], -lowest));
  using Wide = __int128;
  const Wide adx = n[0], ady = n[1], bdx = n[2], bdy = n[3], cdx = n[4], cdy = n[5];
  const Wide det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
                   (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
  return (det > 0) - (det < 0);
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

  if (const auto sign = small_grid_sign(a, b, c, d, {adx, ady, bdx, bdy, cdx, cdy})) return *sign;
  if (const auto certain = stage_b(a, b, c, d, permanent)) return *certain;
  const double pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y}, pc[2] = {c.x, c.y}, pd[2] = {d.x, d.y};
  return robust::incircle_adapt(pa, pb, pc, pd, permanent);
}

}  // namespace korvo::geometry::cdt
