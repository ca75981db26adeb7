#include "kernel/interval.hpp"

#include <algorithm>
#include <cmath>

namespace korvo::geometry::kernel::interval {

namespace {

using I = RnInterval;

[[gnu::always_inline]] inline I ex(double x) noexcept { return I::exact(x); }

[[gnu::always_inline]] inline IntervalTriple diff3(const Point3& a, const Point3& b) noexcept {
  return {diff(a[0], b[0]), diff(a[1], b[1]), diff(a[2], b[2])};
}

// The numerator of one coordinate minus D times an explicit value: L_k - D c_k.
[[gnu::always_inline]] inline I shifted(const IntervalLambda& l, int k, double c) noexcept { return l.num[k] - I::mul(l.den, ex(c)); }

}  // namespace

namespace {

// The minors of rows b and c, b x c, each product and difference in the order idet3 takes them.
// These small steps are inlined into every lambda and predicate: out of line, each call passed its
// intervals through memory.
[[gnu::always_inline]] inline IntervalTriple minors(const IntervalTriple& b, const IntervalTriple& c) noexcept {
  return {I::mul(b[1], c[2]) - I::mul(b[2], c[1]), I::mul(b[2], c[0]) - I::mul(b[0], c[2]),
          I::mul(b[0], c[1]) - I::mul(b[1], c[0])};
}

// Row a against those minors: the rest of idet3.
[[gnu::always_inline]] inline I expand(const IntervalTriple& a, const IntervalTriple& m) noexcept {
  return (I::mul(a[0], m[0]) + I::mul(a[1], m[1])) + I::mul(a[2], m[2]);
}

}  // namespace

RnInterval idet3(const IntervalTriple& a, const IntervalTriple& b, const IntervalTriple& c) noexcept {
  return expand(a, minors(b, c));
}

LpiPlane lpi_plane(const Point3& r, const Point3& s, const Point3& t) noexcept {
  return {r, minors(diff3(s, r), diff3(t, r))};
}

IntervalLambda lpi_lambda(const Point3& p, const Point3& q, const LpiPlane& plane) noexcept {
  const IntervalTriple d = diff3(q, p), w = diff3(p, plane.r);
  // D and N share the rows u and v: their minors are formed once (the same operations, so the
  // same bounds as two idet3 calls).
  const I den = expand(d, plane.m);
  const I n = expand(w, plane.m);
  IntervalLambda out;
  for (int k = 0; k < 3; ++k) out.num[k] = I::mul(ex(p[k]), den) - I::mul(d[k], n);
  out.den = den;
  return out;
}

IntervalLambda lpi_lambda(const Point3& p, const Point3& q, const Point3& r, const Point3& s,
                          const Point3& t) noexcept {
  return lpi_lambda(p, q, lpi_plane(r, s, t));
}

IntervalLambda lpi_lambda(std::span<const Point3, 5> pts) noexcept {
  return lpi_lambda(pts[0], pts[1], pts[2], pts[3], pts[4]);
}

IntervalPlane tpi_plane(const Point3& k0, const Point3& k1, const Point3& k2) noexcept {
  const IntervalTriple e1 = diff3(k1, k0), e2 = diff3(k2, k0);
  IntervalPlane pl;
  pl.normal[0] = I::mul(e1[1], e2[2]) - I::mul(e1[2], e2[1]);
  pl.normal[1] = I::mul(e1[2], e2[0]) - I::mul(e1[0], e2[2]);
  pl.normal[2] = I::mul(e1[0], e2[1]) - I::mul(e1[1], e2[0]);
  pl.offset = (I::mul(ex(k0[0]), pl.normal[0]) + I::mul(ex(k0[1]), pl.normal[1])) + I::mul(ex(k0[2]), pl.normal[2]);
  return pl;
}

IntervalLambda tpi_lambda(std::span<const Point3, 9> pts) noexcept {
  const IntervalPlane a = tpi_plane(pts[0], pts[1], pts[2]);
  const IntervalPlane b = tpi_plane(pts[3], pts[4], pts[5]);
  const IntervalPlane c = tpi_plane(pts[6], pts[7], pts[8]);
  // Cramer's rule, each determinant expanded along its first row as idet3 does. Column k replaced
  // by the offsets keeps minor k of the normals' rows b and c, and the minors that hold offsets
  // are three values up to sign; an interval's negation is exact, so each is formed once and the
  // bounds are those of four separate idet3 calls.
  const IntervalTriple& nb = b.normal;
  const IntervalTriple& nc = c.normal;
  const I wb = b.offset, wc = c.offset;
  const IntervalTriple m = minors(nb, nc);
  const I m01 = I::mul(nb[2], wc) - I::mul(wb, nc[2]);  // column 0 replaced, minor 1
  const I m02 = I::mul(wb, nc[1]) - I::mul(nb[1], wc);  // column 0 replaced, minor 2
  const I m12 = I::mul(nb[0], wc) - I::mul(wb, nc[0]);  // column 1 replaced, minor 2
  const auto neg = [](const I& x) { return I{-x.hi, -x.lo}; };
  IntervalLambda out;
  out.den = expand(a.normal, m);
  out.num[0] = expand({a.offset, a.normal[1], a.normal[2]}, {m[0], m01, m02});
  out.num[1] = expand({a.normal[0], a.offset, a.normal[2]}, {neg(m01), m[1], m12});
  out.num[2] = expand({a.normal[0], a.normal[1], a.offset}, {neg(m02), neg(m12), m[2]});
  return out;
}

IntervalLambda lambda_of(const ImplicitPoint& p) noexcept {
  switch (p.kind) {
    case ImplicitPoint::Kind::Lpi:
      return lpi_lambda(p.lpi_points());
    case ImplicitPoint::Kind::Tpi:
      return tpi_lambda(p.tpi_points());
    case ImplicitPoint::Kind::Explicit:
      break;
  }
  const Point3& c = p.coords();
  return {{ex(c[0]), ex(c[1]), ex(c[2])}, ex(1.0)};
}

Ball ball_of(const IntervalLambda& l) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const I& d = l.den;
  Ball out;
  if (d.lo > 0.0 || d.hi < 0.0) {
    int k = 0;
    for (; k < 3; ++k) {
      const I& n = l.num[k];
      const double q0 = n.lo / d.lo, q1 = n.lo / d.hi, q2 = n.hi / d.lo, q3 = n.hi / d.hi;
      if (!std::isfinite(q0) || !std::isfinite(q1) || !std::isfinite(q2) || !std::isfinite(q3)) break;
      // Each quotient is rounded to nearest: one step outward holds the exact corner.
      const double lo = next_down(std::min(std::min(q0, q1), std::min(q2, q3)));
      const double hi = next_up(std::max(std::max(q0, q1), std::max(q2, q3)));
      // The rounded midpoint stays in [lo, hi] but for halving a subnormal (2^-1075 off each):
      // the width rounded up, plus 2^-1060, bounds either distance.
      out.mid[k] = 0.5 * lo + 0.5 * hi;
      out.rad[k] = next_up(next_up(hi - lo) + 0x1p-1060);
      if (!std::isfinite(out.mid[k]) || !std::isfinite(out.rad[k])) break;
    }
    if (k == 3) return out;
  }
  out.mid = {kNaN, kNaN, kNaN};
  out.rad = {kNaN, kNaN, kNaN};
  return out;
}

