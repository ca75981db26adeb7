// The ladder's entry predicates: the explicit paths and their windows, the reordering of
// orient2d_any, exchanges of arguments, the charge and the progress hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernel/fixed/level.hpp"
#include "kernel/interval.hpp"
#include "kernel/predicates.hpp"
#include "kernel/progress.hpp"
#include "kernel/rational.hpp"
#include "kernel_fixtures.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

using predicates::orient2d;
using predicates::orient2d_any;
using predicates::orient3d;

using namespace fixtures;

const ImplicitPoint kParallel = parallel_lpi();

struct Counters {
  std::uint64_t count = budget::count(), elem = budget::elem_count();
  [[nodiscard]] std::uint64_t op_delta() const { return budget::count() - count; }
  [[nodiscard]] std::uint64_t elem_delta() const { return budget::elem_count() - elem; }
};

TEST(LadderEntry, ExplicitPoints) {
  EXPECT_EQ(orient2d(E(0, 0, 0), E(1, 0, 0), E(0, 0, 1), 1), Sign::Positive);  // (x, z), not (z, x)
  EXPECT_EQ(orient2d(E(0, 0, 0), E(1, 0, 0), E(0, 0, 1), 0), Sign::Zero);
  EXPECT_EQ(orient2d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), 2), Sign::Positive);
  EXPECT_EQ(orient2d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), 7), Sign::Positive);  // any other byte is 2
  EXPECT_EQ(orient2d(E(0, 0, 0), E(1, 1, 0), E(2, 2, 5), 2), Sign::Zero);
  EXPECT_EQ(orient2d_any(E(0, 0, 0), E(0, 1, 0), E(1, 0, 0), 2), Sign::Negative);
  // orient3d: positive when d sees a, b, c clockwise (det[a - d; b - d; c - d]).
  EXPECT_EQ(orient3d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), E(0, 0, 1)), Sign::Negative);
  EXPECT_EQ(orient3d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), E(0, 0, -1)), Sign::Positive);
  EXPECT_EQ(orient3d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), E(5, 5, 0)), Sign::Zero);
  // NaN: no exact answer, still one of 0, 1, 2.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(orient2d(E(nan, 0, 0), E(1, 0, 0), E(0, 1, 0), 2), Sign::Zero);
  EXPECT_EQ(orient3d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), E(0, 0, nan)), Sign::Zero);
}

