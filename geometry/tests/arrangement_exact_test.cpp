// The exact pieces under the arrangement: interner and near band, the vertex predicates, the
// coplanar point tests and clipping, and the triangle-triangle intersection.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "kernel/coplanar.hpp"
#include "kernel/interner.hpp"
#include "kernel/near_band.hpp"
#include "kernel/rational.hpp"
#include "kernel/retriangulate/mesh2d.hpp"
#include "kernel/tritri.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

ImplicitPoint ex(double x, double y, double z) { return ImplicitPoint::make_explicit(x, y, z); }

// The exact coordinates of a point, as doubles.
Point3 exact(const ImplicitPoint& p) {
  const auto r = rational::point_of(p);
  return {rational::to_f64((*r)[0]), rational::to_f64((*r)[1]), rational::to_f64((*r)[2])};
}

TEST(Interner, EqualPointsShareOneIdAndOrderIsLexicographic) {
  interner::Interner in;
  EXPECT_EQ(in.intern(ex(1, 2, 3)), 0u);
  EXPECT_EQ(in.intern(ex(1, 2, 3)), 0u);
  EXPECT_EQ(in.intern(ex(1, 2, 1)), 1u);  // differs only in z: ordered before the first
  EXPECT_EQ(in.intern(ex(0, 9, 9)), 2u);
  EXPECT_EQ(in.sorted(), (std::vector<std::uint32_t>{2, 1, 0}));
  // The line from (1, 2, -1) to (1, 2, 5) meets the plane z = 3 exactly at the first point.
  const ImplicitPoint lpi = ImplicitPoint::make_lpi({1, 2, -1}, {1, 2, 5}, {0, 0, 3}, {1, 0, 3}, {0, 1, 3});
  EXPECT_EQ(in.intern(lpi), 0u);
  EXPECT_EQ(in.size(), 3u);
  // A crossing that is no input point gets its own id.
  const ImplicitPoint mid = ImplicitPoint::make_lpi({1, 2, -1}, {1, 2, 5}, {0, 0, 0.5}, {1, 0, 0.5}, {0, 1, 0.5});
  EXPECT_EQ(in.intern(mid), 3u);
  EXPECT_EQ(in.sorted(), (std::vector<std::uint32_t>{2, 3, 1, 0}));
  EXPECT_EQ(in.cmp(3, 3), Sign::Zero);
  EXPECT_EQ(in.cmp(3, 1), Sign::Negative);
  interner::Interner moved = std::move(in);
  EXPECT_EQ(moved.intern(ex(1, 2, 1)), 1u);
}

TEST(Interner, CoincidingImplicitPointsCostOneExactEvaluationPerComparison) {
  // Two definitions of the point (0.2, 0.2, 0.2), off every fixed-point grid: the interval filters
  // cannot tell them apart and no cached lambda exists.
  interner::Interner in;
  const ImplicitPoint a = ImplicitPoint::make_lpi({0.1, 0.1, 0.1}, {0.3, 0.3, 0.3}, {0.2, 0, 0}, {0.2, 1, 0}, {0.2, 0, 1});
  const ImplicitPoint b = ImplicitPoint::make_lpi({0.1, 0.1, 0.1}, {0.3, 0.3, 0.3}, {0, 0.2, 0}, {1, 0.2, 0}, {0, 0.2, 1});
  EXPECT_EQ(in.intern(a), 0u);
  const std::uint64_t before = budget::count(), elem = budget::elem_count();
  EXPECT_EQ(in.intern(b), 0u);
  EXPECT_GE(budget::count() - before, 1u);
  EXPECT_EQ(budget::count() - before, budget::elem_count() - elem);
}

