/*
 * Finds the sign of orientation determinants and point comparisons for points given by coordinates
 * or defined by lines and planes. Explicit orientations go to the adaptive predicates or, outside
 * their window, to rationals; questions that take the ladder stop at the first level that decides.
 * orient2d and orient2d_any hand work to each other, and the lexicographic ladders share one climb
 * past the interval level. Interval lambdas of implicit points sit in a per-thread memo, so
 * repeated questions about one point can reuse them.
 */
#include "kernel/predicates.hpp"

#include <cmath>

#include "kernel/fixed/level.hpp"
#include "kernel/point_memo.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::predicates {

namespace {

// Only the two kept coordinates of each point are tested against the window, because the dropped
// one does not enter the determinant.
Sign explicit_orient2d(const Point3& a, const Point3& b, const Point3& c, std::uint8_t axis) {
  const auto [i, j] = kept_axes(axis);
  if (in_orient2d_window(a[i]) && in_orient2d_window(a[j]) && in_orient2d_window(b[i]) &&
      in_orient2d_window(b[j]) && in_orient2d_window(c[i]) && in_orient2d_window(c[j])) {
    const double pa[2] = {a[i], a[j]}, pb[2] = {b[i], b[j]}, pc[2] = {c[i], c[j]};
    return sign_of_value(robust::orient2d(pa, pb, pc));
  }
  // Outside the window the floating-point expansions can underflow or overflow.
  return rational::orient2d_2i(ImplicitPoint::make_explicit(a), ImplicitPoint::make_explicit(b), c, axis);
}

// One coordinate outside the window sends the whole question to rationals, since all twelve enter
// the same determinant. All four arguments must be explicit, as their coordinates are read without
// a look at the kind.
Sign explicit_orient3d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, const ImplicitPoint& d) {
  bool inside = true;
  for (const ImplicitPoint* p : {&a, &b, &c, &d}) {
    for (double x : p->coords()) inside = inside && in_orient3d_window(x);
  }
  if (inside) return sign_of_value(robust::orient3d(a.coords().data(), b.coords().data(), c.coords().data(),
                                                    d.coords().data()));
  return rational::orient3d_points(a, b, c, d);
}

// p must be implicit: whatever is not Lpi is read as three planes. orient2d answers explicit
// points before it gets here.
Sign rational_orient2d(const ImplicitPoint& p, const Point3& b, const Point3& c, std::uint8_t axis) {
  return p.kind == ImplicitPoint::Kind::Lpi ? rational::lpi_orient2d(p.lpi_points(), b, c, axis)
                                            : rational::tpi_orient2d(p.tpi_points(), b, c, axis);
}

// The same precondition holds as for rational_orient2d; orient3d deals with an explicit first
// point earlier.
Sign rational_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b, const Point3& c) {
  return p.kind == ImplicitPoint::Kind::Lpi ? rational::lpi_orient3d(p.lpi_points(), a, b, c)
                                            : rational::tpi_orient3d(p.tpi_points(), a, b, c);
}

// The interval lambdas of the implicit points this thread asked about last.
thread_local PointMemo<interval::IntervalLambda, 5> t_lambda_memo;

interval::IntervalLambda lambda_of(const ImplicitPoint& p) noexcept {
  if (p.is_explicit()) return interval::lambda_of(p);
  return t_lambda_memo.get(p, [](const ImplicitPoint& q) { return interval::lambda_of(q); });
}

}  // namespace

Sign orient2d_explicit(const Point3& a, const Point3& b, const Point3& c, std::uint8_t axis) {
  return explicit_orient2d(a, b, c, axis);
}

// Only a may be implicit on this path; with an implicit b or c, orient2d_any reorders the points.
// The two cannot loop, because orient2d_any calls back only with at most one implicit point and
// puts it first.
Sign orient2d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
  if (!b.is_explicit() || !c.is_explicit()) return orient2d_any(a, b, c, axis);
  const Point3 &pb = b.coords(), &pc = c.coords();
  if (a.is_explicit()) return explicit_orient2d(a.coords(), pb, pc, axis);
  Sign s = interval::indirect_orient2d(lambda_of(a), pb, pc, axis);
  if (s != Sign::Undecided) return s;
  // The charge comes before the fixed-point attempt, so it counts whether or not that attempt
  // decides; climbing on to rationals adds nothing more.
  budget::charge();
  s = fixed::indirect_orient2d(a, pb, pc, axis);
  if (s != Sign::Undecided) return s;
  return rational_orient2d(a, pb, pc, axis);
}

