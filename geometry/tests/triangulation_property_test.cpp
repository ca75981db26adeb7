// Fixed-seed property tests over random simple polygons with holes, checked with exact rational
// arithmetic: the constrained entry points give counter-clockwise triangles over valid indices
// that cover exactly the polygon's area, keep every ring edge and are constrained Delaunay; the
// front end covers exactly the polygon's area. Also: the constraint recovery's search over
// crossing triangles flips exactly what a plain scan of every triangle would, with the same ticks.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <variant>

#include "cdt/cdt.hpp"
#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace {

using namespace korvo::geometry;
using cdt::Point;
using cdt::Ring;

constexpr double kTau = 6.283185307179586;

mpq_class exact_cross(const Point& a, const Point& b, const Point& c) {
  return (mpq_class(b.x) - a.x) * (mpq_class(c.y) - a.y) - (mpq_class(b.y) - a.y) * (mpq_class(c.x) - a.x);
}

int exact_incircle(const Point& a, const Point& b, const Point& c, const Point& d) {
  const mpq_class adx = mpq_class(a.x) - d.x, bdx = mpq_class(b.x) - d.x, cdx = mpq_class(c.x) - d.x;
  const mpq_class ady = mpq_class(a.y) - d.y, bdy = mpq_class(b.y) - d.y, cdy = mpq_class(c.y) - d.y;
  const mpq_class al = adx * adx + ady * ady, bl = bdx * bdx + bdy * bdy, cl = cdx * cdx + cdy * cdy;
  return sgn(al * (bdx * cdy - cdx * bdy) + bl * (cdx * ady - adx * cdy) + cl * (adx * bdy - bdx * ady));
}

// Twice the ring's area, positive for counter-clockwise.
mpq_class ring_area2(const Ring& ring) {
  mpq_class sum = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point& p = ring[i];
    const Point& q = ring[(i + 1) % ring.size()];
    sum += mpq_class(p.x) * q.y - mpq_class(q.x) * p.y;
  }
  return sum;
}

mpq_class abs_q(const mpq_class& q) { return q < 0 ? mpq_class(-q) : q; }

struct Polygon {
  Ring outer;
  std::vector<Ring> holes;
};

Ring star(std::mt19937_64& rng, Point centre, double r_min, double r_max, std::size_t n, bool clockwise, bool snap) {
  std::uniform_real_distribution<double> gap(0.0, 0.9), radius(r_min, r_max);
  Ring ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = (double(i) + gap(rng)) * kTau / double(n);
    const double r = radius(rng);
    Point p{centre.x + r * std::cos(a), centre.y + r * std::sin(a)};
    if (snap) p = {std::round(p.x), std::round(p.y)};
    ring.push_back(p);
  }
  if (clockwise) std::reverse(ring.begin(), ring.end());
  return ring;
}

// A star-shaped outer ring around the origin and up to four disjoint star-shaped holes well
// inside it. Snapped polygons have integer coordinates (cocircular and collinear cases).
Polygon random_polygon(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  const bool snap = coin(rng) == 1;
  const double scale = snap ? 1000.0 : std::ldexp(1.0, std::uniform_int_distribution<int>(-20, 20)(rng));
  const std::size_t holes = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
  const std::size_t n = holes > 0 ? std::uniform_int_distribution<std::size_t>(12, 48)(rng)
                                  : std::uniform_int_distribution<std::size_t>(3, 48)(rng);
  Polygon poly;
  poly.outer = star(rng, {0, 0}, 0.8 * scale, scale, n, coin(rng) == 1, snap);
  std::vector<std::pair<Point, double>> discs;
  std::uniform_real_distribution<double> centre(-0.45 * scale, 0.45 * scale), hole_r(0.04 * scale, 0.12 * scale);
  for (std::size_t attempt = 0; attempt < 50 && poly.holes.size() < holes; ++attempt) {
    const Point c{centre(rng), centre(rng)};
    const double r = hole_r(rng);
    if (std::hypot(c.x, c.y) + r > 0.6 * scale) continue;
    bool apart = true;
    for (const auto& [oc, orad] : discs) apart = apart && std::hypot(c.x - oc.x, c.y - oc.y) > r + orad + 0.01 * scale;
    if (!apart) continue;
    discs.emplace_back(c, r);
    const std::size_t m = std::uniform_int_distribution<std::size_t>(3, 10)(rng);
    poly.holes.push_back(star(rng, snap ? Point{std::round(c.x), std::round(c.y)} : c, 0.6 * r, r, m, coin(rng) == 1,
                              snap));
  }
  return poly;
}