// Coordinates that a point's line or planes keep constant decide comparisons without the ladder;
// points on a dyadic grid tie on them everywhere. Every pair the interner compares must agree
// with the rationals, and points equal by the rationals must share one id: a coordinate taken
// from the wrong defining point, or from a plane that is not axis-aligned, shows here.
TEST(Interner, CoordinatesKnownExactlyOrderAsTheRationals) {
  const auto lpi = [](Point3 p, Point3 q, Point3 r, Point3 s, Point3 t) { return ImplicitPoint::make_lpi(p, q, r, s, t); };
  const auto tpi = [](std::array<Point3, 9> pl) { return ImplicitPoint::make_tpi(pl); };
  const ImplicitPoint pool[] = {
      ex(0.5, 0.25, 1), ex(-0.0, 0.25, 1), ex(0, 0.25, 1),
      lpi({0.5, 0.25, -1}, {0.5, 0.25, 3}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}),        // vertical line, z = 1: (0.5, 0.25, 1)
      lpi({0.5, 0.25, -1}, {0.5, 0.25, 3}, {0, 0, 0.5}, {1, 0, 1}, {0, 1, 0.75}),   // same line, slanted plane
      lpi({0, 0.25, 1}, {1, 0.25, 1}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}),       // x = 0.5 plane: (0.5, 0.25, 1) again
      lpi({0, 0.25, 1}, {1, 0.3, 1}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}),        // y not kept: (0.5, 0.275, 1)
      lpi({0, 0.25, 1}, {1, 0.2, 1}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}),        // (0.5, 0.225, 1)
      lpi({0.1, 0.1, 0.1}, {0.3, 0.3, 0.3}, {0.2, 0, 0}, {0.2, 1, 0}, {0.2, 0, 1}), // (0.2, 0.2, 0.2), x kept only
      lpi({0.1, 0.1, 0.1}, {0.3, 0.3, 0.3}, {0, 0.2, 0}, {1, 0.2, 0}, {0, 0.2, 1}), // the same point, y kept only
      tpi({Point3{0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}, {0, 0.25, 0}, {1, 0.25, 0}, {0, 0.25, 1}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}),
      tpi({Point3{0, 0, 0}, {1, 0, 0.5}, {0, 1, 0.25}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}, {0, 0.25, 0}, {1, 0.25, 0}, {0, 0.25, 1}}),
      tpi({Point3{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 1}, {0.5, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}}),
  };
  interner::Interner in;
  std::vector<std::uint32_t> ids;
  for (const ImplicitPoint& p : pool) ids.push_back(in.intern(p));
  for (std::size_t i = 0; i < std::size(pool); ++i) {
    for (std::size_t j = 0; j < std::size(pool); ++j) {
      const Sign want = rational::cmp_lex(pool[i], pool[j]);
      EXPECT_EQ(in.cmp(ids[i], ids[j]), want) << i << " " << j;
      EXPECT_EQ(ids[i] == ids[j], want == Sign::Zero) << i << " " << j;
    }
  }
  // The small record per id that the predicates read first says what the point and its lambda say,
  // also for the ids made after a candidate found equal to a stored point was dropped again.
  for (std::uint32_t v = 0; v < in.size(); ++v) {
    EXPECT_EQ(in.is_explicit(v), in.points()[v].is_explicit()) << v;
    EXPECT_EQ(in.has_lambda(v), in.lambdas()[v].has_value()) << v;
  }
}

TEST(NearBand, ScaleAndVertexKeys) {
  const Soup a{{{{-5, 1, 0}, {0, 3, 0}, {1, 0, NAN}}}};
  const Soup b{{{{0, 0, 0}, {0, 0, 2}, {0, 1, 0}}}};
  const auto band = near_band::NearBand::from_operands(a, b);
  EXPECT_EQ(band.e, (std::array<double, 3>{5, 3, 2}));
  // Joined from each operand's own scale, as the drivers pairing one operand with many do.
  const auto only_a = near_band::NearBand::from_operands(a, {}), only_b = near_band::NearBand::from_operands({}, b);
  EXPECT_EQ(near_band::NearBand::joined(only_a, only_b).e, band.e);
  EXPECT_EQ(near_band::NearBand::joined(only_b, only_a).e, band.e);
  EXPECT_EQ(near_band::NearBand::from_operands({}, {}).e, (std::array<double, 3>{0, 0, 0}));
  const Soup zeros{{{{0.0, 0, 0}, {-0.0, 0, 0}, {0.0, 0, 0}}}};
  EXPECT_EQ(near_band::exact_vertex_set(zeros).size(), 2u);
}