Sign orient2d_any(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
  // Implicit points first, each group in its own order; the parity of that reordering.
  const ImplicitPoint* in[3] = {&a, &b, &c};
  const ImplicitPoint* order[3];
  int rank[3];
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    if (!in[k]->is_explicit()) rank[n] = k, order[n++] = in[k];
  }
  const int implicit_count = n;
  for (int k = 0; k < 3; ++k) {
    if (in[k]->is_explicit()) rank[n] = k, order[n++] = in[k];
  }
  // Each swap of two arguments flips the orientation, so an odd number of inversions calls for the
  // opposite sign. With only b implicit the order is b, a, c with ranks 1, 0, 2: one inversion,
  // sign flipped. With b and c implicit the ranks are 1, 2, 0: two inversions, sign kept.
  int inversions = 0;
  for (int x = 0; x < 3; ++x) {
    for (int y = x + 1; y < 3; ++y) inversions += rank[x] > rank[y] ? 1 : 0;
  }
  const ImplicitPoint &p = *order[0], &q = *order[1], &r = *order[2];
  Sign s;
  // With at most one implicit point, q and r are explicit, so orient2d runs its own ladder,
  // including the charge.
  if (implicit_count <= 1) {
    s = orient2d(p, q, r, axis);
  } else if (implicit_count == 2) {
    s = interval::orient2d_2i_from_lam_iv(lambda_of(p), lambda_of(q), r.coords(), axis);
    if (s == Sign::Undecided) {
      budget::charge();
      s = fixed::orient2d_2i(p, q, r.coords(), axis);
      if (s == Sign::Undecided) s = rational::orient2d_2i(p, q, r.coords(), axis);
    }
  } else {
    s = interval::orient2d_from_lam_iv(lambda_of(p), lambda_of(q), lambda_of(r), axis);
    if (s == Sign::Undecided) {
      budget::charge();
      s = fixed::orient2d_3i(p, q, r, axis);
      if (s == Sign::Undecided) s = rational::orient2d_3i(p, q, r, axis);
    }
  }
  return inversions % 2 == 1 ? opposite(s) : s;
}

// Just the first argument may be implicit on the ladder; unlike in orient2d, no reordering is
// tried to bring an implicit point to the front.
Sign orient3d(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, const ImplicitPoint& d) {
  if (!b.is_explicit() || !c.is_explicit() || !d.is_explicit()) return rational::orient3d_points(a, b, c, d);
  if (a.is_explicit()) return explicit_orient3d(a, b, c, d);
  const Point3 &pb = b.coords(), &pc = c.coords(), &pd = d.coords();
  Sign s = interval::indirect_orient3d(lambda_of(a), pb, pc, pd);
  if (s != Sign::Undecided) return s;
  budget::charge();
  s = fixed::indirect_orient3d(a, pb, pc, pd);
  if (s != Sign::Undecided) return s;
  return rational_orient3d(a, pb, pc, pd);
}

namespace {

// The climb past the interval level: one counted evaluation, fixed point, rationals.
Sign cmp_lex_past_interval(const ImplicitPoint& a, const ImplicitPoint& b) {
  budget::charge();
  const Sign s = fixed::cmp_lex(a, b);
  if (s != Sign::Undecided) return s;
  return rational::cmp_lex(a, b);
}

}  // namespace

// The interval form follows the kinds, so in a mixed pair the explicit point enters by its
// coordinates and needs no lambda.
Sign cmp_lex_ladder(const ImplicitPoint& a, const ImplicitPoint& b) {
  Sign s;
  if (a.is_explicit() && b.is_explicit()) {
    s = interval::cmp_lex(a, b);
  } else if (b.is_explicit()) {
    s = interval::cmp_lex_lam_explicit(lambda_of(a), b.coords());
  } else if (a.is_explicit()) {
    s = interval::cmp_lex_explicit_lam(a.coords(), lambda_of(b));
  } else {
    s = interval::cmp_lex_from_lam_iv(lambda_of(a), lambda_of(b));
  }
  if (s != Sign::Undecided) return s;
  return cmp_lex_past_interval(a, b);
}

// la and lb must be the lambdas of a and b, in that order. The lambda given for an explicit point
// is not read.
Sign cmp_lex_ladder_with(const ImplicitPoint& a, const ImplicitPoint& b, const interval::IntervalLambda& la,
                         const interval::IntervalLambda& lb) {
  // The interval forms cmp_lex_ladder picks by kind, on the given lambdas.
  Sign s;
  if (a.is_explicit() && b.is_explicit()) {
    s = interval::cmp_lex(a, b);
  } else if (b.is_explicit()) {
    s = interval::cmp_lex_lam_explicit(la, b.coords());
  } else if (a.is_explicit()) {
    s = interval::cmp_lex_explicit_lam(a.coords(), lb);
  } else {
    s = interval::cmp_lex_from_lam_iv(la, lb);
  }
  if (s != Sign::Undecided) return s;
  return cmp_lex_past_interval(a, b);
}

// The two cached steps are not charged. When they leave the sign open, the plain ladder starts
// again at its interval level and charges once if that is undecided too. The cached fixed-point
// comparison needs both lambdas, so one missing value skips it.
Sign cmp_lex_ladder(const ImplicitPoint& a, const ImplicitPoint& b, const interval::IntervalLambda& la,
                    const interval::IntervalLambda& lb, const std::optional<fixed::CachedLambda>& fa,
                    const std::optional<fixed::CachedLambda>& fb) {
  Sign s = interval::cmp_lex_from_lam_iv(la, lb);
  if (s != Sign::Undecided) return s;
  if (fa && fb) {
    s = fixed::cmp_lex_from_lam(*fa, *fb);
    if (s != Sign::Undecided) return s;
  }
  return cmp_lex_ladder(a, b);
}

Sign cmp_along_ladder(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& w) {
  return cmp_along_ladder_with(a, b, lambda_of(a), lambda_of(b), w);
}

// la and lb serve the interval level only; the later levels work from a and b themselves.
Sign cmp_along_ladder_with(const ImplicitPoint& a, const ImplicitPoint& b, const interval::IntervalLambda& la,
                           const interval::IntervalLambda& lb, const Point3& w) {
  Sign s = interval::cmp_along_from_lam_iv(la, lb, w);
  if (s != Sign::Undecided) return s;
  s = fixed::cmp_along(a, b, w);
  if (s != Sign::Undecided) return s;
  return rational::cmp_along(a, b, w);
}

}  // namespace korvo::geometry::kernel::predicates