bool has_repeated_point(const Polygon& poly) {
  std::set<std::pair<double, double>> seen;
  const auto add = [&](const Ring& ring) {
    for (const Point& p : ring) {
      if (!seen.insert({p.x, p.y}).second) return true;
    }
    return false;
  };
  if (add(poly.outer)) return true;
  for (const Ring& h : poly.holes) {
    if (add(h)) return true;
  }
  return false;
}

// Rings with a straight run of three points on one side are fine; rings whose snapped points
// fold back (a zero-length or reversed edge pair) are not simple and are skipped.
bool rings_simple(const Polygon& poly) {
  const auto simple = [](const Ring& r) {
    const std::size_t n = r.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (j == i + 1 || (i == 0 && j == n - 1)) continue;
        const Point &a = r[i], &b = r[(i + 1) % n], &c = r[j], &d = r[(j + 1) % n];
        const int d1 = sgn(exact_cross(a, b, c)), d2 = sgn(exact_cross(a, b, d));
        const int d3 = sgn(exact_cross(c, d, a)), d4 = sgn(exact_cross(c, d, b));
        if (d1 * d2 <= 0 && d3 * d4 <= 0) return false;  // touching counts as not simple here
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Point &a = r[(i + n - 1) % n], &b = r[i], &c = r[(i + 1) % n];
      if (sgn(exact_cross(a, b, c)) == 0 && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) <= 0) return false;
    }
    return true;
  };
  if (!simple(poly.outer)) return false;
  for (const Ring& h : poly.holes) {
    if (!simple(h)) return false;
  }
  return true;
}

// Indices in range, every triangle counter-clockwise or flat; returns twice the covered area.
mpq_class checked_area2(const std::vector<Point>& points, std::span<const std::uint64_t> indices) {
  EXPECT_EQ(indices.size() % 3, 0u);
  mpq_class sum = 0;
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(indices[t + k], points.size());
      if (indices[t + k] >= points.size()) return sum;
    }
    const mpq_class a = exact_cross(points[indices[t]], points[indices[t + 1]], points[indices[t + 2]]);
    EXPECT_GE(sgn(a), 0) << "triangle " << t / 3;
    sum += a;
  }
  return sum;
}

// Every ring edge is an edge of the result, and no vertex lies strictly inside the circumcircle
// of a neighbouring triangle across an edge that is not a ring edge.
void check_constrained_delaunay(const cdt::Triangulation& t, const std::set<cdt::Edge>& constraints) {
  std::map<cdt::Edge, std::vector<std::pair<std::size_t, std::uint64_t>>> sides;
  for (std::size_t i = 0; i + 2 < t.indices.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      sides[cdt::sorted_edge(t.indices[i + k], t.indices[i + (k + 1) % 3])].emplace_back(i, t.indices[i + (k + 2) % 3]);
    }
  }
  for (const cdt::Edge& e : constraints) EXPECT_TRUE(sides.contains(e)) << e.first << "-" << e.second;
  for (const auto& [edge, faces] : sides) {
    EXPECT_LE(faces.size(), 2u);
    if (faces.size() != 2 || constraints.contains(edge)) continue;
    for (int side = 0; side < 2; ++side) {
      const std::size_t tri = faces[side].first;
      const Point& a = t.points[t.indices[tri]];
      const Point& b = t.points[t.indices[tri + 1]];
      const Point& c = t.points[t.indices[tri + 2]];
      EXPECT_LE(exact_incircle(a, b, c, t.points[faces[1 - side].second]), 0) << edge.first << "-" << edge.second;
    }
  }
}

std::set<cdt::Edge> ring_edges(const Polygon& poly) {
  std::set<cdt::Edge> out;
  std::uint64_t s = 0;
  const auto add = [&](const Ring& r) {
    for (std::uint64_t i = 0; i < r.size(); ++i) out.insert(cdt::sorted_edge(s + i, s + (i + 1) % r.size()));
    s += r.size();
  };
  add(poly.outer);
  for (const Ring& h : poly.holes) add(h);
  return out;
}

