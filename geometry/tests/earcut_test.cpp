// Ear clipping with hole bridging and its guards (repeated points, hole sorting, duplicate and
// overlapping holes, the work budget).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>
#include <set>

#include "korvo/geometry/safe_earcut.hpp"
#include "triangulation/earcut.hpp"
#include "triangulation/hole_overlap.hpp"
#include "triangulation/ring_geom.hpp"

namespace {

using namespace korvo::geometry::triangulation;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kOverlap = "profile holes overlap; refusing the cap (D3)";

double signed_area(std::span<const double> xy, std::size_t a, std::size_t b, std::size_t c) {
  return ((xy[2 * b] - xy[2 * a]) * (xy[2 * c + 1] - xy[2 * a + 1]) -
          (xy[2 * b + 1] - xy[2 * a + 1]) * (xy[2 * c] - xy[2 * a])) /
         2.0;
}

// Total signed area of the triangles; every triangle must be counter-clockwise.
double checked_area(std::span<const double> xy, const std::vector<std::size_t>& tris) {
  EXPECT_EQ(tris.size() % 3, 0u);
  double sum = 0.0;
  for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
    for (int k = 0; k < 3; ++k) EXPECT_LT(tris[t + k], xy.size() / 2);
    const double a = signed_area(xy, tris[t], tris[t + 1], tris[t + 2]);
    EXPECT_GE(a, 0.0) << "triangle " << t / 3;
    sum += a;
  }
  return sum;
}

std::vector<double> flat(std::initializer_list<std::vector<RingPoint>> rings, std::vector<std::size_t>* starts) {
  std::vector<double> out;
  bool first = true;
  for (const auto& ring : rings) {
    if (!first && starts) starts->push_back(out.size() / 2);
    first = false;
    for (const RingPoint& p : ring) {
      out.push_back(p.x);
      out.push_back(p.y);
    }
  }
  return out;
}

