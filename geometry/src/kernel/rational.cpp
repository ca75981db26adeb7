/*
 * Computes exact signs and points with GMP rationals, as the level that settles what cheaper
 * arithmetic leaves open. An implicit point becomes a lambda, three numerators over one shared
 * denominator; the predicates on lambdas evaluate their determinant without dividing and then
 * correct its sign by that of the denominator. Public entries that take doubles test them for NaN
 * and infinity and refuse such input through a per-thread counter, and the helpers ending in
 * _finite rely on that test. The point functions divide at the end and fall back to an average
 * when the denominator is zero.
 */
#include "kernel/rational.hpp"

#include <cmath>

namespace korvo::geometry::kernel::rational {

namespace {

// Belongs to the calling thread, so counting needs no lock and a thread sees just its own
// refusals.
thread_local std::uint64_t t_nonfinite = 0;

// Every function below the public entries assumes finite input: the entries test it once.
Rational exact(double x) {
  Rational q;
  mpq_set_d(q.get_mpq_t(), x);  // exact for finite x
  return q;
}

Triple exact3(const Point3& p) { return {exact(p[0]), exact(p[1]), exact(p[2])}; }

bool all_finite(std::span<const Point3> pts) noexcept {
  for (const Point3& p : pts) {
    if (!finite3(p)) return false;
  }
  return true;
}

// Counts one refused call and answers its value.
template <class T>
T refuse(T value) noexcept {
  // The count stops at its maximum instead of wrapping to 0, which would read as no refusals at
  // all.
  if (t_nonfinite != UINT64_MAX) ++t_nonfinite;
  return value;
}

Sign sign_byte(const Rational& q) noexcept { return sign_of(q); }

// Cuts the line through p and q with the plane through r, s and t. The point is p - (n / den) * d,
// and multiplying by den gives the numerators. For p = (0,0,2), q = (0,0,1) and the plane z = 0
// through (0,0,0), (1,0,0), (0,1,0), den is -1, n is 2 and the z numerator is -1 * 2 - 2 * -1 = 0.
// The denominator can thus be negative, and it is zero when the line is parallel to the plane.
RationalLambda lpi_lambda_finite(std::span<const Point3, 5> pts) {
  const Triple p = exact3(pts[0]), q = exact3(pts[1]), r = exact3(pts[2]), s = exact3(pts[3]), t = exact3(pts[4]);
  const Triple d = sub3(q, p), u = sub3(s, r), v = sub3(t, r), w = sub3(p, r);
  RationalLambda out;
  out.den = det3(d, u, v);
  const Rational n = det3(w, u, v);
  for (int k = 0; k < 3; ++k) out.num[k] = out.den * p[k] - n * d[k];
  return out;
}

struct Plane {
  Triple normal;
  Rational offset;
};

// The normal is the cross product of two edges, left unnormalised because a unit length would need
// a square root. Collinear points give a zero normal, which later makes the denominator of the
// three-plane point zero.
Plane plane_of(const Point3& p0, const Point3& p1, const Point3& p2) {
  const Triple k0 = exact3(p0), k1 = exact3(p1), k2 = exact3(p2);
  const Triple e1 = sub3(k1, k0), e2 = sub3(k2, k0);
  Plane pl;
  pl.normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
  pl.normal[1] = e1[2] * e2[0] - e1[0] * e2[2];
  pl.normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
  pl.offset = (pl.normal[0] * k0[0] + pl.normal[1] * k0[1]) + pl.normal[2] * k0[2];
  return pl;
}

// Solves the three plane equations by Cramer's rule: for numerator k, column k of the normals is
// replaced by the offsets. For x = 1, y = 2, z = 3 with unit normals, den is 1 and the numerators
// are 1, 2, 3.
RationalLambda tpi_lambda_finite(std::span<const Point3, 9> pts) {
  const Plane a = plane_of(pts[0], pts[1], pts[2]);
  const Plane b = plane_of(pts[3], pts[4], pts[5]);
  const Plane c = plane_of(pts[6], pts[7], pts[8]);
  RationalLambda out;
  out.den = det3(a.normal, b.normal, c.normal);
  for (int k = 0; k < 3; ++k) {
    Triple ra = a.normal, rb = b.normal, rc = c.normal;
    ra[k] = a.offset;
    rb[k] = b.offset;
    rc[k] = c.offset;
    out.num[k] = det3(ra, rb, rc);
  }
  return out;
}

RationalLambda lambda_finite(const ImplicitPoint& p) {
  switch (p.kind) {
    case ImplicitPoint::Kind::Lpi:
      return lpi_lambda_finite(p.lpi_points());
    case ImplicitPoint::Kind::Tpi:
      return tpi_lambda_finite(p.tpi_points());
    case ImplicitPoint::Kind::Explicit:
      break;
  }
  // An explicit point is its own numerator over 1, so formulas written for lambdas also take
  // explicit points.
  return {exact3(p.coords()), Rational(1)};
}

// pts must not be empty, because its size is the divisor. average() tests that, and the other
// callers pass two or three points.
Triple average_finite(std::span<const Point3> pts) {
  Triple sum{Rational(0), Rational(0), Rational(0)};
  for (const Point3& p : pts) {
    for (int k = 0; k < 3; ++k) sum[k] += exact(p[k]);
  }
  const Rational n(static_cast<long>(pts.size()));
  for (auto& v : sum) v /= n;
  return sum;
}

Triple lpi_point_finite(std::span<const Point3, 5> pts) {
  const RationalLambda l = lpi_lambda_finite(pts);
  // With a zero denominator the line and plane have no single crossing, so the midpoint of the
  // line's two defining points is answered and no division takes place.
  if (sign_byte(l.den) == Sign::Zero) return average_finite(pts.first<2>());
  return {l.num[0] / l.den, l.num[1] / l.den, l.num[2] / l.den};
}

Triple tpi_point_finite(std::span<const Point3, 9> pts) {
  const RationalLambda l = tpi_lambda_finite(pts);
  // When the planes do not meet in a single point, the centroid of the first plane's three points
  // is answered.
  if (sign_byte(l.den) == Sign::Zero) return average_finite(pts.first<3>());
  return {l.num[0] / l.den, l.num[1] / l.den, l.num[2] / l.den};
}

Triple point_finite(const ImplicitPoint& p) {
  switch (p.kind) {
    case ImplicitPoint::Kind::Lpi:
      return lpi_point_finite(p.lpi_points());
    case ImplicitPoint::Kind::Tpi:
      return tpi_point_finite(p.tpi_points());
    case ImplicitPoint::Kind::Explicit:
      break;
  }
  return exact3(p.coords());
}

// Each factor l.num - l.den * c is den times the true difference, so value is den times the
// orientation and a negative den would reverse the answer. With den -2 and kept numerators (-2,
// 0), the point is (1, 0); against b = (0, 1) and c = (0, 0) value is -2, and the negative den
// turns it into Positive.
Sign indirect_orient2d_finite(const RationalLambda& l, const Point3& b, const Point3& c, std::uint8_t axis) {
  const auto [i, j] = kept_axes(axis);
  const Rational bi = exact(b[i]), bj = exact(b[j]), ci = exact(c[i]), cj = exact(c[j]);
  const Rational value = (l.num[i] - l.den * ci) * (bj - cj) - (l.num[j] - l.den * cj) * (bi - ci);
  return with_denominator(sign_byte(value), sign_byte(l.den));
}

// Only the first row carries the denominator, so its sign is folded in once.
Sign indirect_orient3d_finite(const RationalLambda& l, const Point3& a, const Point3& b, const Point3& c) {
  const Triple ec = exact3(c);
  const Triple row{l.num[0] - l.den * ec[0], l.num[1] - l.den * ec[1], l.num[2] - l.den * ec[2]};
  const Rational value = det3(row, sub3(exact3(a), ec), sub3(exact3(b), ec));
  return with_denominator(sign_byte(value), sign_byte(l.den));
}

}  // namespace

// Hands out a reference, so the calling thread can reset its own count as well as read it.
std::uint64_t& nonfinite_count() noexcept { return t_nonfinite; }

std::optional<Rational> from_f64(double x) {
  if (!std::isfinite(x)) return refuse(std::optional<Rational>{});
  return exact(x);
}

Sign sign_of(const Rational& q) noexcept {
  const int s = mpq_sgn(q.get_mpq_t());
  return s < 0 ? Sign::Negative : s > 0 ? Sign::Positive : Sign::Zero;
}

// Rounds once, from the exact quotient to the nearest double with ties to even. mpq_get_d would
// truncate toward zero instead.
double to_f64(const Rational& q) {
  const int s = mpq_sgn(q.get_mpq_t());
  if (s == 0) return 0.0;
  mpz_class n = abs(q.get_num());
  const mpz_class& d = q.get_den();
  // e = floor(log2 |q|): the bit lengths give it within one.
  long e = static_cast<long>(mpz_sizeinbase(n.get_mpz_t(), 2)) - static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 2));
  {
    mpz_class lhs = n, rhs = d;
    if (e >= 0) {
      rhs <<= static_cast<mp_bitcnt_t>(e);
    } else {
      lhs <<= static_cast<mp_bitcnt_t>(-e);
    }
    // The difference of bit lengths may be one too high: 5/7 gives 3 - 3 = 0, but 5 < 7, so e
    // becomes -1. For 3/4 it gives 2 - 3 = -1, and 6 against 4 confirms it.
    if (lhs < rhs) --e;
  }
  // From 2^1025 up the answer is infinite without building the shifted integers; e = 1024 runs on
  // and overflows in ldexp.
  if (e > 1024) return s < 0 ? -HUGE_VAL : HUGE_VAL;
  // The last place of the result: 53 significant bits, or the subnormal step 2^-1074.
  const long ulp = e - 52 > -1074 ? e - 52 : -1074;
  // A negative value this small answers -0.0, so the sign is kept.
  if (e < -1076) return s < 0 ? -0.0 : 0.0;  // below a quarter of the smallest subnormal
  // m = |q| / 2^ulp, split into integer part and remainder; round half to even.
  mpz_class num = n, den = d;
  if (ulp >= 0) {
    den <<= static_cast<mp_bitcnt_t>(ulp);
  } else {
    num <<= static_cast<mp_bitcnt_t>(-ulp);
  }
  mpz_class m, rem;
  mpz_tdiv_qr(m.get_mpz_t(), rem.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  const int half = cmp(rem * 2, den);
  // Ties go to the even neighbour: 5/2 has m = 2 and stays at 2, while 7/2 has m = 3 and becomes
  // 4.
  if (half > 0 || (half == 0 && mpz_odd_p(m.get_mpz_t()))) ++m;
  // m has at most 54 bits (2^53 after a carry); ldexp is exact or overflows to infinity.
  const double mag = std::ldexp(m.get_d(), static_cast<int>(ulp));
  return s < 0 ? -mag : mag;
}