TEST(VertexPredicates, ExplicitAndImplicitAgree) {
  interner::Interner in;
  const std::uint32_t a = in.intern(ex(0, 0, 0)), b = in.intern(ex(1, 0, 0)), c = in.intern(ex(0, 1, 0));
  // (0.5, 0.5, 0) as the crossing of a vertical line with the plane z = 0.
  const std::uint32_t m = in.intern(ImplicitPoint::make_lpi({0.5, 0.5, -1}, {0.5, 0.5, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  EXPECT_EQ(retriangulate::orient2d_v(in, a, b, c, 2), Sign::Positive);
  EXPECT_EQ(retriangulate::orient2d_v(in, a, c, b, 2), Sign::Negative);
  EXPECT_EQ(retriangulate::orient2d_v(in, b, c, m, 2), Sign::Zero);  // on the hypotenuse
  EXPECT_EQ(retriangulate::orient2d_v(in, a, b, m, 2), Sign::Positive);
  EXPECT_EQ(retriangulate::cmp_lex_v(in, m, m), Sign::Zero);
  EXPECT_EQ(retriangulate::cmp_lex_v(in, a, m), Sign::Negative);
}

TEST(Coplanar, PointTestsAndLifts) {
  const Triangle3 t{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  const Triangle3 cw{{{0, 0, 0}, {0, 4, 0}, {4, 0, 0}}};
  const double below0 = -std::numeric_limits<double>::denorm_min();
  struct Case {
    Point3 p;
    bool in;
  };
  const Case cases[] = {{{1, 1, 7}, true},  {{2, 2, 0}, true}, {{0, 0, 0}, true},
                        {{4, 0, -3}, true}, {{below0, 1, 0}, false}, {{3, 3, 0}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(coplanar::contains_projected_point(t, c.p), c.in);
    EXPECT_EQ(coplanar::contains_projected_point(cw, c.p), c.in);
    EXPECT_EQ(coplanar::point_in_tri(ImplicitPoint::make_explicit(c.p), t, 2, Sign::Positive), c.in);
  }
  EXPECT_FALSE(coplanar::contains_projected_point({{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, {1, 1, 1}));

  EXPECT_EQ(coplanar::move_one(0.5), -0.5);
  EXPECT_EQ(coplanar::move_one(-0.5), 0.5);
  EXPECT_EQ(coplanar::move_one(0x1p60), std::nextafter(0x1p60, 0.0));
  EXPECT_EQ(coplanar::move_one(-0x1p60), std::nextafter(-0x1p60, 0.0));
  EXPECT_TRUE(std::isnan(coplanar::move_one(NAN)));

  const Triangle3 tilted{{{0, 0, 0}, {4, 0, 1}, {0, 4, 1}}};
  const ImplicitPoint on = coplanar::on_host_plane({0, 0, 0}, tilted, 2);
  EXPECT_TRUE(on.is_explicit());
  const ImplicitPoint lifted = coplanar::on_host_plane({2, 2, 5}, tilted, 2);
  EXPECT_EQ(lifted.kind, ImplicitPoint::Kind::Lpi);
  EXPECT_EQ(exact(lifted), (Point3{2, 2, 1}));

  const Sign s101[3] = {Sign::Zero, Sign::Negative, Sign::Zero};
  const Sign s221[3] = {Sign::Positive, Sign::Positive, Sign::Zero};
  const Sign s220[3] = {Sign::Positive, Sign::Positive, Sign::Negative};
  const Sign s020[3] = {Sign::Negative, Sign::Positive, Sign::Negative};
  EXPECT_EQ(coplanar::on_plane_corners(s101, 0, 2), (std::vector<int>{0, 2}));
  EXPECT_EQ(coplanar::on_plane_corners(s221, 0, 2), (std::vector<int>{2}));
  EXPECT_TRUE(coplanar::on_plane_corners(s220, 0, 2).empty());
  EXPECT_TRUE(coplanar::on_plane_corners(s020, 0, 2).empty());
}

TEST(Coplanar, ClipSupported) {
  const Triangle3 host{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  struct Case {
    Point3 s, t;
    bool clip;
    Point3 a, b;
  };
  const Case cases[] = {
      {{1, 1, 0}, {2, 1, 0}, true, {1, 1, 0}, {2, 1, 0}},     // inside: the corners themselves
      {{1, 1, 0}, {6, 1, 0}, true, {1, 1, 0}, {3, 1, 0}},     // leaves through the hypotenuse
      {{-1, 1, 0}, {6, 1, 0}, true, {3, 1, 0}, {0, 1, 0}},    // through: crossings in host-edge order
      {{-1, 5, 0}, {5, -1, 0}, false, {}, {}},                // runs along the hypotenuse: no proper crossing
      {{-1, 1, 0}, {1, -1, 0}, false, {}, {}},                // grazes the corner (0, 0): no clip
      {{5, 5, 0}, {6, 6, 0}, false, {}, {}},
  };
  for (const Case& c : cases) {
    const auto clip = coplanar::clip_supported(host, 2, Sign::Positive, c.s, c.t);
    ASSERT_EQ(clip.has_value(), c.clip) << c.s[0] << ' ' << c.s[1];
    if (!clip) continue;
    EXPECT_EQ(exact(clip->a), c.a);
    EXPECT_EQ(exact(clip->b), c.b);
    EXPECT_EQ(clip->support[2], (Point3{c.s[0], c.s[1], -1}));
  }
  // A host coplanar only within a band: the crossing lies on the host plane and on the support.
  const Triangle3 tilted{{{0, 0, 0}, {4, 0, 0x1p-20}, {0, 4, 0}}};
  const auto clip = coplanar::clip_supported(tilted, 2, Sign::Positive, {-1, 1, 0}, {6, 1, 0});
  ASSERT_TRUE(clip);
  for (const ImplicitPoint* p : {&clip->a, &clip->b}) {
    const auto r = rational::point_of(*p);
    EXPECT_EQ(rational::orient3d_exact_pt(*r, tilted[0], tilted[1], tilted[2]), Sign::Zero);
    EXPECT_EQ(rational::orient3d_exact_pt(*r, clip->support[0], clip->support[1], clip->support[2]), Sign::Zero);
  }
}

TEST(TriTri, CasesOfMeeting) {
  using Kind = tritri::TriTriResult::Kind;
  const near_band::NearBand unit{{1, 1, 1}};
  struct Case {
    const char* name;
    Triangle3 a, b;
    Kind kind;
    Point3 p, q;
  };
  const Triangle3 base{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  const Case cases[] = {
      {"same plane", base, {{{1, 1, 0}, {5, 1, 0}, {1, 5, 0}}}, Kind::Coplanar, {}, {}},
      {"1e-9 apart", base, {{{1, 1, 1e-9}, {5, 1, 1e-9}, {1, 5, 1e-9}}}, Kind::Coplanar, {}, {}},
      {"shared corner", base, {{{0, 0, 0}, {-1, 0, 1}, {0, -1, 1}}}, Kind::Point, {0, 0, 0}, {0, 0, 0}},
      {"same side", base, {{{0, 0, 1}, {1, 0, 2}, {0, 1, 2}}}, Kind::Disjoint, {}, {}},
      {"chain links", base, {{{1, 1, -1}, {1, 1, 1}, {1, -3, 0.5}}}, Kind::Segment, {1, 0, 0}, {1, 1, 0}},
      {"corner on plane", base, {{{1, 1, 0}, {1, -1, 1}, {1, -1, -1}}}, Kind::Segment, {1, 0, 0}, {1, 1, 0}},
      {"through", base, {{{1, -1, -1}, {1, -1, 1}, {1, 9, 0}}}, Kind::Segment, {1, 0, 0}, {1, 3, 0}},
  };
  for (const Case& c : cases) {
    const auto r = tritri::tri_tri_intersection_scoped(c.a, c.b, unit);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (r.kind != c.kind || (c.kind != Kind::Segment && c.kind != Kind::Point)) continue;
    Point3 p = exact(r.p), q = exact(r.q);
    if (p > q) std::swap(p, q);
    EXPECT_EQ(p, c.p) << c.name;
    EXPECT_EQ(q, c.q) << c.name;
  }
}

// The plane sides of corners far outside the floating-point predicate's window (products that
// underflow or overflow) come from the exact fallback: scaled pairs meet as the unscaled ones do.
TEST(TriTri, PlaneIntervalAtExtremeScales) {
  using Kind = tritri::TriTriResult::Kind;
  const Triangle3 base{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}};
  const Triangle3 others[] = {
      {{{0, 0, 0}, {-1, 0, 1}, {0, -1, 1}}},    // corner shared
      {{{0, 0, 1}, {1, 0, 2}, {0, 1, 2}}},      // one side
      {{{1, 1, -1}, {1, 1, 1}, {1, -3, 0.5}}},  // through, two crossings
      {{{1, 1, 0}, {1, -1, 1}, {1, -1, -1}}},   // a corner on the plane and a crossing
      {{{1, 1, 0}, {3, 1, 0}, {1, 3, 0}}},      // coplanar
  };
  const auto scaled = [](const Triangle3& t, double f) {
    Triangle3 r = t;
    for (Point3& p : r) {
      for (double& x : p) x *= f;
    }
    return r;
  };
  for (const Triangle3& o : others) {
    const auto want = tritri::plane_interval(o, base);
    for (const double f : {0x1p-320, 0x1p+340}) {
      const auto got = tritri::plane_interval(scaled(o, f), scaled(base, f));
      EXPECT_EQ(got.kind, want.kind) << f;
      if (got.kind != want.kind || want.kind == Kind::Disjoint || want.kind == Kind::Coplanar) continue;
      EXPECT_EQ(got.p.kind, want.p.kind) << f;
      EXPECT_EQ(got.q.kind, want.q.kind) << f;
    }
  }
}

TEST(TriTri, ScopeBandNeedsParallelNormals) {
  using Kind = tritri::TriTriResult::Kind;
  const near_band::NearBand wide{{1e6, 1e6, 1e6}};
  const Triangle3 a{{{0, 0, 0}, {0.01, 0, 0}, {0, 0.01, 0}}};
  const Triangle3 parallel{{{0, 0, 0.01}, {0.01, 0, 0.01}, {0, 0.01, 0.01}}};
  const Triangle3 tilted{{{0, 0, 0.01}, {0.01, 0, 0.0101}, {0, 0.01, 0.01}}};
  EXPECT_EQ(tritri::tri_tri_intersection_scoped(a, parallel, near_band::NearBand{{1, 1, 1}}).kind, Kind::Disjoint);
  EXPECT_EQ(tritri::tri_tri_intersection_scoped(a, parallel, wide).kind, Kind::Coplanar);
  EXPECT_EQ(tritri::tri_tri_intersection_scoped(a, tilted, wide).kind, Kind::Disjoint);
  // With the budget tripped the certificate is refused and the pair is handled as crossing.
  std::thread([&] {
    budget::begin();
    budget::count() = budget::op_cap();
    EXPECT_FALSE(tritri::charge_parallel_certificate());
    EXPECT_EQ(tritri::tri_tri_intersection_scoped(a, parallel, wide).kind, Kind::Disjoint);
  }).join();
  EXPECT_FALSE(tritri::near_coplanar({{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, a, wide));
}

}  // namespace
}  // namespace korvo::geometry::kernel