TEST(TriangulationProperty, RandomPolygonsWithHoles) {
  std::mt19937_64 rng(20261214);
  int checked = 0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const Polygon poly = random_polygon(rng);
    if (has_repeated_point(poly) || !rings_simple(poly)) continue;
    ++checked;
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration);

    mpq_class expected = abs_q(ring_area2(poly.outer));
    for (const Ring& h : poly.holes) expected -= abs_q(ring_area2(h));
    const std::set<cdt::Edge> edges = ring_edges(poly);

    for (const bool refined : {false, true}) {
      const auto t = refined ? cdt::triangulate_refined(poly.outer, poly.holes)
                             : cdt::triangulate_constrained(poly.outer, poly.holes);
      ASSERT_TRUE(t) << (refined ? "refined" : "constrained");
      EXPECT_EQ(checked_area2(t->points, t->indices), expected);
      check_constrained_delaunay(*t, edges);
      if (!refined) {
        EXPECT_EQ(t->points.size(), edges.size());
      }
    }

    // The front end: valid indices over the ring points and the exact area.
    const auto front = triangulation::triangulate_polygon_with_holes(poly.outer, poly.holes);
    ASSERT_TRUE(front) << front.error().message();
    std::vector<Point> all = poly.outer;
    for (const Ring& h : poly.holes) all.insert(all.end(), h.begin(), h.end());
    // Small rings keep their own winding (fans, quad splits); ear clipping turns counter-clockwise.
    mpq_class front_area = 0;
    int signs[3] = {0, 0, 0};
    for (std::size_t i = 0; i + 2 < front->size(); i += 3) {
      ASSERT_LT(std::max({(*front)[i], (*front)[i + 1], (*front)[i + 2]}), all.size());
      const mpq_class a = exact_cross(all[(*front)[i]], all[(*front)[i + 1]], all[(*front)[i + 2]]);
      ++signs[sgn(a) + 1];
      front_area += abs_q(a);
    }
    EXPECT_FALSE(signs[0] > 0 && signs[2] > 0) << "mixed winding";
    EXPECT_EQ(front_area, expected);
    const auto quality = triangulation::refined_impl(poly.outer, poly.holes, 4096);
    ASSERT_TRUE(quality);
    const std::vector<std::uint64_t> q_idx(quality->indices.begin(), quality->indices.end());
    EXPECT_EQ(checked_area2(quality->vertices, q_idx), expected);
  }
  EXPECT_GT(checked, 130);
}

TEST(TriangulationProperty, PslgCoversTheHullWithEverySegment) {
  std::mt19937_64 rng(99);
  for (int iteration = 0; iteration < 60; ++iteration) {
    const Polygon poly = random_polygon(rng);
    if (has_repeated_point(poly) || !rings_simple(poly)) continue;
    const cdt::Pslg graph = cdt::rings_to_pslg([&] {
      std::vector<Ring> rings{poly.outer};
      rings.insert(rings.end(), poly.holes.begin(), poly.holes.end());
      return rings;
    }());
    std::vector<Point> pts = graph.points;
    // Extra free points inside the hull.
    for (int k = 0; k < 20; ++k) {
      const Point& a = poly.outer[rng() % poly.outer.size()];
      pts.push_back({a.x * 0.3 + 0.1, a.y * 0.3 - 0.1});
    }
    const auto t = cdt::triangulate_pslg(pts, graph.segments);
    ASSERT_TRUE(t) << iteration;
    EXPECT_EQ(t->points, pts);
    // The triangles cover the outer ring (its edges are constraints) and stay within the hull
    // (a hull edge may be missing beside the finite super-triangle).
    std::vector<Point> sorted = pts;
    std::sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Point> hull;
    for (int pass = 0; pass < 2; ++pass) {
      const std::size_t start = hull.size();
      for (const Point& p : sorted) {
        while (hull.size() >= start + 2 && sgn(exact_cross(hull[hull.size() - 2], hull.back(), p)) <= 0) hull.pop_back();
        hull.push_back(p);
      }
      hull.pop_back();
      std::reverse(sorted.begin(), sorted.end());
    }
    std::set<cdt::Edge> segs;
    for (const auto& [a, b] : graph.segments) segs.insert(cdt::sorted_edge(a, b));
    const mpq_class covered = checked_area2(t->points, t->indices);
    EXPECT_LE(covered, ring_area2(hull)) << iteration;
    EXPECT_GE(covered, abs_q(ring_area2(poly.outer))) << iteration;
    check_constrained_delaunay(*t, segs);
  }
}