// Outside its coordinate window the floating-point predicate loses its exactness; the ladder
// asks the rational level there.
TEST(LadderEntry, ExplicitPathsOutsideTheirWindows) {
  for (double s : {1e-110, 1e120, 1e-300, 1e300}) {
    // det = -s^3 / 1, with a, b, c, d as below.
    EXPECT_EQ(orient3d(E(0, 0, 0), E(s, 0, 0), E(0, s, 0), E(s / 4, s / 4, s)), Sign::Negative) << s;
    EXPECT_EQ(orient3d(E(0, 0, 0), E(0, s, 0), E(s, 0, 0), E(s / 4, s / 4, s)), Sign::Positive) << s;
  }
  for (double s : {1e-160, 1e160, 1e-300, 1e300}) {
    const double above = std::nextafter(s, 2 * s);
    EXPECT_EQ(orient2d(E(0, 0, 0), E(s, s, 0), E(s, above, 0), 2), Sign::Positive) << s;
    EXPECT_EQ(orient2d(E(0, 0, 0), E(s, above, 0), E(s, s, 0), 2), Sign::Negative) << s;
    EXPECT_EQ(orient2d(E(0, 0, 0), E(s, s, 0), E(2 * s, 2 * s, 0), 2), Sign::Zero) << s;
  }
  EXPECT_FALSE(predicates::in_orient2d_window(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(predicates::in_orient2d_window(-0.0));
  EXPECT_TRUE(predicates::in_orient3d_window(-1e99));
  EXPECT_FALSE(predicates::in_orient3d_window(1e-100));
}

// The window tests work on the bits; at and around both ends, for both signs and the values with
// no magnitude order (infinities, NaNs, subnormals), they answer what the magnitude compares do.
TEST(LadderEntry, WindowsOnTheBitsMatchTheMagnitudeCompares) {
  const auto by_compare = [](double x, double lo, double hi) {
    const double m = std::fabs(x);
    return x == 0.0 || (m >= lo && m <= hi);
  };
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double lo, hi;
    bool (*bits)(double);
  } windows[] = {{robust::kOrient2dMinMagnitude, robust::kOrient2dMaxMagnitude, predicates::in_orient2d_window},
                 {robust::kOrient3dMinMagnitude, robust::kOrient3dMaxMagnitude, predicates::in_orient3d_window}};
  for (const auto& w : windows) {
    std::vector<double> xs = {0.0,
                              w.lo,
                              std::nextafter(w.lo, 0.0),
                              std::nextafter(w.lo, inf),
                              w.hi,
                              std::nextafter(w.hi, 0.0),
                              std::nextafter(w.hi, inf),
                              1.0,
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::max(),
                              inf,
                              std::numeric_limits<double>::quiet_NaN()};
    const std::size_t n = xs.size();
    for (std::size_t k = 0; k < n; ++k) xs.push_back(-xs[k]);
    for (const double x : xs) EXPECT_EQ(w.bits(x), by_compare(x, w.lo, w.hi)) << x;
  }
}

// The reordering table: every mix of explicit and implicit points agrees with the rational level
// on the original order, and exchanging two points flips the answer.
TEST(LadderEntry, ReorderTable) {
  // In the (x, y) projection: a turn to the left, a turn to the right and a collinear triple.
  const Point3 triples[3][3] = {{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}, {{0, 0, 0}, {0, 3, 0}, {4, 0, 0}},
                                {{0, 0, 0}, {2, 2, 0}, {5, 5, 0}}};
  for (const auto& t : triples) {
    for (int mask = 0; mask < 8; ++mask) {
      ImplicitPoint pts[3];
      for (int k = 0; k < 3; ++k) {
        const Point3& p = t[k];
        if ((mask >> k & 1) == 0) {
          pts[k] = E(p[0], p[1], p[2]);
        } else {
          pts[k] = k == 1 ? axis_tpi(p[0], p[1], 9) : vertical_lpi(p[0], p[1], 3);
        }
      }
      const Sign want = rational::orient2d_3i(pts[0], pts[1], pts[2], 2);
      EXPECT_EQ(orient2d_any(pts[0], pts[1], pts[2], 2), want) << mask;
      EXPECT_EQ(orient2d(pts[0], pts[1], pts[2], 2), want) << mask;
      EXPECT_EQ(orient2d_any(pts[1], pts[0], pts[2], 2), opposite(want)) << mask;
      EXPECT_EQ(orient2d_any(pts[0], pts[2], pts[1], 2), opposite(want)) << mask;
      EXPECT_EQ(orient2d_any(pts[2], pts[0], pts[1], 2), want) << mask;
    }
  }
  // With a and c explicit and b implicit: 2 - orient2d(b, a, c).
  const ImplicitPoint b = vertical_lpi(4, 0, 1);
  EXPECT_EQ(orient2d_any(E(0, 0, 0), b, E(0, 3, 0), 2), opposite(orient2d(b, E(0, 0, 0), E(0, 3, 0), 2)));
}

TEST(LadderEntry, ImplicitPoints) {
  const ImplicitPoint p = vertical_lpi(1, 2, 0);
  EXPECT_EQ(orient3d(p, E(1, 0, 1), E(0, 1, 1), E(0, 0, 1)), Sign::Negative);
  EXPECT_EQ(orient3d(p, E(0, 1, 1), E(1, 0, 1), E(0, 0, 1)), Sign::Positive);
  EXPECT_EQ(orient3d(p, E(1, 0, 0), E(0, 1, 0), E(0, 0, 0)), Sign::Zero);  // on the plane
  EXPECT_EQ(orient3d(axis_tpi(1, 2, 3), E(1, 0, 3), E(0, 1, 3), E(0, 0, 3)), Sign::Zero);
  // A line parallel to its plane answers zero everywhere.
  EXPECT_EQ(orient3d(kParallel, E(1, 0, 5), E(0, 1, 5), E(0, 0, 5)), Sign::Zero);
  EXPECT_EQ(orient2d(kParallel, E(5, 0, 0), E(0, 5, 0), 2), Sign::Zero);
  EXPECT_EQ(orient2d_any(E(5, 0, 0), kParallel, vertical_lpi(0, 5, 0), 2), Sign::Zero);
  EXPECT_EQ(predicates::cmp_lex_ladder(kParallel, E(5, 0, 0)), Sign::Zero);
  EXPECT_EQ(predicates::cmp_along_ladder(kParallel, E(5, 0, 0), {1, 0, 0}), Sign::Zero);
  // Coincident points of different kinds compare equal.
  EXPECT_EQ(predicates::cmp_lex_ladder(p, E(1, 2, 0)), Sign::Zero);
  EXPECT_EQ(predicates::cmp_lex_ladder(p, axis_tpi(1, 2, 0)), Sign::Zero);
  EXPECT_EQ(predicates::cmp_lex_ladder(p, axis_tpi(1, 2, 1e-9)), Sign::Negative);
  EXPECT_EQ(predicates::cmp_along_ladder(p, axis_tpi(5, 5, 0), {0, 0, 1}), Sign::Zero);
  EXPECT_EQ(predicates::cmp_along_ladder(p, axis_tpi(5, 5, 0), {1, 0, 0}), Sign::Negative);
}

// Points that share all but one defining value, asked about over and over in a shuffled order, by
// the ladder and by the fixed-point level alone: an answer built from another point's lambda
// (remembered for a look-alike) shows as a disagreement with the rational level.
TEST(LadderEntry, LookAlikePointsKeepTheirOwnAnswers) {
  const ImplicitPoint base_lpi = ImplicitPoint::make_lpi({1, 2, -3}, {2, 1, 4}, {0, 0, 1}, {5, 1, 0}, {1, 6, 2});
  std::array<Point3, 9> planes{};
  planes[0] = {0, 0, 1}, planes[1] = {4, 1, 0}, planes[2] = {1, 5, 2};
  planes[3] = {1, 0, 0}, planes[4] = {0, 3, 1}, planes[5] = {2, 2, 5};
  planes[6] = {0, 1, 0}, planes[7] = {3, 0, 2}, planes[8] = {1, 1, 4};
  const ImplicitPoint base_tpi = ImplicitPoint::make_tpi(planes);
  std::vector<ImplicitPoint> pool{base_lpi, base_tpi};
  for (const ImplicitPoint& base : {base_lpi, base_tpi}) {
    for (std::size_t k = 0; k < base.defining_count(); ++k) {
      for (std::size_t c = 0; c < 3; ++c) {
        ImplicitPoint v = base;
        v.pts[k][c] += 0.5;
        pool.push_back(v);
      }
    }
  }
  const Point3 a{0.25, 0.5, 1}, b{1.5, -0.25, 0.75}, c{-0.5, 1.25, 0.5};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 4000; ++i) {
    const ImplicitPoint& p = pool[rng() % pool.size()];
    const ImplicitPoint& q = pool[rng() % pool.size()];
    if (rational::sign_of(rational::lambda_of(p)->den) == Sign::Zero ||
        rational::sign_of(rational::lambda_of(q)->den) == Sign::Zero) {
      continue;
    }
    const ImplicitPoint ea = ImplicitPoint::make_explicit(a), eb = ImplicitPoint::make_explicit(b),
                        ec = ImplicitPoint::make_explicit(c);
    const Point3 w{1, -2, 3};
    const auto axis = static_cast<std::uint8_t>(rng() % 3);
    ASSERT_EQ(orient3d(p, ea, eb, ec), rational::orient3d_points(p, ea, eb, ec)) << i;
    ASSERT_EQ(orient2d(p, eb, ec, axis), rational::orient2d_3i(p, eb, ec, axis)) << i;
    ASSERT_EQ(orient2d_any(p, q, ec, axis), rational::orient2d_3i(p, q, ec, axis)) << i;
    ASSERT_EQ(orient2d_any(p, q, pool[0], axis), rational::orient2d_3i(p, q, pool[0], axis)) << i;
    ASSERT_EQ(predicates::cmp_lex_ladder(p, q), rational::cmp_lex(p, q)) << i;
    ASSERT_EQ(predicates::cmp_lex_ladder(p, ea), rational::cmp_lex(p, ea)) << i;
    ASSERT_EQ(predicates::cmp_lex_ladder(eb, q), rational::cmp_lex(eb, q)) << i;
    ASSERT_EQ(predicates::cmp_along_ladder(p, q, w), rational::cmp_along(p, q, w)) << i;
    // The forms for callers holding the interval lambdas, explicit points in either place.
    const interval::IntervalLambda lp = interval::lambda_of(p), lq = interval::lambda_of(q);
    const interval::IntervalLambda la = interval::lambda_of(ea), lb = interval::lambda_of(eb);
    ASSERT_EQ(predicates::cmp_lex_ladder_with(p, q, lp, lq), rational::cmp_lex(p, q)) << i;
    ASSERT_EQ(predicates::cmp_lex_ladder_with(p, ea, lp, la), rational::cmp_lex(p, ea)) << i;
    ASSERT_EQ(predicates::cmp_lex_ladder_with(eb, q, lb, lq), rational::cmp_lex(eb, q)) << i;
    ASSERT_EQ(predicates::cmp_along_ladder_with(p, q, lp, lq, w), rational::cmp_along(p, q, w)) << i;
    ASSERT_EQ(predicates::cmp_along_ladder_with(ea, q, la, lq, w), rational::cmp_along(ea, q, w)) << i;
    // The fixed-point level on its own, which the ladder reaches only for zeros and ties.
    ASSERT_EQ(fixed::indirect_orient3d(p, a, b, c), rational::orient3d_points(p, ea, eb, ec)) << i;
    ASSERT_EQ(fixed::indirect_orient2d(p, b, c, axis), rational::orient2d_3i(p, eb, ec, axis)) << i;
    ASSERT_EQ(fixed::orient2d_2i(p, q, c, axis), rational::orient2d_3i(p, q, ec, axis)) << i;
    ASSERT_EQ(fixed::cmp_lex(p, q), rational::cmp_lex(p, q)) << i;
    ASSERT_EQ(fixed::cmp_lex(ea, q), rational::cmp_lex(ea, q)) << i;
    ASSERT_EQ(fixed::cmp_along(p, q, w), rational::cmp_along(p, q, w)) << i;
  }
}

