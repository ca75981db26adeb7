// The triangulation structure, its in-circle ladder, the encroachment grid and the three
// constrained entry points, on small inline fixtures.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <variant>

#include "cdt/cdt.hpp"
#include "cdt/edge_set.hpp"
#include "cdt/enc_grid.hpp"
#include "cdt/incircle.hpp"
#include "korvo/geometry/cdt.hpp"

namespace {

using namespace korvo::geometry::cdt;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

int exact_incircle(const Point& a, const Point& b, const Point& c, const Point& d) {
  const mpq_class adx = mpq_class(a.x) - d.x, bdx = mpq_class(b.x) - d.x, cdx = mpq_class(c.x) - d.x;
  const mpq_class ady = mpq_class(a.y) - d.y, bdy = mpq_class(b.y) - d.y, cdy = mpq_class(c.y) - d.y;
  const mpq_class al = adx * adx + ady * ady, bl = bdx * bdx + bdy * bdy, cl = cdx * cdx + cdy * cdy;
  return sgn(al * (bdx * cdy - cdx * bdy) + bl * (cdx * ady - adx * cdy) + cl * (adx * bdy - bdx * ady));
}

int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

std::set<Edge> edges_of(const Triangulation& t) {
  std::set<Edge> out;
  for (std::size_t i = 0; i + 2 < t.indices.size(); i += 3) {
    for (int k = 0; k < 3; ++k) out.insert(sorted_edge(t.indices[i + k], t.indices[i + (k + 1) % 3]));
  }
  return out;
}

double area_of(const Triangulation& t) {
  double sum = 0.0;
  for (std::size_t i = 0; i + 2 < t.indices.size(); i += 3) {
    const Point& a = t.points[t.indices[i]];
    const Point& b = t.points[t.indices[i + 1]];
    const Point& c = t.points[t.indices[i + 2]];
    sum += ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2.0;
  }
  return sum;
}

const Ring kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// ---- In-circle ladder and point predicates ----

TEST(CdtIncircle, DecidesExactCases) {
  struct Case {
    const char* name;
    Point a, b, c, d;
    int expected;
  };
  const Case cases[] = {
      {"cocircular integers", {0, 0}, {2, 0}, {2, 2}, {0, 2}, 0},
      {"d equal to a", {0, 0}, {2, 0}, {2, 2}, {0, 0}, 0},
      {"d equal to c", {0, 0}, {2, 0}, {2, 2}, {2, 2}, 0},
      {"inside ccw", {0, 0}, {2, 0}, {0, 2}, {0.5, 0.5}, 1},
      {"inside cw flips", {0, 0}, {0, 2}, {2, 0}, {0.5, 0.5}, -1},
      {"far outside tiny", {0, 0}, {1e-9, 0}, {0, 1e-9}, {1e3, 1e3}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_of(incircle(c.a, c.b, c.c, c.d)), c.expected) << c.name;
  }
}

TEST(CdtIncircle, AgreesWithExactArithmeticNearDegeneracy) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> coord(-(1 << 20), 1 << 20);
  std::uniform_int_distribution<int> nudge(-3, 3);
  for (int i = 0; i < 4000; ++i) {
    // Points on a circle of integer radius, one nudged by a few ulps: the filter cannot decide.
    const double r = 1000.0 + coord(rng) % 1000;
    const double cx = coord(rng), cy = coord(rng);
    Point p[4];
    for (Point& q : p) {
      const double angle = std::uniform_real_distribution<double>(0, 6.283185307179586)(rng);
      q = {cx + r * std::cos(angle), cy + r * std::sin(angle)};
    }
    int steps = nudge(rng);
    while (steps > 0) {
      p[3].x = std::nextafter(p[3].x, kInf);
      --steps;
    }
    while (steps < 0) {
      p[3].x = std::nextafter(p[3].x, -kInf);
      ++steps;
    }
    ASSERT_EQ(sign_of(incircle(p[0], p[1], p[2], p[3])), exact_incircle(p[0], p[1], p[2], p[3])) << i;
  }
}