// ---- Rings on which the lowest-index flip rule cycles ----

// The triangulation benchmark's noisy circle: radius 1000 with 5% noise.
Ring noisy_circle(std::size_t n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> r(0.95, 1.05);
  Ring ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = kTau * double(i) / double(n);
    const double rad = 1000.0 * r(rng);
    ring.push_back({rad * std::cos(a), rad * std::sin(a)});
  }
  return ring;
}

// Both constrained entry points build, cover exactly the polygon, keep every ring edge and are
// constrained Delaunay.
void expect_full_triangulation(const Polygon& poly) {
  mpq_class expected = abs_q(ring_area2(poly.outer));
  for (const Ring& h : poly.holes) expected -= abs_q(ring_area2(h));
  const std::set<cdt::Edge> edges = ring_edges(poly);
  for (const bool refined : {false, true}) {
    const auto t = refined ? cdt::triangulate_refined(poly.outer, poly.holes)
                           : cdt::triangulate_constrained(poly.outer, poly.holes);
    ASSERT_TRUE(t) << (refined ? "refined" : "constrained");
    EXPECT_EQ(checked_area2(t->points, t->indices), expected) << (refined ? "refined" : "constrained");
    check_constrained_delaunay(*t, edges);
  }
}

TEST(TriangulationProperty, NoisyRingsThatFlipOneQuadToAndFro) {
  // At these sizes the lowest-index rule flips one quadrilateral back and forth for some segment.
  for (const std::size_t n : {2000, 8000}) {
    SCOPED_TRACE(::testing::Message() << n << " points");
    expect_full_triangulation(Polygon{noisy_circle(n), {}});
  }
}

TEST(TriangulationProperty, SpikyPolygonsWithHoles) {
  // Star-shaped rings of 200 to 1000 points whose radius varies from r_min to 1 of the full radius,
  // with up to three spiky holes.
  for (const double r_min : {0.5, 0.3}) {
    std::mt19937_64 rng(r_min == 0.5 ? 7 : 8);
    for (int iteration = 0; iteration < 30; ++iteration) {
      SCOPED_TRACE(::testing::Message() << "r_min " << r_min << ", iteration " << iteration);
      Polygon poly;
      const std::size_t n = 200 + rng() % 800;
      poly.outer = star(rng, {0, 0}, r_min * 1000, 1000, n, false, false);
      const int holes = static_cast<int>(rng() % 4);
      for (int k = 0; k < holes; ++k) {
        const double angle = kTau * k / 4.0;
        poly.holes.push_back(star(rng, {150 * std::cos(angle), 150 * std::sin(angle)}, r_min * 60, 60,
                                  20 + rng() % 60, true, false));
      }
      expect_full_triangulation(poly);
    }
  }
}