TEST(LadderEntry, Charge) {
  const ImplicitPoint p = vertical_lpi(1, 2, 0);
  struct Case {
    const char* what;
    Sign (*ask)(const ImplicitPoint&);
    std::uint64_t charged;
  };
  const Case cases[] = {
      {"decided by intervals", [](const ImplicitPoint& q) { return orient3d(q, E(1, 0, 1), E(0, 1, 1), E(0, 0, 1)); }, 0},
      {"on the plane", [](const ImplicitPoint& q) { return orient3d(q, E(1, 0, 0), E(0, 1, 0), E(0, 0, 0)); }, 1},
      {"implicit among b, c, d", [](const ImplicitPoint& q) { return orient3d(E(0, 0, 0), q, E(1, 0, 0), E(0, 1, 0)); }, 0},
      {"explicit only", [](const ImplicitPoint&) { return orient3d(E(0, 0, 0), E(1, 0, 0), E(0, 1, 0), E(1, 1, 0)); }, 0},
      {"orient2d on the line", [](const ImplicitPoint& q) { return orient2d(q, E(0, 0, 0), E(2, 4, 0), 2); }, 1},
      {"orient2d_any, two implicit", [](const ImplicitPoint& q) { return orient2d_any(q, axis_tpi(2, 4, 0), E(0, 0, 0), 2); }, 1},
      {"orient2d_any, three implicit", [](const ImplicitPoint& q) { return orient2d_any(q, axis_tpi(2, 4, 0), vertical_lpi(0, 0, 5), 2); }, 1},
      {"orient2d_any, decided", [](const ImplicitPoint& q) { return orient2d_any(q, axis_tpi(2, 4, 0), vertical_lpi(0, 1, 5), 2); }, 0},
      {"cmp_lex equal", [](const ImplicitPoint& q) { return predicates::cmp_lex_ladder(q, E(1, 2, 0)); }, 1},
      {"cmp_lex decided", [](const ImplicitPoint& q) { return predicates::cmp_lex_ladder(q, E(2, 3, 0)); }, 0},
      {"cmp_along equal", [](const ImplicitPoint& q) { return predicates::cmp_along_ladder(q, E(1, 2, 0), {1, 1, 1}); }, 0},
      // The forms on given lambdas count exactly as the ladder does.
      {"cmp_lex_with equal", [](const ImplicitPoint& q) {
         return predicates::cmp_lex_ladder_with(q, E(1, 2, 0), interval::lambda_of(q), interval::lambda_of(E(1, 2, 0)));
       }, 1},
      {"cmp_lex_with decided", [](const ImplicitPoint& q) {
         return predicates::cmp_lex_ladder_with(q, E(2, 3, 0), interval::lambda_of(q), interval::lambda_of(E(2, 3, 0)));
       }, 0},
      {"cmp_lex_with both implicit, equal", [](const ImplicitPoint& q) {
         return predicates::cmp_lex_ladder_with(q, axis_tpi(1, 2, 0), interval::lambda_of(q), interval::lambda_of(axis_tpi(1, 2, 0)));
       }, 1},
      {"cmp_along_with equal", [](const ImplicitPoint& q) {
         return predicates::cmp_along_ladder_with(q, E(1, 2, 0), interval::lambda_of(q), interval::lambda_of(E(1, 2, 0)), {1, 1, 1});
       }, 0},
  };
  for (const Case& c : cases) {
    const Counters before;
    const Sign s = c.ask(p);
    EXPECT_NE(s, Sign::Undecided) << c.what;
    EXPECT_EQ(before.op_delta(), c.charged) << c.what;
    EXPECT_EQ(before.elem_delta(), c.charged) << c.what;
  }
}