TEST(CdtIncircle, StageBDecidesExactDifferences) {
  // Integer coordinates below 2^26 make every difference exact: stage B is certain and right.
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> coord(-(1 << 25), 1 << 25);
  for (int i = 0; i < 2000; ++i) {
    const Point a{double(coord(rng)), double(coord(rng))}, b{double(coord(rng)), double(coord(rng))};
    const Point c{double(coord(rng)), double(coord(rng))};
    const Point d{(a.x + b.x) / 2, (a.y + b.y) / 2};  // halves stay exact
    const auto decided = stage_b(a, b, c, d, 0.0);
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(sign_of(*decided), exact_incircle(a, b, c, d));
  }
}

TEST(CdtIncircle, SmallGridPointsAgreeWithExactArithmetic) {
  // Points with few significant bits: corners of rectangles (exactly cocircular, where the filter
  // never decides), the same nudged by one unit of their grid, and spans of differences on both
  // sides of what 128-bit integers hold.
  struct Case {
    const char* name;
    Point a, b, c, d;
    int expected;
  };
  const double u = 0x1p-20;
  const Case cases[] = {
      {"window corners", {0.125, 0.75}, {0.375, 0.75}, {0.375, 1.75}, {0.125, 1.75}, 0},
      {"window corner nudged in", {0.125, 0.75}, {0.375, 0.75}, {0.375, 1.75}, {0.125 + u, 1.75}, 1},
      {"window corner nudged out", {0.125, 0.75}, {0.375, 0.75}, {0.375, 1.75}, {0.125 - u, 1.75}, -1},
      {"clockwise corners nudged in", {0.125, 0.75}, {0.375, 1.75}, {0.375, 0.75}, {0.125 + u, 1.75}, -1},
      {"span of 29 bits", {0, 0}, {0x1p29 - 1, 0}, {0x1p29 - 1, 1}, {0, 1}, 0},
      {"span of 29 bits nudged", {0, 0}, {0x1p29 - 1, 0}, {0x1p29 - 1, 1}, {1, 1}, 1},
      {"span of 30 bits", {0, 0}, {0x1p30 - 1, 0}, {0x1p30 - 1, 1}, {1, 1}, 1},
      {"span of 40 bits", {0, 0}, {0x1p40 - 1, 0}, {0x1p40 - 1, 1}, {0, 1}, 0},
      {"far from the origin", {4096.125, -4096.5}, {4096.375, -4096.5}, {4096.375, -4095.5}, {4096.125, -4095.5}, 0},
      {"tiny", {0x1p-1000, 0}, {0x1p-999, 0}, {0x1p-999, 0x1p-1000}, {0x1p-1000 + 0x1p-1010, 0x1p-1000}, 1},
      {"all one point", {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(exact_incircle(c.a, c.b, c.c, c.d), c.expected) << c.name;
    EXPECT_EQ(sign_of(incircle(c.a, c.b, c.c, c.d)), c.expected) << c.name;
  }
  // Random points of coarse and fine dyadic grids, many of them cocircular by construction
  // (reflections of one point across the axes through a grid centre).
  std::mt19937_64 rng(23);
  for (int i = 0; i < 20000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 34);
    const double unit = std::ldexp(1.0, static_cast<int>(rng() % 61) - 30);
    std::uniform_int_distribution<std::int64_t> coord(-(std::int64_t{1} << (bits - 1)), std::int64_t{1} << (bits - 1));
    const auto at = [&](std::int64_t x, std::int64_t y) { return Point{double(x) * unit, double(y) * unit}; };
    const std::int64_t cx = coord(rng), cy = coord(rng), dx = coord(rng) / 2, dy = coord(rng) / 2;
    Point p[4] = {at(cx + dx, cy + dy), at(cx - dx, cy + dy), at(cx - dx, cy - dy), at(cx + dx, cy - dy)};
    if (rng() % 2 == 0) p[rng() % 4] = at(coord(rng), coord(rng));
    if (rng() % 3 == 0) p[3].x += unit * static_cast<double>(static_cast<int>(rng() % 3) - 1);
    ASSERT_EQ(sign_of(incircle(p[0], p[1], p[2], p[3])), exact_incircle(p[0], p[1], p[2], p[3])) << i;
  }
}

TEST(CdtIncircle, ModelCoordinatesAgreeWithExactArithmetic) {
  // Decimal model coordinates carry about 50 significant bits: the corners of a wall face (exactly
  // cocircular), two points of one row with the lower corners of the build's super-triangle
  // (symmetric about their middle, so cocircular too, with inexact differences), and spans of
  // coordinates and differences on both sides of what 256-bit integers hold.
  struct Case {
    const char* name;
    Point a, b, c, d;
    int expected;
  };
  // A row symmetric about 12.5, and corners 32 spans out on both sides of it (all of one binade,
  // so the rounding keeps the symmetry).
  const double left = 12.5 - 2.137, right = 12.5 + 2.137, reach = 32.0 * 5.19;
  const Point s0{12.5 - reach, 3.21 - reach}, s1{12.5 + reach, 3.21 - reach};
  const Case cases[] = {
      {"wall face corners", {10.137, 3.21}, {15.3271, 3.21}, {15.3271, 6.0113}, {10.137, 6.0113}, 0},
      {"wall face corner nudged in", {10.137, 3.21}, {15.3271, 3.21}, {15.3271, 6.0113}, {std::nextafter(10.137, kInf), 6.0113}, 1},
      {"super-triangle corners and a row", s0, s1, {right, 3.21}, {left, 3.21}, 0},
      {"super-triangle corners and a row nudged", s0, s1, {right, 3.21}, {std::nextafter(left, kInf), 3.21}, 1},
      {"differences of 61 bits", {0, 0}, {0x1p61, 0}, {0x1p61, 1}, {0, 1}, 0},
      {"differences of 61 bits nudged", {0, 0}, {0x1p61, 0}, {0x1p61, 1}, {1, 1}, 1},
      {"differences of 62 bits", {0, 0}, {0x1p62, 0}, {0x1p62, 1}, {0, 1}, 0},
      {"coordinates of 60 bits", {-0x1p59, -0x1p59}, {0x1p59, -0x1p59}, {1.5, 0.5}, {-1.5, 0.5}, 0},
      {"coordinates of 60 bits nudged", {-0x1p59, -0x1p59}, {0x1p59, -0x1p59}, {1.5, 0.5}, {-1.5, 0.25}, 1},
      {"coordinates of 61 bits", {-0x1p60, -0x1p60}, {0x1p60, -0x1p60}, {1.5, 0.5}, {-1.5, 0.5}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(exact_incircle(c.a, c.b, c.c, c.d), c.expected) << c.name;
    EXPECT_EQ(sign_of(incircle(c.a, c.b, c.c, c.d)), c.expected) << c.name;
  }
  // Rectangles of decimal corners at every scale, mirrored through their centre's column and row so
  // that many are cocircular; some corners nudged by an ulp or replaced by a super-triangle corner.
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int i = 0; i < 20000; ++i) {
    const double scale = std::ldexp(1.0, static_cast<int>(rng() % 40) - 10);
    const double x0 = std::round(unit(rng) * 1e4) / 1e3 * scale, y0 = std::round(unit(rng) * 1e4) / 1e3 * scale;
    const double x1 = std::round(unit(rng) * 1e4) / 1e3 * scale, y1 = std::round(unit(rng) * 1e4) / 1e3 * scale;
    Point p[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    const double mx = (x0 + x1) / 2.0, span = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
    if (rng() % 3 == 0) {
      p[0] = {mx - 32.0 * span, y0 - 32.0 * span};
      p[1] = {mx + 32.0 * span, y0 - 32.0 * span};
    }
    if (rng() % 2 == 0) {
      Point& q = p[rng() % 4];
      q.x = std::nextafter(q.x, rng() % 2 == 0 ? kInf : -kInf);
    }
    ASSERT_EQ(sign_of(incircle(p[0], p[1], p[2], p[3])), exact_incircle(p[0], p[1], p[2], p[3])) << i;
  }
}

TEST(CdtPredicates, StrictlyBetween) {
  struct Case {
    Point a, b, p;
    bool expected;
  };
  const Case cases[] = {
      {{0, 0}, {2, 0}, {1, 0}, true},   {{2, 0}, {0, 0}, {1, 0}, true},   {{0, 0}, {2, 0}, {0, 0}, false},
      {{0, 0}, {2, 0}, {2, 0}, false},  {{1, 1}, {1, 1}, {1, 1}, false},  {{0, 0}, {0, 4}, {0, 2}, true},
      {{0, 4}, {0, 0}, {0, 5}, false},  {{0, 0}, {2, 0}, {kNaN, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(strictly_between(c.a, c.b, c.p), c.expected);
}

// ---- Edge set ----

// Random insertions and erasures against std::set, from small vertex ranges so that the keys crowd
// a small table: erasing must shift the entries behind a hole back, also across the table's end,
// or a later query misses an edge that is there (or finds one erased).
TEST(CdtEdgeSet, AgreesWithAnOrderedSetUnderInsertionAndErasure) {
  struct Case {
    std::uint64_t vertices;
    int steps;
    std::size_t reserved;
  };
  const Case cases[] = {{4, 2000, 0}, {12, 20000, 0}, {40, 20000, 8}, {300, 20000, 4096}};
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    EdgeSet set;
    set.reserve(c.reserved);
    std::set<Edge> oracle;
    for (int i = 0; i < c.steps; ++i) {
      const Edge e = sorted_edge(rng() % c.vertices, rng() % c.vertices);
      if (rng() % 5 < 3) {
        ASSERT_EQ(set.insert(e), oracle.insert(e).second) << c.vertices << " step " << i;
      } else {
        ASSERT_EQ(set.erase(e), oracle.erase(e) == 1) << c.vertices << " step " << i;
      }
      ASSERT_EQ(set.size(), oracle.size());
      if (i % 64 == 0) {
        for (std::uint64_t a = 0; a < std::min<std::uint64_t>(c.vertices, 24); ++a) {
          for (std::uint64_t b = a; b < std::min<std::uint64_t>(c.vertices, 24); ++b) {
            ASSERT_EQ(set.contains({a, b}), oracle.contains({a, b})) << c.vertices << " step " << i;
          }
        }
      }
    }
    for (const Edge& e : oracle) EXPECT_TRUE(set.contains(e));
  }
}

// ---- Encroachment grid ----

EncGrid grid_for(const std::vector<Point>& points, const std::set<Edge>& segments) {
  EncGrid grid;
  grid.build(segments, points);
  return grid;
}

TEST(CdtEncGrid, SingleSegmentOneCell) {
  const EncGrid g = grid_for({{0, 0}, {2, 0}}, {{0, 1}});
  EXPECT_EQ(g.nx, 1u);
  EXPECT_EQ(g.cell_start, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(g.cell_items, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(g.big.empty());
  EXPECT_TRUE(g.encroached({1, 0}));         // midpoint
  EXPECT_TRUE(g.encroached({1, 0.5}));
  EXPECT_FALSE(g.encroached({1, 1}));        // exactly on the diametral circle
  EXPECT_FALSE(g.encroached({1, 1.0000001}));
}

TEST(CdtEncGrid, ZeroLengthSegmentsMakeNoCells) {
  const EncGrid g = grid_for({{3, 3}, {3, 3}, {3, 3}}, {{0, 1}, {1, 2}});
  EXPECT_EQ(g.nx, 0u);
  EXPECT_EQ(g.mids.size(), 2u);
  EXPECT_EQ(g.radius_sq.size(), 2u);
}

TEST(CdtEncGrid, LongSegmentsGoToBigAndAreTestedOutsideTheBox) {
  // Many short segments along a line and one long one crossing everything.
  std::vector<Point> pts;
  std::set<Edge> segs;
  for (int i = 0; i < 40; ++i) {
    pts.push_back({double(i), 0});
    pts.push_back({double(i) + 0.5, 0});
    segs.insert({2u * i, 2u * i + 1});
  }
  pts.push_back({0, -20});
  pts.push_back({40, 20});
  segs.insert({80, 81});
  const EncGrid g = grid_for(pts, segs);
  EXPECT_EQ(g.nx, 7u);  // ceil(sqrt(41))
  ASSERT_EQ(g.big.size(), 1u);
  EXPECT_EQ(g.big[0], 40u);  // (80, 81) sorts last
  EXPECT_TRUE(g.encroached({20, 0}));
  EXPECT_TRUE(g.encroached({0.25, 0.1}));
  EXPECT_FALSE(g.encroached({1000, 1000}));
}

TEST(CdtEncGrid, GridSizeIsCapped) {
  std::vector<Point> pts;
  std::set<Edge> segs;
  for (int i = 0; i < 5000; ++i) {
    pts.push_back({double(i % 100), double(i / 100)});
    pts.push_back({double(i % 100) + 0.1, double(i / 100)});
    segs.insert({2u * i, 2u * i + 1});
  }
  const EncGrid g = grid_for(pts, segs);
  EXPECT_EQ(g.nx, 64u);
  EXPECT_EQ(g.cell_start.size(), 64u * 64u + 1u);
  // Every circle is found from its own midpoint.
  for (std::size_t i = 0; i < g.mids.size(); ++i) ASSERT_TRUE(g.encroached(g.mids[i])) << i;
}

// ---- Build ----

Progress counting(std::uint64_t* counter) {
  return Progress{counter, [](void* ctx, std::uint64_t ticks) -> std::uint8_t {
                    *static_cast<std::uint64_t*>(ctx) += ticks;
                    return kContinue;
                  }};
}

TEST(CdtBuild, RejectsUnusableInput) {
  struct Case {
    const char* name;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"two points", {{0, 0}, {1, 0}}},
      {"all equal", {{1, 1}, {1, 1}, {1, 1}}},
      {"infinity", {{0, 0}, {1, 0}, {kInf, 1}}},
      {"nan", {{0, 0}, {kNaN, 0}, {1, 1}}},
      {"super triangle overflows", {{-1e307, 0}, {1e307, 0}, {0, 1e307}}},
  };
  for (const Case& c : cases) {
    const BuildOutcome out = build_from_with_progress_mode(c.points, {}, 0, never_stop());
    EXPECT_TRUE(std::holds_alternative<BuildRejected>(out)) << c.name;
  }
}

TEST(CdtBuild, ThreePointsOneTriangle) {
  const auto t = triangulate_pslg(std::vector<Point>{{0, 0}, {1, 0}, {0, 1}}, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->indices, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(CdtBuild, CollinearPointsBuildButEmitNothing) {
  const std::vector<Point> pts{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  BuildOutcome out = build_from_with_progress_mode(pts, {}, 0, never_stop());
  ASSERT_TRUE(std::holds_alternative<Cdt>(out));
  const Cdt& cdt = std::get<Cdt>(out);
  for (std::uint64_t t = 0; t < cdt.tris.size(); ++t) {
    if (cdt.tris[t].alive) {
      EXPECT_TRUE(cdt.touches_super(t));
    }
  }
  EXPECT_FALSE(triangulate_pslg(pts, {}));
}

TEST(CdtBuild, RepeatedPointStaysUnreferenced) {
  const std::vector<Point> pts{{0, 0}, {1, 0}, {1, 1}, {1, 0}, {0, 1}};
  const auto t = triangulate_pslg(pts, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->points.size(), 5u);
  EXPECT_EQ(std::count(t->indices.begin(), t->indices.end(), 3u), 0);
  EXPECT_EQ(t->indices.size(), 6u);
}

// A copy of the point just inserted is met on a vertex of the walk's first triangle. It costs its
// bounding-box tick, the tick before it, one walk step, the ticks of a scan of every triangle (the
// copy's triangle is picked among those around the vertex as that scan picks) and one cavity visit,
// so step budgets stop where a scan would make them stop; the triangulation is unchanged.
TEST(CdtBuild, RepeatedPointIsChargedAsAScanOfAllTriangles) {
  const std::vector<std::vector<Point>> cases{
      {{0, 0}, {1, 0}, {0, 1}},
      {{0, 0}, {5, 0}, {5, 5}, {0, 5}, {1, 2}, {3, 1}, {4, 4}, {2, 3}},
      {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}},
      {{0, 0}, {4, 0}, {4, 1}, {0, 1}, {1, 0}, {2, 0}, {3, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    std::vector<Point> copied = cases[i];
    copied.push_back(copied.back());
    std::uint64_t once = 0, twice = 0;
    BuildOutcome a = build_from_with_progress_mode(cases[i], {}, 0, counting(&once));
    BuildOutcome b = build_from_with_progress_mode(copied, {}, 0, counting(&twice));
    ASSERT_TRUE(std::holds_alternative<Cdt>(a));
    ASSERT_TRUE(std::holds_alternative<Cdt>(b));
    const Cdt& ca = std::get<Cdt>(a);
    const Cdt& cb = std::get<Cdt>(b);
    EXPECT_EQ(twice - once, ca.tris.size() + 4);
    ASSERT_EQ(ca.tris.size(), cb.tris.size());
    for (std::size_t t = 0; t < ca.tris.size(); ++t) {
      // The super-triangle vertices sit one index later in the copy's build.
      std::array<std::uint64_t, 3> shifted = ca.tris[t].vertices;
      for (std::uint64_t& v : shifted) v += v >= ca.super_base ? 1 : 0;
      ASSERT_EQ(shifted, cb.tris[t].vertices) << t;
    }
  }
}

TEST(CdtBuild, SegmentsAreNormalised) {
  BuildOutcome out = build_from_with_progress_mode({{0, 0}, {1, 0}, {1, 1}, {0, 1}},
                                                   std::vector<Segment>{{0, 2}, {2, 0}, {1, 1}, {0, 9}}, 0,
                                                   never_stop());
  ASSERT_TRUE(std::holds_alternative<Cdt>(out));
  const Cdt& cdt = std::get<Cdt>(out);
  EXPECT_EQ(cdt.constraints, (std::set<Edge>{{0, 2}}));
  EXPECT_EQ(cdt.constraint_lookup.size(), 1u);
}

TEST(CdtBuild, PointOnConstrainedEdgeSplitsIt) {
  // The constraint (0, 1) becomes an edge before point 3 arrives on it; (0, 3) and (1, 3) replace it.
  const std::vector<Point> pts{{0, 0}, {4, 0}, {2, 3}, {2, 0}};
  BuildOutcome out = build_from_with_progress_mode(pts, std::vector<Segment>{{0, 1}}, 0, never_stop());
  ASSERT_TRUE(std::holds_alternative<Cdt>(out));
  const Cdt& cdt = std::get<Cdt>(out);
  EXPECT_EQ(cdt.constraints, (std::set<Edge>{{0, 3}, {1, 3}}));
  EXPECT_TRUE(cdt.constraint_lookup.contains({0, 3}));
  EXPECT_FALSE(cdt.constraint_lookup.contains({0, 1}));
  const auto t = triangulate_pslg(pts, std::vector<Segment>{{0, 1}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->indices.size(), 6u);
}

TEST(CdtBuild, PointOnUnconstrainedEdgeIsInserted) {
  const std::vector<Point> pts{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}};
  const auto t = triangulate_pslg(pts, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->indices.size(), 12u);
  EXPECT_DOUBLE_EQ(area_of(*t), 4.0);
}

TEST(CdtBuild, CocircularPointsDoNotFlip) {
  const auto t = triangulate_pslg(std::vector<Point>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->indices.size(), 6u);
  EXPECT_DOUBLE_EQ(area_of(*t), 4.0);
}

TEST(CdtBuild, TicksDecideBetweenStopAndResult) {
  const std::vector<Point> pts{{0, 0}, {5, 0}, {5, 5}, {0, 5}, {1, 2}, {3, 1}, {4, 4}, {2, 3}};
  const std::vector<Segment> segs{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 6}};
  std::uint64_t total = 0;
  ASSERT_TRUE(std::holds_alternative<Cdt>(build_from_with_progress_mode(pts, segs, 0, counting(&total))));
  ASSERT_GT(total, 0u);

  struct Budget {
    std::uint64_t limit, count;
  };
  const auto run = [&](std::uint64_t limit) {
    Budget b{limit, 0};
    return build_from_with_progress_mode(pts, segs, 0,
                                         Progress{&b, [](void* ctx, std::uint64_t ticks) -> std::uint8_t {
                                                    auto* bb = static_cast<Budget*>(ctx);
                                                    bb->count += ticks;
                                                    return bb->count > bb->limit ? kStepBudgetExceeded : kContinue;
                                                  }});
  };
  EXPECT_TRUE(std::holds_alternative<Cdt>(run(total)));
  const BuildOutcome stopped = run(total - 1);
  ASSERT_TRUE(std::holds_alternative<BuildStopped>(stopped));
  EXPECT_EQ(std::get<BuildStopped>(stopped).code, kStepBudgetExceeded);
}

// A noisy ring needs about two recovery flips a point. Charged as scans from triangle 0 each flip
// costs a share of all the triangles, and the count grows with the square of the ring (390 steps a
// point at 16,000 points; the refined build's limit of 2,048 a point refused the ring at about
// 70,000). Charged by the triangles recovery visits, as the refined build counts, it stays near 90
// a point, never above the scan's count, and the triangulation is the same.
TEST(CdtBuild, VisitChargedStepsGrowInProportionToANoisyRing) {
  for (const std::size_t n : {4000, 16000}) {
    SCOPED_TRACE(::testing::Message() << n << " points");
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> r(0.95, 1.05);
    Ring ring;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 6.283185307179586 * double(i) / double(n);
      const double rad = 1000.0 * r(rng);
      ring.push_back({rad * std::cos(a), rad * std::sin(a)});
    }
    const Pslg graph = rings_to_pslg(std::vector<Ring>{ring});
    std::uint64_t scanned = 0, visited = 0;
    Progress by_visit = counting(&visited);
    by_visit.charge_visited = true;
    BuildOutcome a = build_from_with_progress_mode(graph.points, graph.segments, 0, counting(&scanned));
    BuildOutcome b = build_from_with_progress_mode(graph.points, graph.segments, 0, by_visit);
    ASSERT_TRUE(std::holds_alternative<Cdt>(a));
    ASSERT_TRUE(std::holds_alternative<Cdt>(b));
    EXPECT_LT(visited, 128 * n);
    EXPECT_LE(visited, scanned);
    const Cdt& ca = std::get<Cdt>(a);
    const Cdt& cb = std::get<Cdt>(b);
    ASSERT_EQ(ca.tris.size(), cb.tris.size());
    for (std::size_t t = 0; t < ca.tris.size(); ++t) ASSERT_EQ(ca.tris[t].vertices, cb.tris[t].vertices) << t;
  }
}

TEST(CdtBuild, TrianglesAreCounterClockwiseAndLinked) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<Point> pts(300);
  for (Point& p : pts) p = {u(rng), u(rng)};
  BuildOutcome out = build_from_with_progress_mode(pts, {}, 0, never_stop());
  ASSERT_TRUE(std::holds_alternative<Cdt>(out));
  const Cdt& cdt = std::get<Cdt>(out);
  for (std::uint64_t t = 0; t < cdt.tris.size(); ++t) {
    const Tri& tri = cdt.tris[t];
    if (!tri.alive) continue;
    EXPECT_GE(cdt.orient(tri.vertices[0], tri.vertices[1], tri.vertices[2]), 0.0);
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t nb = tri.neighbours[k];
      if (nb == kNone) continue;
      ASSERT_TRUE(cdt.tris[nb].alive);
      const int back = cdt.slot_of_edge(nb, tri.vertices[k], tri.vertices[(k + 1) % 3]);
      ASSERT_GE(back, 0);
      EXPECT_EQ(cdt.tris[nb].neighbours[back], t);
    }
  }
}

// ---- Constraint recovery, classification and output ----

TEST(CdtEntry, UnitSquare) {
  const auto c = triangulate_constrained(kSquare, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->points, kSquare);
  EXPECT_EQ(c->indices.size(), 6u);
  EXPECT_DOUBLE_EQ(area_of(*c), 1.0);
  const Pslg g = rings_to_pslg(std::vector<Ring>{kSquare});
  EXPECT_EQ(g.segments, (std::vector<Segment>{{0, 1}, {1, 2}, {2, 3}, {0, 3}}));
  const auto p = triangulate_pslg(g.points, g.segments);
  ASSERT_TRUE(p);
  EXPECT_EQ(edges_of(*p), edges_of(*c));
}

TEST(CdtEntry, SquareWithHoleCoversTheFrameOnly) {
  const Ring hole{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
  for (const auto& fn : {&triangulate_constrained, &triangulate_refined}) {
    const auto t = fn(kSquare, std::vector<Ring>{hole, Ring{{5, 5}, {6, 6}}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->points[4], hole[0]);
    EXPECT_DOUBLE_EQ(area_of(*t), 0.75);
    const auto e = edges_of(*t);
    for (std::uint64_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(e.contains(sorted_edge(i, (i + 1) % 4)));
      EXPECT_TRUE(e.contains(sorted_edge(4 + i, 4 + (i + 1) % 4)));
    }
  }
}

TEST(CdtEntry, AbsentResults) {
  struct Case {
    const char* name;
    Ring outer;
    std::vector<Ring> holes;
  };
  const Case cases[] = {
      {"two-point outer ring", {{0, 0}, {1, 0}}, {}},
      {"closing point repeated", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {}},
      {"repeated ring point", {{0, 0}, {1, 0}, {1, 1}, {1, 0}, {0, 1}}, {}},
      {"collinear ring", {{0, 0}, {1, 0}, {2, 0}}, {}},
      {"crossing rings", {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{{1, 1}, {3, 1}, {3, 1.5}, {1, 1.5}}}},
      {"vertex inside a later ring's segment",
       {{0, 0}, {2, 0}, {2, 2}, {1, 1}, {0, 2}},
       {{{0.5, 1}, {1.5, 1}, {1, 0.3}}}},
      {"non-finite", {{0, 0}, {1, 0}, {kNaN, 1}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(triangulate_constrained(c.outer, c.holes)) << c.name;
    EXPECT_FALSE(triangulate_refined(c.outer, c.holes)) << c.name;
  }
  EXPECT_FALSE(triangulate_pslg(std::vector<Point>{{0, 0}, {2, 2}, {2, 0}, {0, 2}},
                                std::vector<Segment>{{0, 1}, {2, 3}}));
}

TEST(CdtEntry, HoleOutsideTheOuterRingIsEmitted) {
  const Ring far{{5, 0}, {6, 0}, {6, 1}, {5, 1}};
  const auto t = triangulate_constrained(kSquare, std::vector<Ring>{far});
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(area_of(*t), 2.0);
}

TEST(CdtEntry, RingTouchingTheHullLeavesOutsidePartsOut) {
  // An L-shape: the notch lies inside the hull but outside the ring.
  const Ring ell{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  const auto t = triangulate_constrained(ell, {});
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(area_of(*t), 3.0);
  const auto hull = triangulate_pslg(ell, {});
  ASSERT_TRUE(hull);
  EXPECT_DOUBLE_EQ(area_of(*hull), 3.5);
}

TEST(CdtEntry, LongThinConstraintIsRecoveredByFlips) {
  // Points scattered around a long diagonal constraint.
  std::vector<Point> pts{{0, 0}, {100, 1}};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 100), v(-3, 4);
  for (int i = 0; i < 200; ++i) pts.push_back({u(rng), v(rng)});
  const auto t = triangulate_pslg(pts, std::vector<Segment>{{0, 1}});
  ASSERT_TRUE(t);
  EXPECT_TRUE(edges_of(*t).contains({0, 1}));
}

TEST(CdtEntry, RefinedEquilateralTriangleEqualsConstrained) {
  const Ring tri{{0, 0}, {2, 0}, {1, std::sqrt(3.0)}};
  const auto r = triangulate_refined(tri, {});
  const auto c = triangulate_constrained(tri, {});
  ASSERT_TRUE(r && c);
  EXPECT_EQ(r->points, c->points);
  EXPECT_EQ(r->indices, c->indices);
}

TEST(CdtEntry, RefinedAddsSteinerPointsInsideOnly) {
  // A fine circle: the triangulation of its ring is all slivers whose circumcentres lie far
  // from the short boundary segments.
  Ring poly;
  for (int i = 0; i < 48; ++i) poly.push_back({10 * std::cos(i * 0.1308996938995747), 10 * std::sin(i * 0.1308996938995747)});
  const auto r = triangulate_refined(poly, {});
  const auto c = triangulate_constrained(poly, {});
  ASSERT_TRUE(r && c);
  EXPECT_GT(r->points.size(), poly.size());
  EXPECT_NEAR(area_of(*r), area_of(*c), 1e-9);
  const auto e = edges_of(*r);
  for (std::uint64_t i = 0; i < poly.size(); ++i) EXPECT_TRUE(e.contains(sorted_edge(i, (i + 1) % poly.size())));
}

TEST(CdtEntry, RefinedThinRectangleKeepsItsBoundary) {
  const Ring rect{{0, 0}, {20, 0}, {20, 1}, {0, 1}};
  const auto r = triangulate_refined(rect, {});
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(area_of(*r), 20.0);
  // Circumcentres of the two halves encroach the long sides: nothing is added.
  EXPECT_EQ(r->points.size(), 4u);
}

TEST(CdtEntry, PslgWithoutSegmentsIsTheDelaunayHull) {
  const std::vector<Point> pts{{0, 0}, {4, 0}, {4, 3}, {0, 3}, {2, 1}, {1, 2}};
  const auto t = triangulate_pslg(pts, {});
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(area_of(*t), 12.0);
  EXPECT_EQ(t->points, pts);
}

}  // namespace