TEST(TriangulationProperty, LargerNoisyRings) {
  for (std::size_t n = 600; n <= 12000; n += 1900) {
    SCOPED_TRACE(::testing::Message() << n << " points");
    const Ring ring = noisy_circle(n);
    const auto t = cdt::triangulate_constrained(ring, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(checked_area2(t->points, t->indices), abs_q(ring_area2(ring)));
  }
}

TEST(TriangulationProperty, TinyAndHugeRingsTriangulateLikeRingsAtOne) {
  std::mt19937_64 rng(31);
  Polygon unit;
  unit.outer = star(rng, {0, 0}, 0.5, 1.0, 40, false, false);
  unit.holes.push_back(star(rng, {0.1, 0.1}, 0.05, 0.1, 8, true, false));
  const auto reference_c = cdt::triangulate_constrained(unit.outer, unit.holes);
  const auto reference_r = cdt::triangulate_refined(unit.outer, unit.holes);
  ASSERT_TRUE(reference_c);
  ASSERT_TRUE(reference_r);
  for (const int exponent : {-664, -400, 266, 500}) {  // about 1e-200, 1e-120, 1e80, 3e150
    SCOPED_TRACE(::testing::Message() << "scale 2^" << exponent);
    const auto scaled_ring = [&](const Ring& r) {
      Ring out;
      for (const Point& p : r) out.push_back({std::ldexp(p.x, exponent), std::ldexp(p.y, exponent)});
      return out;
    };
    Polygon poly{scaled_ring(unit.outer), {scaled_ring(unit.holes[0])}};
    const auto c = cdt::triangulate_constrained(poly.outer, poly.holes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->indices, reference_c->indices);
    std::vector<Point> given = poly.outer;
    given.insert(given.end(), poly.holes[0].begin(), poly.holes[0].end());
    EXPECT_EQ(c->points, given);  // the caller's own points
    const auto r = cdt::triangulate_refined(poly.outer, poly.holes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->indices, reference_r->indices);
    ASSERT_EQ(r->points.size(), reference_r->points.size());
    for (std::size_t i = 0; i < r->points.size(); ++i) {
      EXPECT_EQ(r->points[i].x, std::ldexp(reference_r->points[i].x, exponent)) << i;
      EXPECT_EQ(r->points[i].y, std::ldexp(reference_r->points[i].y, exponent)) << i;
    }
    const cdt::Pslg graph = cdt::rings_to_pslg(std::vector<Ring>{poly.outer, poly.holes[0]});
    const auto p = cdt::triangulate_pslg(graph.points, graph.segments);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->points, graph.points);
  }
}

// ---- Constraint recovery against a plain scan ----

std::uint8_t count_ticks(void* ctx, std::uint64_t ticks) {
  *static_cast<std::uint64_t*>(ctx) += ticks;
  return cdt::kContinue;
}