// Lines crossing one plane share its minors (tri-tri intersection forms them once per plane): the
// lambda must come out bit for bit as from the five points, or a comparison decided on one form
// could differ from the same comparison on the other. Degenerate and huge inputs included.
TEST(LadderEntry, LpiLambdaOnASharedPlaneIsTheFivePointLambda) {
  const Point3 r{0.125, -3, 1}, s{5, 1, 0.5}, t{1, 6, 2};
  struct Line {
    Point3 p, q;
  };
  const Line lines[] = {
      {{1, 2, -3}, {2, 1, 4}},
      {{0.1, 0.2, 0.3}, {-0.7, 1e-9, 2.5}},
      {{1, 1, 1}, {1, 1, 1}},                   // p = q: D = 0
      {{0, 0, 5}, {1, 0, 5}},                   // far from the plane, nearly parallel
      {{1e30, -1e30, 3}, {-1e30, 2e30, -4}},    // huge
      {{0x1p-1000, 0, 0}, {0, 0x1p-1000, 1}},   // tiny
  };
  const interval::LpiPlane plane = interval::lpi_plane(r, s, t);
  for (const Line& l : lines) {
    const interval::IntervalLambda a = interval::lpi_lambda(l.p, l.q, plane);
    const interval::IntervalLambda b = interval::lpi_lambda(l.p, l.q, r, s, t);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << l.p[0] << " " << l.q[0];
  }
}