const std::vector<RingPoint> kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const std::vector<RingPoint> kSquareCw{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
const std::vector<RingPoint> kHole{{2, 2}, {4, 2}, {4, 4}, {2, 4}};

// ---- The triangulator ----

TEST(Earcut, SquareEitherDirection) {
  for (const auto* ring : {&kSquare, &kSquareCw}) {
    const std::vector<double> xy = flat({*ring}, nullptr);
    const auto tris = earcut(xy, {});
    ASSERT_TRUE(tris);
    EXPECT_EQ(tris->size(), 6u);
    EXPECT_DOUBLE_EQ(checked_area(xy, *tris), 100.0);
  }
}

TEST(Earcut, DegenerateInputs) {
  EXPECT_EQ(earcut(std::vector<double>{}, {}), std::vector<std::size_t>{});
  EXPECT_EQ(earcut(std::vector<double>{0, 0, 1, 1}, {}), std::vector<std::size_t>{});
  EXPECT_EQ(earcut(std::vector<double>{0, 0, 1, 0, 2, 0, 3, 0}, {}), std::vector<std::size_t>{});
  const std::vector<double> xy = flat({kSquare}, nullptr);
  EXPECT_FALSE(earcut(xy, std::vector<std::size_t>{3, 2}));  // decreasing starts
  EXPECT_FALSE(earcut(xy, std::vector<std::size_t>{5}));     // past the end
  EXPECT_FALSE(earcut(xy, {}, 1));
  EXPECT_FALSE(earcut(std::vector<double>{0, 0, 1, kNaN, 1, 1}, {}));
}

TEST(Earcut, CollinearPointsAreDropped) {
  // Midpoints on every side: only the corners carry triangles.
  const std::vector<double> xy{0, 0, 5, 0, 10, 0, 10, 5, 10, 10, 5, 10, 0, 10, 0, 5};
  const auto tris = earcut(xy, {});
  ASSERT_TRUE(tris);
  EXPECT_DOUBLE_EQ(checked_area(xy, *tris), 100.0);
}

TEST(Earcut, SquareWithHole) {
  std::vector<std::size_t> starts;
  const std::vector<double> xy = flat({kSquare, kHole}, &starts);
  const auto tris = earcut(xy, starts);
  ASSERT_TRUE(tris);
  EXPECT_EQ(tris->size(), 8u * 3u);
  EXPECT_DOUBLE_EQ(checked_area(xy, *tris), 96.0);
}

TEST(Earcut, LargeRingsUseTheHashedEarTest) {
  // A comb with 60 teeth (244 vertices) and two holes in its spine.
  std::vector<RingPoint> comb{{0, 0}};
  for (int i = 0; i < 60; ++i) {
    comb.push_back({i * 2.0 + 0.5, 0});
    comb.push_back({i * 2.0 + 0.5, -10});
    comb.push_back({i * 2.0 + 1.5, -10});
    comb.push_back({i * 2.0 + 1.5, 0});
  }
  comb.push_back({120, 0});
  comb.push_back({120, 5});
  comb.push_back({0, 5});
  std::reverse(comb.begin(), comb.end());  // clockwise input
  std::vector<std::size_t> starts;
  const std::vector<double> xy =
      flat({comb, {{10, 1}, {12, 1}, {12, 3}, {10, 3}}, {{50, 1}, {50, 3}, {60, 3}, {60, 1}}}, &starts);
  const auto tris = earcut(xy, starts);
  ASSERT_TRUE(tris);
  EXPECT_NEAR(checked_area(xy, *tris), 60 * 10.0 + 600.0 - 4.0 - 20.0, 1e-9);
}

TEST(Earcut, HolesBeyondTheOuterBoxKeepValidIndices) {
  // The z-order grid covers the outer ring only; far holes saturate onto its border.
  std::vector<RingPoint> circle;
  for (int i = 0; i < 100; ++i) circle.push_back({std::cos(i * 0.0628318530718), std::sin(i * 0.0628318530718)});
  std::vector<std::size_t> starts;
  const std::vector<double> xy = flat({circle, {{1e12, 1e12}, {2e12, 1e12}, {2e12, 2e12}}}, &starts);
  const auto tris = earcut(xy, starts);
  ASSERT_TRUE(tris);
  for (const std::size_t i : *tris) EXPECT_LT(i, xy.size() / 2);
}

// ---- Ring helpers ----

TEST(RingGeom, PointInRing) {
  EXPECT_TRUE(point_in_ring(kSquare, 5, 5));
  EXPECT_FALSE(point_in_ring(kSquare, 15, 5));
  EXPECT_FALSE(point_in_ring(std::vector<RingPoint>{{0, 0}, {1, 1}}, 0.5, 0.5));
}

TEST(HoleOverlap, CanonicalKeyIgnoresStartDirectionAndZeroSign) {
  const std::vector<RingPoint> a{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<RingPoint> b{{1, 1}, {1, 0}, {-0.0, 0}, {0, 1}};
  const std::vector<RingPoint> c{{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  EXPECT_EQ(canonical_key(a), canonical_key(b));
  EXPECT_NE(canonical_key(a), canonical_key(c));
}

TEST(HoleOverlap, PairVerdicts) {
  struct Case {
    const char* name;
    std::vector<RingPoint> a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"shared edge", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{1, 0}, {2, 0}, {2, 1}, {1, 1}}, false},
      {"shared vertex", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{1, 1}, {2, 1}, {2, 2}, {1, 2}}, false},
      {"same square with an extra point", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}},
       false},
      {"crossing", {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, true},
      {"nested", {{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {2, 1}, {2, 2}, {1, 2}}, true},
      {"apart", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{1.5, 0}, {2, 0}, {2, 1}}, false},
  };
  for (const Case& c : cases) {
    const auto v = rings_overlap(c.a, ring_box(c.a), c.b, ring_box(c.b));
    EXPECT_EQ(v.overlap, c.overlap) << c.name;
    EXPECT_GE(v.work, c.a.size() + c.b.size()) << c.name;
  }
}