// Constraint recovery exactly as its description reads: a full scan of the triangles in index
// order per flip, one tick at every index that is a multiple of 64.
cdt::EnforceOutcome plain_enforce(cdt::Cdt& c, const cdt::Progress& progress) {
  using cdt::kNone;
  std::set<cdt::Edge> present;
  for (const cdt::Tri& tri : c.tris) {
    if (!tri.alive) continue;
    progress.tick(1);
    for (int k = 0; k < 3; ++k) present.insert(cdt::sorted_edge(tri.vertices[k], tri.vertices[(k + 1) % 3]));
  }
  const auto sign = [](double v) { return (v > 0.0) - (v < 0.0); };
  for (const auto& [s0, s1] : c.constraints) {
    progress.tick(1);
    if (present.contains({s0, s1})) continue;
    progress.tick(1);
    std::uint64_t flips = 1;
    while (!present.contains({s0, s1})) {
      bool flipped = false;
      for (std::uint64_t t = 0; t < c.tris.size() && !flipped; ++t) {
        if (t % 64 == 0) progress.tick(1);
        if (!c.tris[t].alive) continue;
        const cdt::Tri tri = c.tris[t];
        for (int j = 0; j < 3 && !flipped; ++j) {
          const std::uint64_t x = tri.vertices[j], y = tri.vertices[(j + 1) % 3];
          if (x == s0 || x == s1 || y == s0 || y == s1) continue;
          if (c.constraint_lookup.contains(cdt::sorted_edge(x, y))) continue;
          const double a = c.orient(s0, s1, x), b = c.orient(s0, s1, y);
          const double e = c.orient(x, y, s0), f = c.orient(x, y, s1);
          if (!(sign(a) * sign(b) < 0 && sign(e) * sign(f) < 0)) continue;
          const std::uint64_t u = tri.neighbours[j];
          if (u == kNone || !c.tris[u].alive) continue;
          const std::uint64_t o = tri.vertices[(j + 2) % 3];
          std::uint64_t q = kNone;
          for (const std::uint64_t v : c.tris[u].vertices) {
            if (v != x && v != y) {
              q = v;
              break;
            }
          }
          if (q == kNone) continue;
          const double xoq = c.orient(x, o, q), yoq = c.orient(y, o, q), oqy = c.orient(o, q, y), oqx = c.orient(o, q, x);
          if (xoq == 0 || yoq == 0 || oqy == 0 || oqx == 0 || sign(oqx) == sign(oqy)) continue;
          std::vector<std::pair<std::uint64_t, int>> discarded;
          c.flip(t, u, x, y, o, q, discarded);
          present.erase(cdt::sorted_edge(x, y));
          present.insert(cdt::sorted_edge(o, q));
          progress.tick(1);
          if (flips == 100'000) return cdt::EnforceOutcome::kFailed;
          ++flips;
          flipped = true;
        }
      }
      if (!flipped) {
        if (present.contains({s0, s1})) break;
        return cdt::EnforceOutcome::kFailed;
      }
    }
  }
  return cdt::EnforceOutcome::kEnforced;
}

TEST(TriangulationProperty, ConstraintRecoveryMatchesAPlainScan) {
  std::mt19937_64 rng(4242);
  int failed = 0, enforced = 0, flipping = 0;
  for (int iteration = 0; iteration < 120; ++iteration) {
    // The recovery may flip one quadrilateral back and forth until the flip cap; the plain scan
    // then pays a full pass per flip, so the point sets stay small.
    const bool snap = iteration % 2 == 0;
    const bool spread = iteration % 3 == 0;  // constraints through points anywhere in the set
    const std::size_t n = spread ? std::uniform_int_distribution<std::size_t>(8, 16)(rng)
                                 : std::uniform_int_distribution<std::size_t>(8, 60)(rng);
    std::uniform_real_distribution<double> u(-50, 50);
    std::uniform_int_distribution<int> grid(-20, 20);
    std::vector<Point> pts(n);
    for (Point& p : pts) p = snap ? Point{double(grid(rng)), double(grid(rng))} : Point{u(rng), u(rng)};
    cdt::BuildOutcome out = cdt::build_from_with_progress_mode(pts, {}, 0, cdt::never_stop());
    ASSERT_TRUE(std::holds_alternative<cdt::Cdt>(out));
    cdt::Cdt mine = std::get<cdt::Cdt>(out);
    // Constraints: a star-shaped ring through a few points near a random one (never
    // self-crossing, but on the grid a segment may run exactly through another point, which
    // fails the recovery).
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    const Point focus = pts[rng() % n];
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return std::hypot(pts[a].x - focus.x, pts[a].y - focus.y) < std::hypot(pts[b].x - focus.x, pts[b].y - focus.y);
    });
    const std::size_t m = std::uniform_int_distribution<std::size_t>(3, 8)(rng);
    std::vector<std::uint64_t> ring;
    if (spread) std::shuffle(order.begin(), order.end(), rng);
    for (const std::uint64_t v : order) {
      if (ring.size() == m) break;
      if (std::find_if(ring.begin(), ring.end(), [&](std::uint64_t w) { return pts[w] == pts[v]; }) == ring.end())
        ring.push_back(v);
    }
    double cx = 0, cy = 0;
    for (const std::uint64_t v : ring) {
      cx += pts[v].x / double(ring.size());
      cy += pts[v].y / double(ring.size());
    }
    std::sort(ring.begin(), ring.end(), [&](std::uint64_t a, std::uint64_t b) {
      return std::atan2(pts[a].y - cy, pts[a].x - cx) < std::atan2(pts[b].y - cy, pts[b].x - cx);
    });
    for (std::size_t i = 0; i < ring.size(); ++i) mine.add_constraint(cdt::sorted_edge(ring[i], ring[(i + 1) % ring.size()]));
    cdt::Cdt plain = mine;
    const cdt::Cdt before = mine;

    std::uint64_t mine_ticks = 0, plain_ticks = 0;
    std::uint8_t stop = cdt::kContinue;
    const auto got = mine.enforce_constraints_with_progress(cdt::Progress{&mine_ticks, &count_ticks}, stop);
    const auto want = plain_enforce(plain, cdt::Progress{&plain_ticks, &count_ticks});
    ASSERT_EQ(got, want) << iteration;
    EXPECT_EQ(mine_ticks, plain_ticks) << iteration;
    ASSERT_EQ(mine.tris.size(), plain.tris.size());
    for (std::size_t t = 0; t < mine.tris.size(); ++t) {
      ASSERT_EQ(mine.tris[t].vertices, plain.tris[t].vertices) << iteration << " tri " << t;
      ASSERT_EQ(mine.tris[t].neighbours, plain.tris[t].neighbours) << iteration << " tri " << t;
    }
    (got == cdt::EnforceOutcome::kFailed ? failed : enforced)++;
    for (std::size_t t = 0; t < mine.tris.size(); ++t) {
      if (mine.tris[t].vertices != before.tris[t].vertices) {
        ++flipping;
        break;
      }
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(enforced, 0);
  EXPECT_GT(flipping, 10);
}

// ---- The restoring pass a build leaves out ----

// A build whose constraint recovery flipped nothing leaves out the pass that legalizes every edge
// once more, charging its ticks only. That is sound only while insertion alone leaves every
// unconstrained edge locally Delaunay: run the pass on such builds and it must flip nothing and
// charge exactly what the build charged for it. Inputs: random polygons with holes (snapped ones
// cocircular and collinear), grid points under a short ring or one segment across them, and rectangles with
// rectangular holes (every corner quadruple cocircular).
TEST(TriangulationProperty, BuildsWithoutRecoveryFlipsAreAlreadyConstrainedDelaunay) {
  std::mt19937_64 rng(777);
  std::vector<std::pair<std::vector<Point>, std::vector<cdt::Segment>>> inputs;
  for (int iteration = 0; iteration < 80; ++iteration) {
    const Polygon poly = random_polygon(rng);
    std::vector<Ring> rings{poly.outer};
    rings.insert(rings.end(), poly.holes.begin(), poly.holes.end());
    const cdt::Pslg graph = cdt::rings_to_pslg(rings);
    inputs.emplace_back(graph.points, graph.segments);
  }
  std::uniform_int_distribution<int> grid(-12, 12);
  for (int iteration = 0; iteration < 80; ++iteration) {
    std::vector<Point> pts(8 + rng() % 40);
    for (Point& p : pts) p = {double(grid(rng)), double(grid(rng))};
    std::vector<cdt::Segment> segs;
    if (iteration % 2 == 0) {
      // A segment across the set, between the last points, off the grid: recovery flips for it.
      const std::size_t n = pts.size();
      pts[n - 2] = {-12.5, -11.25};
      pts[n - 1] = {12.5, 11.75};
      segs.emplace_back(n - 2, n - 1);
    } else {
      const std::size_t m = 3 + rng() % 5;
      for (std::size_t i = 0; i < m && i < pts.size(); ++i) segs.emplace_back(i, (i + 1) % m);
    }
    inputs.emplace_back(std::move(pts), std::move(segs));
  }
  for (int iteration = 0; iteration < 40; ++iteration) {
    const double w = 1 + rng() % 40, h = 1 + rng() % 40;
    std::vector<Ring> rings{{{0, 0}, {w, 0}, {w, h}, {0, h}}};
    if (w > 4 && h > 4) rings.push_back({{1, 1}, {1, h - 1}, {w - 1, h - 1}, {w - 1, 1}});
    const cdt::Pslg graph = cdt::rings_to_pslg(rings);
    inputs.emplace_back(graph.points, graph.segments);
  }
  int skipped = 0, restored = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i);
    cdt::BuildOutcome out = cdt::build_from_with_progress_mode(inputs[i].first, inputs[i].second, 0, cdt::never_stop());
    if (!std::holds_alternative<cdt::Cdt>(out)) continue;
    const cdt::Cdt& built = std::get<cdt::Cdt>(out);
    if (built.recovery_flipped || built.legalize_capped) {
      ++restored;
      continue;
    }
    ++skipped;
    cdt::Cdt again = built;
    std::uint64_t ticks = 0;
    ASSERT_EQ(again.restore_constrained_delaunay_with_progress(cdt::Progress{&ticks, &count_ticks}), cdt::kContinue);
    std::uint64_t live = 0;
    for (const cdt::Tri& t : built.tris) live += t.alive ? 1 : 0;
    EXPECT_EQ(ticks, built.tris.size() + 3 * live);
    ASSERT_EQ(again.tris.size(), built.tris.size());
    for (std::size_t t = 0; t < built.tris.size(); ++t) {
      ASSERT_EQ(again.tris[t].vertices, built.tris[t].vertices) << "tri " << t;
      ASSERT_EQ(again.tris[t].neighbours, built.tris[t].neighbours) << "tri " << t;
    }
  }
  EXPECT_GT(skipped, 100);
  EXPECT_GT(restored, 10);
}

}  // namespace