std::atomic<int> g_polls{0};

TEST(LadderEntry, ChargeSaturatesAndPollsTheHook) {
  const std::uint64_t saved_count = budget::count(), saved_elem = budget::elem_count();
  ASSERT_TRUE(progress::set_hook([] { g_polls.fetch_add(1); }));
  EXPECT_FALSE(progress::set_hook([] {}));  // set once
  budget::elem_count() = 4094;
  budget::charge();
  EXPECT_EQ(g_polls.load(), 0);
  budget::charge();  // 4096
  EXPECT_EQ(g_polls.load(), 1);
  budget::charge();
  EXPECT_EQ(g_polls.load(), 1);
  budget::elem_count() = 3 * 4096 - 1;
  budget::charge();
  EXPECT_EQ(g_polls.load(), 2);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  budget::count() = kMax;
  budget::elem_count() = kMax - 1;
  budget::charge();
  EXPECT_EQ(budget::count(), kMax);
  EXPECT_EQ(budget::elem_count(), kMax);
  budget::charge();
  EXPECT_EQ(budget::elem_count(), kMax);
  EXPECT_EQ(g_polls.load(), 2);
  budget::count() = saved_count;
  budget::elem_count() = saved_elem;
}

}  // namespace
}  // namespace korvo::geometry::kernel