// ---- The guards ----

TEST(SafeEarcut, RepeatedPointsTakeTheGeneralPath) {
  // The closing repeat is dropped; no triangle names vertex 4.
  const std::vector<double> closed{0, 0, 10, 0, 10, 10, 0, 10, 0, 0};
  const auto a = safe_earcut(closed, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::count(a->begin(), a->end(), 4u), 0);
  EXPECT_DOUBLE_EQ(checked_area(closed, *a), 100.0);

  // Every point given twice: the first copies carry the triangles.
  const std::vector<double> doubled{0, 0, 0, 0, 10, 0, 10, 0, 10, 10, 10, 10, 0, 10, 0, 10};
  const auto b = safe_earcut(doubled, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 6u);
  for (const std::size_t i : *b) EXPECT_EQ(i % 2, 0u);

  // Three points of which two are equal: nothing to triangulate, not a failure.
  const auto c = safe_earcut(std::vector<double>{0, 0, 1, 1, 1, 1}, {});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
}

TEST(SafeEarcut, Refusals) {
  struct Case {
    const char* name;
    std::vector<double> xy;
    std::vector<std::size_t> starts;
    std::string text;
  };
  const Case cases[] = {
      {"nan in a dropped hole", {0, 0, 10, 0, 10, 10, 0, 10, 1, 1, kNaN, 1}, {4}, "non-finite coordinate in polygon ring"},
      {"infinity", {0, 0, 10, 0, std::numeric_limits<double>::infinity(), 10}, {}, "non-finite coordinate in polygon ring"},
      {"crossing holes", {0, 0, 10, 0, 10, 10, 0, 10, 1, 1, 5, 1, 5, 5, 1, 5, 3, 3, 7, 3, 7, 7, 3, 7}, {4, 8}, kOverlap},
      {"nested holes", {0, 0, 10, 0, 10, 10, 0, 10, 1, 1, 8, 1, 8, 8, 1, 8, 3, 3, 4, 3, 4, 4, 3, 4}, {4, 8}, kOverlap},
      {"decreasing hole starts", {0, 0, 10, 0, 10, 10, 0, 10, 1, 1, 2, 1, 2, 2}, {5, 4}, "Unknown"},
  };
  for (const Case& c : cases) {
    const auto r = safe_earcut(c.xy, c.starts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

TEST(SafeEarcut, HoleSorting) {
  // Outer square; a duplicate of the first hole listed from another start and reversed; a hole
  // sharing an edge with the first; a two-point hole; a separate piece far away.
  const std::vector<RingPoint> ell{{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
  const std::vector<RingPoint> hole{{1, 1}, {2, 1}, {2, 2}, {1, 2}};
  const std::vector<RingPoint> dup{{2, 2}, {2, 1}, {1, 1}, {1, 2}};
  const std::vector<RingPoint> neighbour{{2, 1}, {3, 1}, {3, 2}, {2, 2}};
  const std::vector<RingPoint> two{{5, 1}, {6, 1}};
  const std::vector<RingPoint> piece{{20, 20}, {21, 20}, {21, 21}};
  std::vector<std::size_t> starts;
  const std::vector<double> xy = flat({ell, hole, dup, neighbour, two, piece}, &starts);
  const auto r = safe_earcut(xy, starts);
  ASSERT_TRUE(r) << r.error();
  const std::set<std::size_t> used(r->begin(), r->end());
  for (std::size_t i = starts[1]; i < starts[2]; ++i) EXPECT_FALSE(used.contains(i)) << "duplicate " << i;
  for (std::size_t i = starts[3]; i < starts[4]; ++i) EXPECT_FALSE(used.contains(i)) << "dropped " << i;
  EXPECT_TRUE(used.contains(starts[4]));
  // The piece's triangle comes last, with its own vertex numbers.
  const std::vector<std::size_t> tail(r->end() - 3, r->end());
  EXPECT_EQ(std::set<std::size_t>(tail.begin(), tail.end()),
            (std::set<std::size_t>{starts[4], starts[4] + 1, starts[4] + 2}));
  EXPECT_DOUBLE_EQ(checked_area(xy, *r), 64.0 - 1.0 - 1.0 + 0.5);

  // The same without the duplicate: the same triangles.
  std::vector<std::size_t> starts2;
  const std::vector<double> xy2 = flat({ell, hole, neighbour, two, piece}, &starts2);
  const auto r2 = safe_earcut(xy2, starts2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->size(), r->size());
}

TEST(SafeEarcut, HolesNotInsideTheOuterRingAreRefused) {
  // A hole whose box meets the outer box but that lies outside the ring (the outer ring is an L),
  // and a hole around the whole outer ring: leaving them out would leave the sides of a solid
  // without their cap, and the outer ring does not become a hole of the other.
  const std::vector<RingPoint> ell{{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}};
  const std::vector<RingPoint> notch{{6, 6}, {8, 6}, {8, 8}};
  const std::vector<RingPoint> around{{-1, -1}, {11, -1}, {11, 11}, {-1, 11}};
  for (const auto& hole : {notch, around}) {
    std::vector<std::size_t> starts;
    const std::vector<double> xy = flat({ell, hole}, &starts);
    const auto r = safe_earcut(xy, starts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hole lies outside outer boundary");
  }
  // Two circles of 100,000 points, the hole around the outer ring: one test of an outer vertex
  // settles it, where testing every hole vertex against the outer ring took 10^10 steps.
  const auto circle = [](double radius, int n) {
    std::vector<RingPoint> ring;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      ring.push_back({radius * std::cos(a), radius * std::sin(a)});
    }
    return ring;
  };
  std::vector<std::size_t> starts;
  const std::vector<double> circles = flat({circle(5, 100'000), circle(10, 100'000)}, &starts);
  const auto big = safe_earcut(circles, starts);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "hole lies outside outer boundary");
  // An L of 120,000 points and a circle of 100,000 points in its notch: every vertex of the circle
  // would be tried against the whole L; the tests share a budget that ends it.
  std::vector<RingPoint> fine_ell;
  for (std::size_t k = 0; k < ell.size(); ++k) {
    const RingPoint& a = ell[k];
    const RingPoint& b = ell[(k + 1) % ell.size()];
    for (int i = 0; i < 20'000; ++i) fine_ell.push_back({a.x + (b.x - a.x) * i / 20'000, a.y + (b.y - a.y) * i / 20'000});
  }
  std::vector<RingPoint> in_notch = circle(1, 100'000);
  for (RingPoint& p : in_notch) p = {p.x + 7, p.y + 7};
  std::vector<std::size_t> notch_starts;
  const std::vector<double> notched = flat({fine_ell, in_notch}, &notch_starts);
  const auto costly = safe_earcut(notched, notch_starts);
  ASSERT_FALSE(costly);
  EXPECT_EQ(costly.error(), "profile holes exceed the overlap-check work budget");
}

// A rectangle with a grid of holes whose points line up across holes (columns of hexagons with
// flat sides, octagons and polygons of 16 corners turned by half a step, plain squares). The
// points of one column share their x but for rounding, so ear clipping meets triangles over
// three points of one line. The result covers the rectangle less the holes, every triangle has
// area (no sliver that single precision would flatten), and every side inside the region is
// shared by exactly two triangles (no sliver was simply dropped from between its neighbours).
// Between the squares a bridge runs straight through a corner of the middle hole: that corner
// lies on a side without being one of its ends, so only there the sides are not checked.
TEST(SafeEarcut, AlignedHoleGridsGiveNoSlivers) {
  struct Case {
    const char* name;
    int columns, rows, corners;
    double pitch, turn;
    bool clockwise;
    bool shared_sides = true;
  };
  constexpr double kPi = 3.141592653589793;
  const Case cases[] = {
      {"hexagons, one column", 1, 3, 6, 3.0, kPi / 6, false},
      {"hexagons, one column, clockwise", 1, 3, 6, 2.5, kPi / 6, true},
      {"hexagons 3x3", 3, 3, 6, 3.0, kPi / 6, false},
      {"octagons 4x3", 4, 3, 8, 2.5, kPi / 8, false},
      {"16-gons 3x3", 3, 3, 16, 4.0, kPi / 16, true},
      {"32-gons 1x2", 1, 2, 32, 4.0, kPi / 32, true},
      {"squares 3x3", 3, 3, 4, 3.0, kPi / 4, false, false},
      // Past 16 holes the bridges are found through a grid instead of walks around the ring.
      {"hexagons 6x5", 6, 5, 6, 2.5, kPi / 6, false},
      {"16-gons 8x8, clockwise", 8, 8, 16, 2.5, kPi / 16, true},
      {"triangles 9x7", 9, 7, 3, 2.5, 0.0, false},
  };
  for (const Case& c : cases) {
    const double w = c.pitch * c.columns + 1.0, h = c.pitch * c.rows + 1.0;
    std::vector<std::vector<RingPoint>> rings{{{0, 0}, {w, 0}, {w, h}, {0, h}}};
    double holes_area = 0.0;
    for (int i = 0; i < c.columns; ++i) {
      for (int j = 0; j < c.rows; ++j) {
        const double cx = 1.0 + c.pitch * i + 0.9, cy = 1.0 + c.pitch * j + 0.9;
        std::vector<RingPoint> hole;
        for (int k = 0; k < c.corners; ++k) {
          const double a = (c.clockwise ? -1.0 : 1.0) * 2.0 * kPi * k / c.corners + c.turn;
          hole.push_back({cx + 0.9 * std::cos(a), cy + 0.9 * std::sin(a)});
        }
        holes_area += 0.5 * c.corners * 0.81 * std::sin(2.0 * kPi / c.corners);
        rings.push_back(std::move(hole));
      }
    }
    std::vector<double> xy;
    std::vector<std::size_t> starts;
    std::set<std::pair<std::size_t, std::size_t>> boundary;
    for (const auto& ring : rings) {
      const std::size_t first = xy.size() / 2;
      if (first != 0) starts.push_back(first);
      for (std::size_t k = 0; k < ring.size(); ++k) {
        xy.push_back(ring[k].x);
        xy.push_back(ring[k].y);
        const std::size_t next = first + (k + 1) % ring.size();
        boundary.insert({first + k, next});
        boundary.insert({next, first + k});
      }
    }
    const auto r = safe_earcut(xy, starts);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_NEAR(checked_area(xy, *r), w * h - holes_area, 1e-9) << c.name;
    std::map<std::pair<std::size_t, std::size_t>, int> sides;
    for (std::size_t t = 0; t + 2 < r->size(); t += 3) {
      const std::size_t v[3] = {(*r)[t], (*r)[t + 1], (*r)[t + 2]};
      double longest = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double dx = xy[2 * v[(k + 1) % 3]] - xy[2 * v[k]], dy = xy[2 * v[(k + 1) % 3] + 1] - xy[2 * v[k] + 1];
        longest = std::max(longest, std::hypot(dx, dy));
        ++sides[{v[k], v[(k + 1) % 3]}];
      }
      // Height over the longest side, against the coordinates' magnitude.
      EXPECT_GT(2.0 * signed_area(xy, v[0], v[1], v[2]) / longest, 1e-9 * std::max(w, h))
          << c.name << ": triangle " << t / 3;
    }
    for (const auto& [side, n] : sides) {
      EXPECT_EQ(n, 1) << c.name << ": side " << side.first << "-" << side.second;
      if (c.shared_sides && !boundary.contains(side)) {
        EXPECT_TRUE(sides.contains({side.second, side.first})) << c.name << ": open side " << side.first << "-"
                                                               << side.second;
      }
    }
  }
}

TEST(SafeEarcut, MainTrianglesAreCounterClockwiseForClockwiseRings) {
  std::vector<std::size_t> starts;
  const std::vector<double> xy = flat({kSquareCw, kHole}, &starts);
  const auto r = safe_earcut(xy, starts);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(checked_area(xy, *r), 96.0);
}

TEST(SafeEarcut, OverlapCheckBudget) {
  // 8000 thin triangles stacked in y, all spanning the same x range: the sweep examines every
  // pair (about 32 million) against a budget of 4194304 + 1024 * 24000.
  std::vector<double> xy{0, 0, 100, 0, 100, 9000, 0, 9000};
  std::vector<std::size_t> starts;
  for (int i = 0; i < 8000; ++i) {
    starts.push_back(xy.size() / 2);
    const double y = 1 + i;
    xy.insert(xy.end(), {1, y, 99, y, 50, y + 0.5});
  }
  const auto r = safe_earcut(xy, starts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "profile holes exceed the overlap-check work budget");
}

// Two combs whose teeth interleave without touching: every edge of one lies near every edge of the
// other, so the pair's edge products alone pass the budget. The refusal must come before that work
// is done (at this size testing every product takes minutes).
std::vector<RingPoint> comb(std::size_t teeth, bool up) {
  std::vector<RingPoint> ring;
  const double base_lo = up ? 0.0 : 11.0;
  const double base_hi = up ? 1.0 : 12.0;
  const double tip = up ? 10.0 : 2.0;
  const double shift = up ? 0.0 : 1.0;
  const double root = up ? base_hi : base_lo;
  const double back = up ? base_lo : base_hi;
  const double w = 2.0 * static_cast<double>(teeth) + 2.0;
  ring.push_back({-1.0, back});
  ring.push_back({w, back});
  ring.push_back({w, root});
  for (std::size_t k = teeth; k-- > 0;) {
    const double x = 2.0 * static_cast<double>(k) + shift;
    ring.push_back({x + 0.5, root});
    ring.push_back({x + 0.5, tip});
    ring.push_back({x, tip});
    ring.push_back({x, root});
  }
  ring.push_back({-1.0, root});
  if (!up) std::reverse(ring.begin(), ring.end());
  return ring;
}

TEST(SafeEarcut, InterleavedCombHolesAreRefusedBeforeTheirWork) {
  const std::size_t teeth = 50000;
  const auto a = comb(teeth, true);
  const auto b = comb(teeth, false);
  const double w = 2.0 * static_cast<double>(teeth) + 10.0;
  std::vector<std::size_t> starts;
  const auto xy = flat({{{-5, -5}, {w, -5}, {w, 20}, {-5, 20}}, a, b}, &starts);
  const auto r = safe_earcut(xy, starts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "profile holes exceed the overlap-check work budget");

  // The pair test stops as soon as its work passes what it is allowed, and says so in its work.
  const auto v = rings_overlap(a, ring_box(a), b, ring_box(b), 1000);
  EXPECT_FALSE(v.overlap);
  EXPECT_GT(v.work, 1000U);
  // Small combs fit their budget and do not overlap.
  const auto small_a = comb(20, true);
  const auto small_b = comb(20, false);
  EXPECT_FALSE(rings_overlap(small_a, ring_box(small_a), small_b, ring_box(small_b)).overlap);
}

TEST(SafeEarcut, SettleHolesKeepsSurvivorOrder) {
  const std::vector<std::vector<RingPoint>> rings{
      kSquare, kHole, {{5, 5}, {6, 5}, {6, 6}}, {{4, 4}, {2, 4}, {2, 2}, {4, 2}}, {{7, 7}, {8, 7}, {8, 8}}};
  std::vector<std::size_t> candidates{4, 1, 2, 3};
  ASSERT_TRUE(settle_holes(rings, candidates, 1'000'000));
  EXPECT_EQ(candidates, (std::vector<std::size_t>{4, 1, 2}));
}

}  // namespace