Ball ball_of(const Point3& p) noexcept { return {p, {0.0, 0.0, 0.0}}; }

Sign orient2d_balls(const Ball& a, const Ball& b, const Ball& c, std::uint8_t axis) noexcept {
  const auto [i, j] = kept_axes(axis);
  // u = b - a, w = c - a from the centres; each computed difference is within its radii plus its
  // own rounding (2^-52 of it) of the exact difference.
  constexpr double kEps = 0x1p-52;
  const double ux = b.mid[i] - a.mid[i], uy = b.mid[j] - a.mid[j];
  const double wx = c.mid[i] - a.mid[i], wy = c.mid[j] - a.mid[j];
  const double eux = (b.rad[i] + a.rad[i]) + kEps * std::fabs(ux), euy = (b.rad[j] + a.rad[j]) + kEps * std::fabs(uy);
  const double ewx = (c.rad[i] + a.rad[i]) + kEps * std::fabs(wx), ewy = (c.rad[j] + a.rad[j]) + kEps * std::fabs(wy);
  const double p1 = ux * wy, p2 = uy * wx;
  const double det = p1 - p2;
  // |ux wy - Ux Wy| <= eux (|wy| + ewy) + |ux| ewy, the same for the other product; the two
  // products and the difference round within 2^-52 of |p1| + |p2| each. Every term is
  // nonnegative, so its own rounding stays under the 2^-40 added; 2^-1000 covers underflow.
  const double spread = (eux * (std::fabs(wy) + ewy) + std::fabs(ux) * ewy) +
                        (euy * (std::fabs(wx) + ewx) + std::fabs(uy) * ewx);
  const double bound = (spread + 4.0 * kEps * (std::fabs(p1) + std::fabs(p2))) * (1.0 + 0x1p-40) + 0x1p-1000;
  if (det > bound) return Sign::Positive;
  if (det < -bound) return Sign::Negative;
  return Sign::Undecided;
}