std::optional<Triple> vec(const Point3& p) {
  if (!finite3(p)) return refuse(std::optional<Triple>{});
  return exact3(p);
}

Triple sub3(const Triple& a, const Triple& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Equals the dot product of a with the cross product of b and c, so swapping two rows flips the
// sign; the argument order matters to every predicate built on it.
Rational det3(const Triple& a, const Triple& b, const Triple& c) {
  return a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// An empty span gives no value but is not counted as a refusal; only NaN or infinite coordinates
// are.
std::optional<Triple> average(std::span<const Point3> pts) {
  if (pts.empty()) return std::nullopt;
  if (!all_finite(pts)) return refuse(std::optional<Triple>{});
  return average_finite(pts);
}

std::optional<RationalLambda> lpi_lambda(std::span<const Point3, 5> pts) {
  if (!all_finite(pts)) return refuse(std::optional<RationalLambda>{});
  return lpi_lambda_finite(pts);
}

std::optional<RationalLambda> tpi_lambda(std::span<const Point3, 9> pts) {
  if (!all_finite(pts)) return refuse(std::optional<RationalLambda>{});
  return tpi_lambda_finite(pts);
}

std::optional<RationalLambda> lambda_of(const ImplicitPoint& p) {
  if (!p.finite()) return refuse(std::optional<RationalLambda>{});
  return lambda_finite(p);
}

std::optional<Triple> lpi_point(std::span<const Point3, 5> pts) {
  if (!all_finite(pts)) return refuse(std::optional<Triple>{});
  return lpi_point_finite(pts);
}

std::optional<Triple> tpi_point(std::span<const Point3, 9> pts) {
  if (!all_finite(pts)) return refuse(std::optional<Triple>{});
  return tpi_point_finite(pts);
}

std::optional<Triple> point_of(const ImplicitPoint& p) {
  if (!p.finite()) return refuse(std::optional<Triple>{});
  return point_finite(p);
}

// l needs no test, since a rational cannot hold NaN or infinity; only the doubles are checked.
Sign indirect_orient2d(const RationalLambda& l, const Point3& b, const Point3& c, std::uint8_t axis) {
  if (!finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient2d_finite(l, b, c, axis);
}

Sign indirect_orient3d(const RationalLambda& l, const Point3& a, const Point3& b, const Point3& c) {
  if (!finite3(a) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient3d_finite(l, a, b, c);
}

// Builds the lambda anew on each call. For several questions about one point, indirect_orient2d
// takes a lambda that has been kept.
Sign lpi_orient2d(std::span<const Point3, 5> p, const Point3& b, const Point3& c, std::uint8_t axis) {
  if (!all_finite(p) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient2d_finite(lpi_lambda_finite(p), b, c, axis);
}

Sign tpi_orient2d(std::span<const Point3, 9> p, const Point3& b, const Point3& c, std::uint8_t axis) {
  if (!all_finite(p) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient2d_finite(tpi_lambda_finite(p), b, c, axis);
}

Sign lpi_orient3d(std::span<const Point3, 5> p, const Point3& a, const Point3& b, const Point3& c) {
  if (!all_finite(p) || !finite3(a) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient3d_finite(lpi_lambda_finite(p), a, b, c);
}

Sign tpi_orient3d(std::span<const Point3, 9> p, const Point3& a, const Point3& b, const Point3& c) {
  if (!all_finite(p) || !finite3(a) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  return indirect_orient3d_finite(tpi_lambda_finite(p), a, b, c);
}

// Each product in value holds one factor scaled by la.den and one scaled by lb.den, so both signs
// have to be folded back in.
Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis) {
  if (!a.finite() || !b.finite() || !finite3(c)) return refuse(Sign::Zero);
  const RationalLambda la = lambda_finite(a), lb = lambda_finite(b);
  const auto [i, j] = kept_axes(axis);
  const Rational ci = exact(c[i]), cj = exact(c[j]);
  const Rational value =
      (la.num[i] - la.den * ci) * (lb.num[j] - lb.den * cj) - (la.num[j] - la.den * cj) * (lb.num[i] - lb.den * ci);
  return with_denominator(with_denominator(sign_byte(value), sign_byte(la.den)), sign_byte(lb.den));
}

// Takes a as the origin: x1 and y1 are la.den * lb.den times b - a, and x2 and y2 are la.den *
// lc.den times c - a. la.den therefore enters value squared and its sign drops out, which is why
// only lb and lc are folded in. If la.den is zero, the products cancel and the answer is Zero.
Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
  if (!a.finite() || !b.finite() || !c.finite()) return refuse(Sign::Zero);
  const RationalLambda la = lambda_finite(a), lb = lambda_finite(b), lc = lambda_finite(c);
  const auto [i, j] = kept_axes(axis);
  const Rational x1 = la.den * lb.num[i] - lb.den * la.num[i];
  const Rational y1 = la.den * lb.num[j] - lb.den * la.num[j];
  const Rational x2 = la.den * lc.num[i] - lc.den * la.num[i];
  const Rational y2 = la.den * lc.num[j] - lc.den * la.num[j];
  const Rational value = x1 * y2 - y1 * x2;
  return with_denominator(with_denominator(sign_byte(value), sign_byte(lb.den)), sign_byte(lc.den));
}

Sign orient3d_points(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, const ImplicitPoint& d) {
  if (!a.finite() || !b.finite() || !c.finite() || !d.finite()) return refuse(Sign::Zero);
  // The lambdas in order; a degenerate point answers at once.
  std::array<Triple, 4> pt;
  const ImplicitPoint* points[4] = {&a, &b, &c, &d};
  for (int k = 0; k < 4; ++k) {
    const ImplicitPoint& p = *points[k];
    if (p.is_explicit()) {
      pt[k] = exact3(p.coords());
      continue;
    }
    const RationalLambda l = lambda_finite(p);
    // No average is used here, unlike in the point functions: a point with a zero denominator
    // makes the whole answer Zero, and the division below is not reached.
    if (sign_byte(l.den) == Sign::Zero) return Sign::Zero;
    pt[k] = {l.num[0] / l.den, l.num[1] / l.den, l.num[2] / l.den};
  }
  return sign_byte(det3(sub3(pt[0], pt[3]), sub3(pt[1], pt[3]), sub3(pt[2], pt[3])));
}

// The first coordinate that differs decides, x before y before z, and Negative means a comes
// first. Each mix of kinds has its own branch, so an explicit point adds no denominator to the
// products.
Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) {
  if (!a.finite() || !b.finite()) return refuse(Sign::Zero);
  if (a.is_explicit() && b.is_explicit()) {
    for (int k = 0; k < 3; ++k) {
      const Sign s = sign_byte(exact(a.coords()[k]) - exact(b.coords()[k]));
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  if (b.is_explicit()) {
    const RationalLambda la = lambda_finite(a);
    const Sign da = sign_byte(la.den);
    for (int k = 0; k < 3; ++k) {
      // The difference is scaled by la.den, so each coordinate's sign is corrected before it is
      // tested or returned.
      const Sign s = with_denominator(sign_byte(la.num[k] - la.den * exact(b.coords()[k])), da);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  if (a.is_explicit()) {
    const RationalLambda lb = lambda_finite(b);
    const Sign db = sign_byte(lb.den);
    for (int k = 0; k < 3; ++k) {
      const Sign s = with_denominator(sign_byte(exact(a.coords()[k]) * lb.den - lb.num[k]), db);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  const RationalLambda la = lambda_finite(a), lb = lambda_finite(b);
  const Sign da = sign_byte(la.den), db = sign_byte(lb.den);
  for (int k = 0; k < 3; ++k) {
    // Cross-multiplying compares the two fractions without dividing. For 1/2 stored as -1 over -2
    // against 1/3, it gives -1 * 3 - 1 * -2 = -1, and the one negative denominator turns that into
    // Positive.
    const Sign s = with_denominator(with_denominator(sign_byte(la.num[k] * lb.den - lb.num[k] * la.den), da), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

// Gives the sign of (a - b) dotted with w. The length of w does not matter, but its direction
// does: reversing w reverses the answer, and a zero w makes both projections zero.
Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w) {
  if (!a.finite() || !b.finite() || !finite3(w)) return refuse(Sign::Zero);
  const RationalLambda la = lambda_finite(a), lb = lambda_finite(b);
  const Triple ew = exact3(w);
  const Rational ta = (la.num[0] * ew[0] + la.num[1] * ew[1]) + la.num[2] * ew[2];
  const Rational tb = (lb.num[0] * ew[0] + lb.num[1] * ew[1]) + lb.num[2] * ew[2];
  const Rational value = ta * lb.den - tb * la.den;
  return with_denominator(with_denominator(sign_byte(value), sign_byte(la.den)), sign_byte(lb.den));
}

// x is already divided out, so value carries no denominator and its sign is the answer as it
// stands. p and q are doubles and still need the finite test.
Sign orient2d_exact_pt(const Triple& x, const Point3& p, const Point3& q, std::uint8_t axis) {
  if (!finite3(p) || !finite3(q)) return refuse(Sign::Zero);
  const auto [i, j] = kept_axes(axis);
  const Rational pi = exact(p[i]), pj = exact(p[j]), qi = exact(q[i]), qj = exact(q[j]);
  return sign_byte((x[i] - qi) * (pj - qj) - (x[j] - qj) * (pi - qi));
}

// Row order is x, a, b, each relative to c, the same as in indirect_orient3d_finite, so both forms
// give the same sign for the same point.
Sign orient3d_exact_pt(const Triple& x, const Point3& a, const Point3& b, const Point3& c) {
  if (!finite3(a) || !finite3(b) || !finite3(c)) return refuse(Sign::Zero);
  const Triple ec = exact3(c);
  return sign_byte(det3(sub3(x, ec), sub3(exact3(a), ec), sub3(exact3(b), ec)));
}

}  // namespace korvo::geometry::kernel::rational
