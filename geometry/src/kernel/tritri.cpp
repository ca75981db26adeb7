/*
 * Decides how two triangles meet by cutting each with the other's plane and overlapping the two
 * cuts along the line the planes share. Floating-point band tests come first and settle
 * near-coplanar pairs; an exact rational check of the normals follows only for pairs that pass an
 * angle and a band test while the budget allows. The remaining pairs go through two plane cuts
 * whose endpoints stay implicit points and are ordered along one common direction. Endpoints
 * borrow their points from the cuts, so the cuts must live until the answer is copied out.
 */
#include "kernel/tritri.hpp"

#include <bit>
#include <cmath>

#include "kernel/interval.hpp"
#include "kernel/predicates.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/fminmax.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::tritri {

namespace {

using Kind = TriTriResult::Kind;

ImplicitPoint ex(const Point3& p) { return ImplicitPoint::make_explicit(p); }

Point3 normal_of(const Triangle3& t) noexcept {
  const double ux = t[1][0] - t[0][0], uy = t[1][1] - t[0][1], uz = t[1][2] - t[0][2];
  const double vx = t[2][0] - t[0][0], vy = t[2][1] - t[0][1], vz = t[2][2] - t[0][2];
  return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

double dot(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// All corners of `other` within the band of `t`'s plane.
bool in_band(const Triangle3& t, const Point3& n, const Triangle3& other, const NearBand& band) {
  const double n2 = dot(n, n);
  const double scaled = (std::fabs(n[0]) * band.e[0] + std::fabs(n[1]) * band.e[1] + std::fabs(n[2]) * band.e[2]) *
                        0x1p-22;
  // Since d below is the distance times |n|, the limit carries |n|² as well and no root or
  // division is needed: with |n| = 4 the second bound is 16 * 2^-26, met by d up to 4 * 2^-13.
  const double limit = fmax_inline(scaled * scaled, n2 * 0x1p-26);
  for (const Point3& x : other) {
    const double d = n[0] * (x[0] - t[0][0]) + n[1] * (x[1] - t[0][1]) + n[2] * (x[2] - t[0][2]);
    // Written as a negated comparison so that a NaN distance counts as outside the band.
    if (!(d * d <= limit)) return false;
  }
  return true;
}

// The normal scaled by a power of two that brings its largest component near 1.
Point3 scaled_normal(const Point3& n) noexcept {
  const double m = fmax_inline(std::fabs(n[0]), fmax_inline(std::fabs(n[1]), std::fabs(n[2])));
  if (m == 0.0 || !std::isfinite(m)) return n;
  const int e = static_cast<int>((std::bit_cast<std::uint64_t>(m) >> 52) & 0x7FF);
  // For m = 12 the biased exponent e is 1026, so shift is -3 and 12 becomes 1.5. At e = 2046 the
  // shift stops at -1022, which leaves the largest component between 2 and 4.
  const int shift = e == 2046 ? -1022 : 1023 - e;
  return {std::ldexp(n[0], shift), std::ldexp(n[1], shift), std::ldexp(n[2], shift)};
}

// An endpoint of plane_interval(t, p) with its interval lambda: a corner of t, or the crossing of
// one of t's edges with p's plane, whose minors `plane` holds. Both endpoints of one interval
// cross the same plane, so its minors are formed once per plane instead of once per point.
struct Endpoint {
  // Borrowed from the result that holds the point, which must outlive this endpoint.
  const ImplicitPoint* point;
  interval::IntervalLambda lambda;
};

Endpoint endpoint(const ImplicitPoint& x, const interval::LpiPlane& plane) {
  if (x.kind == ImplicitPoint::Kind::Lpi) return {&x, interval::lpi_lambda(x.pts[0], x.pts[1], plane)};
  return {&x, interval::lambda_of(x)};
}

Sign along(const Endpoint& a, const Endpoint& b, const Point3& d) {
  return predicates::cmp_along_ladder_with(*a.point, *b.point, a.lambda, b.lambda, d);
}

}  // namespace

bool near_coplanar(const Triangle3& a, const Triangle3& b, const NearBand& band) {
  const Point3 na = normal_of(a), nb = normal_of(b);
  const double la = dot(na, na), lb = dot(nb, nb);
  // A zero, overflowed or NaN normal gives no usable plane, so such a pair is never reported as
  // near coplanar.
  if (!(la > 0.0 && std::isfinite(la)) || !(lb > 0.0 && std::isfinite(lb))) return false;
  return in_band(a, na, b, band) || in_band(b, nb, a, band);
}

TriTriResult plane_interval(const Triangle3& t, const Triangle3& p) {
  // Corners only: the adaptive predicate answers where its arithmetic is exact, as
  // predicates::orient3d would for explicit points, without building four implicit points a test.
  bool window = true;
  for (const Triangle3* tri : {&t, &p}) {
    for (const Point3& c : *tri) {
      for (const double x : c) window = window && predicates::in_orient3d_window(x);
    }
  }
  Sign s[3];
  for (int i = 0; i < 3; ++i) {
    // The sign tells on which side of p's plane corner i lies; zero means exactly on it. The cases
    // below depend only on these three signs.
    s[i] = window ? sign_of_value(robust::orient3d(p[0].data(), p[1].data(), p[2].data(), t[i].data()))
                  : predicates::orient3d(ex(p[0]), ex(p[1]), ex(p[2]), ex(t[i]));
  }
  int zeros = 0;
  for (const Sign x : s) zeros += x == Sign::Zero;
  auto lpi = [&](int x, int y) { return ImplicitPoint::make_lpi(t[x], t[y], p[0], p[1], p[2]); };
  if (zeros == 3) return {Kind::Coplanar, {}, {}};
  if (zeros == 2) {
    int e = -1, f = -1;
    for (int i = 0; i < 3; ++i) {
      // The first corner on the plane goes to e and the second to f, so the segment is that edge
      // of t.
      if (s[i] == Sign::Zero) (e < 0 ? e : f) = i;
    }
    return {Kind::Segment, ex(t[e]), ex(t[f])};
  }
  if (zeros == 1) {
    int e = 0;
    while (s[e] != Sign::Zero) ++e;
    const int u = (e + 1) % 3, v = (e + 2) % 3;
    // With one corner on the plane, the other two either share a side and t only touches there, or
    // they differ and the edge between them crosses. Signs (zero, positive, negative) give the
    // segment from t[0] to the crossing of edge 1-2.
    if (s[u] == s[v]) return {Kind::Point, ex(t[e]), ex(t[e])};
    return {Kind::Segment, ex(t[e]), lpi(u, v)};
  }
  if (s[0] == s[1] && s[1] == s[2]) return {Kind::Disjoint, {}, {}};
  // The lone corner has a side to itself, so both edges leaving it cross the plane. Signs (+, -,
  // +) give lone = 1 and the crossings of edges 1-2 and 1-0.
  const int lone = s[0] == s[1] ? 2 : (s[0] == s[2] ? 1 : 0);
  const int u = (lone + 1) % 3, v = (lone + 2) % 3;
  return {Kind::Segment, lpi(lone, u), lpi(lone, v)};
}

std::optional<ExactVector> exact_vector(const Point3& p) {
  ExactVector v;
  for (int k = 0; k < 3; ++k) {
    auto r = rational::from_f64(p[k]);
    if (!r) return std::nullopt;
    v[k] = std::move(*r);
  }
  return v;
}

ExactVector rational_normal(const ExactVector& e0, const ExactVector& e1, const ExactVector& e2) {
  const rational::Rational ux = e1[0] - e0[0], uy = e1[1] - e0[1], uz = e1[2] - e0[2];
  const rational::Rational vx = e2[0] - e0[0], vy = e2[1] - e0[1], vz = e2[2] - e0[2];
  return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

std::optional<ExactVector> exact_plane_normal(const Triangle3& t) {
  auto a = exact_vector(t[0]), b = exact_vector(t[1]), c = exact_vector(t[2]);
  if (!a || !b || !c) return std::nullopt;
  return rational_normal(*a, *b, *c);
}

bool parallel_normals(const ExactVector& n, const ExactVector& m) {
  auto zero = [](const ExactVector& v) { return sgn(v[0]) == 0 && sgn(v[1]) == 0 && sgn(v[2]) == 0; };
  // A zero vector has a zero cross product with everything, so without this test a degenerate
  // triangle would count as parallel to any other.
  if (zero(n) || zero(m)) return false;
  if (n[1] * m[2] != n[2] * m[1]) return false;
  if (n[2] * m[0] != n[0] * m[2]) return false;
  return n[0] * m[1] == n[1] * m[0];
}

bool charge_parallel_certificate() { return budget::charge_with_refusal(); }

TriTriResult tri_tri_intersection_scoped(const Triangle3& a, const Triangle3& b, const NearBand& band) {
  if (near_coplanar(a, b, NearBand::from_operands(std::span<const Triangle3>(&a, 1), std::span<const Triangle3>(&b, 1)))) {
    return {Kind::Coplanar, {}, {}};
  }
  const Point3 na = normal_of(a), nb = normal_of(b);
  {
    const Point3 sa = scaled_normal(na), sb = scaled_normal(nb);
    const double d = dot(sa, sb);
    // The first test holds when the normals' lines are within 45 degrees (2 cos² >= 1). The charge
    // stands last so that the budget is spent only on pairs that pass both cheaper tests; a
    // refusal just moves on to the plane cuts.
    if (2.0 * d * d >= dot(sa, sa) * dot(sb, sb) && near_coplanar(a, b, band) && charge_parallel_certificate()) {
      const auto ea = exact_plane_normal(a), eb = exact_plane_normal(b);
      // Parallel normals alone would also fit planes far apart; the band test above is what limits
      // the gap between them.
      if (ea && eb && parallel_normals(*ea, *eb)) return {Kind::Coplanar, {}, {}};
    }
  }
  TriTriResult ia = plane_interval(a, b), ib = plane_interval(b, a);
  if (ia.kind == Kind::Coplanar || ib.kind == Kind::Coplanar) return {Kind::Coplanar, {}, {}};
  if (ia.kind == Kind::Disjoint || ib.kind == Kind::Disjoint) return {Kind::Disjoint, {}, {}};

  Point3 d{na[1] * nb[2] - na[2] * nb[1], na[2] * nb[0] - na[0] * nb[2], na[0] * nb[1] - na[1] * nb[0]};
  const double m = fmax_inline(std::fabs(d[0]), fmax_inline(std::fabs(d[1]), std::fabs(d[2])));
  if (std::isfinite(m) && m != 0.0) {
    // Only the order along d matters, so its length is free: the largest component becomes 2^20 in
    // size and the others round to integers, as (0.5, 0.25, 0) becomes (1048576, 524288, 0).
    for (double& x : d) x = std::round(x * 0x1p20 / m);
  }
  // The crossings of a's edges lie on b's plane and the other way round (plane_interval).
  const interval::LpiPlane plane_a = interval::lpi_plane(a[0], a[1], a[2]);
  const interval::LpiPlane plane_b = interval::lpi_plane(b[0], b[1], b[2]);
  Endpoint ap = endpoint(ia.p, plane_b), aq = endpoint(ia.q, plane_b);
  Endpoint bp = endpoint(ib.p, plane_a), bq = endpoint(ib.q, plane_a);
  if (along(ap, aq, d) == Sign::Positive) std::swap(ap, aq);
  if (along(bp, bq, d) == Sign::Positive) std::swap(bp, bq);
  // The overlap runs from the later start to the earlier end, which needs both intervals sorted as
  // above. Cuts 0 to 3 and 2 to 5 give 2 to 3, a segment; 0 to 3 and 3 to 5 give one point; 0 to 3
  // and 4 to 5 put lo after hi, so they are disjoint.
  const Endpoint& lo = along(ap, bp, d) == Sign::Positive ? ap : bp;
  const Endpoint& hi = along(aq, bq, d) == Sign::Negative ? aq : bq;
  const Sign o = along(lo, hi, d);
  if (o == Sign::Negative) return {Kind::Segment, *lo.point, *hi.point};
  if (o == Sign::Zero) return {Kind::Point, *lo.point, *lo.point};
  return {Kind::Disjoint, {}, {}};
}

}  // namespace korvo::geometry::kernel::tritri