Sign indirect_orient2d(const IntervalLambda& l, const Point3& b, const Point3& c, std::uint8_t axis) noexcept {
  const auto [i, j] = kept_axes(axis);
  const I x = shifted(l, i, c[i]);
  const I y = shifted(l, j, c[j]);
  const I value = I::mul(x, diff(b[j], c[j])) - I::mul(y, diff(b[i], c[i]));
  return with_denominator(value.sign(), l.den.sign());
}

Sign indirect_orient3d(const IntervalLambda& l, const Point3& a, const Point3& b, const Point3& c) noexcept {
  const IntervalTriple row{shifted(l, 0, c[0]), shifted(l, 1, c[1]), shifted(l, 2, c[2])};
  const I value = idet3(row, diff3(a, c), diff3(b, c));
  return with_denominator(value.sign(), l.den.sign());
}

Sign orient2d_2i_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const Point3& c,
                             std::uint8_t axis) noexcept {
  const auto [i, j] = kept_axes(axis);
  const I xa = shifted(la, i, c[i]), ya = shifted(la, j, c[j]);
  const I xb = shifted(lb, i, c[i]), yb = shifted(lb, j, c[j]);
  const I value = I::mul(xa, yb) - I::mul(ya, xb);
  return with_denominator(with_denominator(value.sign(), la.den.sign()), lb.den.sign());
}

Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis) noexcept {
  return orient2d_2i_from_lam_iv(lambda_of(a), lambda_of(b), c, axis);
}

Sign orient2d_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const IntervalLambda& lc,
                          std::uint8_t axis) noexcept {
  const auto [i, j] = kept_axes(axis);
  const I x1 = I::mul(la.den, lb.num[i]) - I::mul(lb.den, la.num[i]);
  const I y1 = I::mul(la.den, lb.num[j]) - I::mul(lb.den, la.num[j]);
  const I x2 = I::mul(la.den, lc.num[i]) - I::mul(lc.den, la.num[i]);
  const I y2 = I::mul(la.den, lc.num[j]) - I::mul(lc.den, la.num[j]);
  // D_a^2 D_b D_c times the orientation: D_a drops out.
  const I value = I::mul(x1, y2) - I::mul(y1, x2);
  return with_denominator(with_denominator(value.sign(), lb.den.sign()), lc.den.sign());
}

Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) noexcept {
  return orient2d_from_lam_iv(lambda_of(a), lambda_of(b), lambda_of(c), axis);
}

Sign cmp_lex_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb) noexcept {
  const Sign da = la.den.sign(), db = lb.den.sign();
  for (int k = 0; k < 3; ++k) {
    const I value = I::mul(la.num[k], lb.den) - I::mul(lb.num[k], la.den);
    const Sign s = with_denominator(with_denominator(value.sign(), da), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

Sign cmp_lex_lam_explicit(const IntervalLambda& la, const Point3& b) noexcept {
  const Sign da = la.den.sign();
  for (int k = 0; k < 3; ++k) {
    const Sign s = with_denominator(shifted(la, k, b[k]).sign(), da);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

Sign cmp_lex_explicit_lam(const Point3& a, const IntervalLambda& lb) noexcept {
  const Sign db = lb.den.sign();
  for (int k = 0; k < 3; ++k) {
    const I value = I::mul(ex(a[k]), lb.den) - lb.num[k];
    const Sign s = with_denominator(value.sign(), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept {
  if (a.is_explicit() && b.is_explicit()) {
    const Point3 &pa = a.coords(), &pb = b.coords();
    for (int k = 0; k < 3; ++k) {
      if (pa[k] < pb[k]) return Sign::Negative;
      if (pb[k] < pa[k]) return Sign::Positive;
    }
    return Sign::Zero;
  }
  if (b.is_explicit()) return cmp_lex_lam_explicit(lambda_of(a), b.coords());
  if (a.is_explicit()) return cmp_lex_explicit_lam(a.coords(), lambda_of(b));
  return cmp_lex_from_lam_iv(lambda_of(a), lambda_of(b));
}

Sign cmp_along_from_lam_iv(const IntervalLambda& la, const IntervalLambda& lb, const Point3& w) noexcept {
  const auto dot = [&](const IntervalLambda& l) {
    return (I::mul(l.num[0], ex(w[0])) + I::mul(l.num[1], ex(w[1]))) + I::mul(l.num[2], ex(w[2]));
  };
  const I ta = dot(la), tb = dot(lb);
  const I value = I::mul(ta, lb.den) - I::mul(tb, la.den);
  return with_denominator(with_denominator(value.sign(), la.den.sign()), lb.den.sign());
}

Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w) noexcept {
  return cmp_along_from_lam_iv(lambda_of(a), lambda_of(b), w);
}

}  // namespace korvo::geometry::kernel::interval
