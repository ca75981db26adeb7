// The prism cut's building blocks: frames and boxes, cut triangles, cross-section rings, the
// host inside test and the extension, the point pool and crossing resolution, the audits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "korvo/geometry/mesh.hpp"
#include "prism_cut_fixtures.hpp"
#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/cap_cdt.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/face.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/plane2.hpp"
#include "router/voids/prism_cut/profile.hpp"
#include "router/voids/prism_cut/ptri.hpp"
#include "router/voids/prism_cut/working_host.hpp"

namespace korvo::geometry {
namespace {

using namespace test::prism;
namespace ext = pc::extension;
using pc::frame::Obb;

TEST(PrismFrame, ContainsUsesOpenEndsAndTheUpperSlabOnInnerLevels) {
  // Slab 0: unit square on [0, 1]; slab 1: the half-size concentric square on [1, 2].
  const PrismFrame f = stacked_frame({0, 1, 2}, {rect(0, 0, 1, 1), rect(0.25, 0.25, 0.75, 0.75)});
  struct Case {
    Vector3 p;
    bool in;
  };
  for (const Case& c : std::vector<Case>{{{0.1, 0.1, 0.0}, false},    // on the first level
                                         {{0.5, 0.5, 2.0}, false},    // on the last level
                                         {{0.1, 0.1, 0.5}, true},     // slab 0, outside ring 1
                                         {{0.1, 0.1, 1.0}, false},    // inner level: ring 1 decides
                                         {{0.5, 0.5, 1.0}, true},
                                         {{0.5, 0.5, 1.5}, true},
                                         {{1.5, 0.5, 0.5}, false}}) {
    EXPECT_EQ(f.contains(c.p), c.in) << c.p.x << " " << c.p.y << " " << c.p.z;
  }
  EXPECT_DOUBLE_EQ(f.volume(), 1.0 + 0.25);
  EXPECT_DOUBLE_EQ(f.corner_mag(), 2.0);
}

TEST(PrismFrame, CapXorMarksTheBandBetweenTwoRings) {
  const PrismFrame f = stacked_frame({0, 1, 2}, {rect(0, 0, 1, 1), rect(0.25, 0.25, 0.75, 0.75)});
  EXPECT_TRUE(pc::frame::cap_xor(f.rings, 1, 0.1, 0.5));
  EXPECT_FALSE(pc::frame::cap_xor(f.rings, 1, 0.5, 0.5));
  EXPECT_TRUE(pc::frame::cap_xor(f.rings, 0, 0.5, 0.5));
  EXPECT_TRUE(pc::frame::cap_xor(f.rings, 0, 0.1, 0.1));
  EXPECT_TRUE(pc::frame::cap_xor(f.rings, 2, 0.5, 0.5));
  EXPECT_FALSE(pc::frame::cap_xor(f.rings, 2, 0.1, 0.1));
}

TEST(PrismFrame, ObbOverlapMargins) {
  auto cube = [](double x, const Placement& at = {}) {
    Obb o;
    o.axes = {at.dir({1, 0, 0}), at.dir({0, 1, 0}), at.dir({0, 0, 1})};
    o.lo = {x, 0, 0};
    o.hi = {x + 1, 1, 1};
    return o;
  };
  Obb corner = cube(1.0);
  corner.lo = {1, 1, 1};
  corner.hi = {2, 2, 2};
  const Placement turned = rotation({0, 0, 1}, M_PI / 4);
  struct Case {
    Obb b;
    double margin;
    bool overlap;
  };
  for (const Case& c : std::vector<Case>{{cube(1.0005), 0.001, true},
                                         {cube(1.0005), 0.0001, false},
                                         {corner, 1e-9, true},
                                         {cube(3.0), 0.5, false},
                                         {cube(0.5), 0.0, true},
                                         // Rotated 45 degrees about z, seen from the side.
                                         {cube(1.5, turned), 0.0, false}}) {
    EXPECT_EQ(pc::frame::obb_overlaps(cube(0.0), c.b, c.margin), c.overlap);
  }
}

TEST(PrismCutTriangles, MeshConversionRefusesBrokenMeshes) {
  Mesh seven;
  seven.positions = {0, 0, 0, 1, 0, 0, 0};
  Mesh ten;
  ten.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  ten.indices = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
  Mesh out_of_range = ten;
  out_of_range.indices = {0, 1, 3};
  Mesh nan = ten;
  nan.indices = {0, 1, 2};
  nan.positions[4] = NAN;
  for (const Mesh* m : {&seven, &ten, &out_of_range, &nan}) EXPECT_FALSE(pc::ptri::ptris_from_mesh(*m).has_value());
}

TEST(PrismCutTriangles, FaceNormalsAndRoundTrip) {
  Mesh m;
  m.positions = {0, 0, 0, 2, 0, 0, 0, 2, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  m.indices = {0, 1, 2, 3, 4, 5};  // the second is collinear
  m.origin = {10, 20, 30};
  m.rtc_rebased = true;
  const auto tris = pc::ptri::ptris_from_mesh(m);
  ASSERT_TRUE(tris.has_value());
  ASSERT_EQ(tris->size(), 2U);
  for (const Vector3& n : (*tris)[0].n) EXPECT_EQ(n, (Vector3{0, 0, 1}));
  for (const Vector3& n : (*tris)[1].n) EXPECT_EQ(n, (Vector3{0, 0, 1}));
  const Mesh back = pc::ptri::mesh_from_ptris(*tris, m);
  EXPECT_EQ(back.vertex_count(), 6U);
  EXPECT_EQ(back.positions, m.positions);
  EXPECT_EQ(back.origin, m.origin);
  EXPECT_TRUE(back.rtc_rebased);
  EXPECT_FALSE(back.placed);
  for (std::size_t v = 0; v < back.vertex_count(); ++v) {
    const Vector3 n{back.normals[3 * v], back.normals[3 * v + 1], back.normals[3 * v + 2]};
    EXPECT_NEAR(n.norm(), 1.0, 1e-6);
  }
}

TEST(PrismCutTriangles, CrossingsAreSharedBitForBit) {
  pc::face::CrossingCache cache;
  const Vector3 a{0.1, 0.7, -0.3}, b{0.9, -0.2, 1.3}, n = Vector3{0.3, 0.4, 0.5} / Vector3{0.3, 0.4, 0.5}.norm();
  const Vector3 x = pc::face::cached_crossing(cache, 3, n, a, b, 0.5);
  pc::face::CrossingCache fresh;
  const Vector3 y = pc::face::cached_crossing(fresh, 3, n, b, a, 0.5);
  EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
  EXPECT_NEAR(n.dot(x), 0.5, 1e-12);
}

// A closed box of 12 triangles as positions and index triples.
struct Soup {
  std::vector<Vector3> pos;
  std::vector<std::array<std::size_t, 3>> tris;
};
Soup soup_of(const std::vector<PTri>& tris) {
  Soup s;
  for (const PTri& t : tris) {
    std::array<std::size_t, 3> idx{};
    for (int k = 0; k < 3; ++k) {
      std::size_t i = 0;
      while (i < s.pos.size() && !(s.pos[i] == t.p[k])) ++i;
      if (i == s.pos.size()) s.pos.push_back(t.p[k]);
      idx[k] = i;
    }
    s.tris.push_back(idx);
  }
  return s;
}

TEST(PrismProfile, CrossSectionOfABoxCrossesEveryEdge) {
  const Soup s = soup_of(box_tris({0, 0, 0}, {2, 1, 3}));
  const auto ring = pc::profile::cross_section_ring(s.pos, s.tris, {0, 0, 1}, 1.5, {1, 0, 0}, {0, 1, 0});
  ASSERT_TRUE(ring.has_value());
  // Four vertical edges and four side diagonals.
  EXPECT_EQ(ring->size(), 8U);
  EXPECT_EQ(ring->front(), (Point2{0, 0}));  // the smallest bit patterns
  auto r = *ring;
  pc::profile::simplify_collinear(r, 1e-6);
  ASSERT_EQ(r.size(), 4U);
  const auto area = pc::profile::ccw_area(r);
  ASSERT_TRUE(area.has_value());
  EXPECT_DOUBLE_EQ(*area, 2.0);
}

TEST(PrismProfile, SectionsThatAreNotOneLoopAreRefused) {
  // Two disjoint boxes: two loops.
  auto two = box_tris({0, 0, 0}, {1, 1, 1});
  const auto b = box_tris({2, 0, 0}, {3, 1, 1});
  two.insert(two.end(), b.begin(), b.end());
  const Soup s = soup_of(two);
  EXPECT_FALSE(pc::profile::cross_section_ring(s.pos, s.tris, {0, 0, 1}, 0.5, {1, 0, 0}, {0, 1, 0}));
  // A plane that misses, and an empty mesh.
  const Soup one = soup_of(box_tris({0, 0, 0}, {1, 1, 1}));
  EXPECT_FALSE(pc::profile::cross_section_ring(one.pos, one.tris, {0, 0, 1}, 5.0, {1, 0, 0}, {0, 1, 0}));
  EXPECT_FALSE(pc::profile::cross_section_ring(one.pos, {}, {0, 0, 1}, 0.5, {1, 0, 0}, {0, 1, 0}));
  // A non-manifold point: two boxes sharing one vertical edge.
  auto touching = box_tris({0, 0, 0}, {1, 1, 1});
  const auto c = box_tris({1, 1, 0}, {2, 2, 1});
  touching.insert(touching.end(), c.begin(), c.end());
  const Soup t = soup_of(touching);
  EXPECT_FALSE(pc::profile::cross_section_ring(t.pos, t.tris, {0, 0, 1}, 0.5, {1, 0, 0}, {0, 1, 0}));
}

TEST(PrismProfile, RingOperations) {
  // Collinear points of a hexagon-like ring go; a triangle stays.
  std::vector<Point2> r{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {0, 1}};
  pc::profile::simplify_collinear(r, 1e-9);
  EXPECT_EQ(r, (std::vector<Point2>{{0, 0}, {3, 0}, {3, 1}, {0, 1}}));
  std::vector<Point2> tri{{0, 0}, {1, 0}, {0.5, 1e-12}};
  pc::profile::simplify_collinear(tri, 1.0);
  EXPECT_EQ(tri.size(), 3U);

  struct Case {
    std::vector<Point2> ring;
    std::optional<double> area;
    std::size_t size_after;
  };
  for (Case c : std::vector<Case>{{{{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1.0, 4},                       // clockwise
                                  {rect(0, 0, 2e-4, 2e-4), 4e-8, 4},
                                  {rect(0, 0, 5e-5, 5e-5), std::nullopt, 4},
                                  {{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1e-10, 0}}, 1.0, 4},           // repeated first
                                  {{{0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 1}}, 0.5, 3},               // repeats
                                  {{{0, 0}}, std::nullopt, 1}}) {
    const auto area = pc::profile::ccw_area(c.ring);
    EXPECT_EQ(area.has_value(), c.area.has_value());
    if (area && c.area) {
      EXPECT_NEAR(*area, *c.area, 1e-20);
    }
    EXPECT_EQ(c.ring.size(), c.size_after);
    if (c.ring.size() >= 3) {
      EXPECT_GE(ring_area(c.ring), 0.0);
    }
  }

  const auto in = pc::profile::ring_interior(rect(0, 0, 2, 1));
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(pc::plane2::inside(rect(0, 0, 2, 1), *in));
  const std::vector<Point2> l_shape{{0, 0}, {2, 0}, {2, 0.2}, {0.2, 0.2}, {0.2, 2}, {0, 2}};
  const auto in_l = pc::profile::ring_interior(l_shape);
  ASSERT_TRUE(in_l.has_value());
  EXPECT_TRUE(pc::plane2::inside(l_shape, *in_l));
  EXPECT_FALSE(pc::profile::ring_interior(std::vector<Point2>{{0, 0}, {1, 0}, {2, 0}}).has_value());
}

TEST(PrismBoxTree, QueriesAndExtremesEqualScans) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-50.0, 50.0), s(0.0, 3.0);
  std::vector<pc::BoxTree<3>::Box> boxes, points;
  for (int i = 0; i < 3000; ++i) {
    const double x = u(rng), y = u(rng), z = u(rng);
    boxes.push_back({x, y, z, x + s(rng), y + s(rng), z + s(rng)});
    points.push_back({x, y, z, x, y, z});
  }
  boxes.push_back({NAN, 0, 0, 1, 1, 1});  // reported by every query
  const pc::BoxTree<3> tree(boxes), cloud(points);
  for (int q = 0; q < 50; ++q) {
    const double x = u(rng), y = u(rng), z = u(rng), e = 4.0 * s(rng);
    const pc::BoxTree<3>::Box query{x, y, z, x + e, y + e, z + e};
    std::vector<std::uint32_t> expect;
    for (std::uint32_t i = 0; i + 1 < boxes.size(); ++i) {
      bool hit = true;
      for (int d = 0; d < 3; ++d) hit = hit && !(boxes[i][d] > query[3 + d] || query[d] > boxes[i][3 + d]);
      if (hit) expect.push_back(i);
    }
    expect.push_back(3000);
    EXPECT_EQ(tree.collect(query), expect);
    // any() with a choosy predicate: the answer of a scan, whichever overlapping box it meets first.
    for (const std::uint32_t m : {3U, 7U, 1000U}) {
      const bool scan = std::any_of(expect.begin(), expect.end(), [&](std::uint32_t i) { return i % m == 0; });
      EXPECT_EQ(tree.any(query, [&](std::uint32_t i) { return i % m == 0; }), scan) << q << " " << m;
    }
    EXPECT_TRUE(tree.any(query, [](std::uint32_t i) { return i == 3000; }));  // the box that is not a number
    EXPECT_FALSE(tree.any(query, [](std::uint32_t) { return false; }));
    const std::array<double, 3> a{u(rng), u(rng), u(rng)};
    double best = -INFINITY;
    for (const auto& p : points) best = std::fmax(best, (a[0] * p[0] + a[1] * p[1]) + a[2] * p[2]);
    EXPECT_EQ(cloud.max_dot(a), best);
  }
  EXPECT_EQ(pc::BoxTree<3>().max_dot({1, 0, 0}), -INFINITY);
  EXPECT_FALSE(pc::BoxTree<3>().any({0, 0, 0, 1, 1, 1}, [](std::uint32_t) { return true; }));
}

TEST(PrismHost, TreeAnswersEqualTheFullScan) {
  const auto host = fine_box_tris({0, 0, 0}, {4, 0.3, 3}, 6, rotation({1, 2, 3}, 0.7, {100, -50, 20}));
  const auto boxes = pc::ptri::boxes_of(host);
  const ext::HostView view(host, boxes);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 5.0);
  int inside = 0;
  for (int i = 0; i < 400; ++i) {
    const Vector3 local{u(rng), u(rng) * 0.1, u(rng)};
    const Vector3 p = rotation({1, 2, 3}, 0.7, {100, -50, 20}).apply(local);
    const bool expect = ext::point_inside(host, boxes, p);
    EXPECT_EQ(view.point_inside(p), expect);
    const bool truth = local.x > 0 && local.x < 4 && local.y > 0 && local.y < 0.3 && local.z > 0 && local.z < 3;
    EXPECT_EQ(expect, truth) << local.x << " " << local.y << " " << local.z;
    inside += expect;
  }
  EXPECT_GT(inside, 20);
  const ext::HostView empty({}, {});
  EXPECT_FALSE(empty.point_inside({0, 0, 0}));
}

// A wall 0.2 thick along y, 10 long and 3 high, with a rectangular prism along y.
struct WallCase {
  double y0, y1;             // the prism's levels along y
  double expect_y0, expect_y1;
};

TEST(PrismExtension, CapsMoveOutOnlyWhereTheSlabIsFreeAndOutside) {
  const auto host = box_tris({0, 0, 0}, {10, 0.2, 3});
  const auto boxes = pc::ptri::boxes_of(host);
  const ext::HostView view(host, boxes);
  // Local axes: u = x, v = z, w = -y... keep it right-handed: u = x, v = -z? use u = z, v = x, w = y.
  const Placement axes{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {}};
  for (const WallCase& c : std::vector<WallCase>{
           {0.0, 0.2, -0.02, 0.22},     // through: both caps in the faces move by 0.1 x 0.2
           {0.0, 0.1, -0.01, 0.1},      // blind recess from y = 0: the bottom stays
           {0.05, 0.15, 0.05, 0.15},    // buried inside: both stay
           {-10.0, 0.2, -10.5, 0.7},    // deep: the margin is at most 0.5
           {0.0, 0.02, -0.005, 0.02}}) {  // shallow: at least 0.005
    PrismFrame f = stacked_frame({c.y0, c.y1}, {rect(1, 1, 2, 2)}, axes);
    ext::extend_prism_caps(f, view);
    EXPECT_NEAR(f.levels.front(), c.expect_y0, 1e-12) << c.y0 << " " << c.y1;
    EXPECT_NEAR(f.levels.back(), c.expect_y1, 1e-12) << c.y0 << " " << c.y1;
  }
}

TEST(PrismExtension, EdgesMoveOutAlongTheirNeighbours) {
  // A notch through the top of the wall: its top edge (z = 3) lies in the wall's top face.
  const auto host = box_tris({0, 0, 0}, {10, 0.2, 3});
  const auto boxes = pc::ptri::boxes_of(host);
  const ext::HostView view(host, boxes);
  const Placement axes{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}, {}};  // u = x, v = z, w = -y
  PrismFrame f = stacked_frame({-0.22, 0.02}, {rect(1, 2, 2, 3)}, axes);
  ext::extend_profile_edges(f, view);
  ASSERT_EQ(f.rings[0].size(), 4U);
  // Only the top edge moved, by 0.1 of its length; its neighbours grew along their own lines.
  EXPECT_NEAR(f.bbox_max.y, 3.1, 1e-12);
  EXPECT_NEAR(f.bbox_min.y, 2.0, 1e-12);
  EXPECT_NEAR(f.bbox_min.x, 1.0, 1e-12);
  EXPECT_NEAR(f.bbox_max.x, 2.0, 1e-12);
  EXPECT_NEAR(f.areas[0], 1.1, 1e-12);

  // A window inside the wall keeps its outline.
  PrismFrame inside = stacked_frame({-0.22, 0.02}, {rect(1, 1, 2, 2)}, axes);
  const auto before = inside.rings[0];
  ext::extend_profile_edges(inside, view);
  EXPECT_EQ(inside.rings[0], before);

  // Without a host every edge that passes the geometric gates moves.
  PrismFrame free = stacked_frame({0, 1}, {rect(0, 0, 1, 1)});
  const ext::HostView none({}, {});
  ext::extend_profile_edges(free, none);
  // Each edge moves by 0.1 of its current length, so later edges move a little further.
  EXPECT_NEAR(free.areas[0], (1.11 + 0.1211) * (1.111 + 0.1), 1e-9);
}

TEST(PrismCapCdt, PoolMergesWithinTheToleranceInBothCoordinates) {
  pc::cap_cdt::PointPool pool(1e-6);
  const auto a = pool.intern({1.0, 1.0}, {1, 1, 0}, {0, 0, 1});
  EXPECT_EQ(pool.intern({1.0 + 9e-7, 1.0 - 9e-7}, {9, 9, 9}, {1, 0, 0}), a);
  EXPECT_NE(pool.intern({1.0 + 2e-6, 1.0}, {0, 0, 0}, {0, 0, 1}), a);
  EXPECT_EQ(pool.points3()[a], (Vector3{1, 1, 0}));  // the first one keeps its position
  // Across a cell boundary (cells are 4e-6 wide).
  const auto b = pool.intern({4e-6 - 1e-7, 0.0}, {}, {});
  EXPECT_EQ(pool.intern({4e-6 + 1e-7, 0.0}, {}, {}), b);
}

TEST(PrismCapCdt, CrossingsSplitBothSegmentsAndTJunctionsSplitTheOther) {
  const pc::cap_cdt::Lift lift = [](Point2 p) { return Vector3{p.x, p.y, 7.0}; };
  {
    pc::cap_cdt::PointPool pool(1e-9);
    const auto a = pool.intern({0, 0}, {}, {}), b = pool.intern({2, 2}, {}, {});
    const auto c = pool.intern({0, 2}, {}, {}), d = pool.intern({2, 0}, {}, {});
    std::vector<pc::cap_cdt::Segment> s{{a, b}, {c, d}};
    pc::cap_cdt::resolve_crossings(pool, lift, s);
    ASSERT_EQ(pool.size(), 5U);
    EXPECT_EQ(pool.points3()[4], (Vector3{1, 1, 7}));
    EXPECT_EQ(s, (std::vector<pc::cap_cdt::Segment>{{0, 4}, {2, 4}, {4, 1}, {4, 3}}));
  }
  {
    // (1, 3e-9) lies within 4 x tolerance of the segment (0,0)-(2,0): a T-junction.
    pc::cap_cdt::PointPool pool(1e-9);
    const auto a = pool.intern({0, 0}, {}, {}), b = pool.intern({2, 0}, {}, {});
    const auto c = pool.intern({1, 3e-9}, {}, {}), d = pool.intern({1, 1}, {}, {});
    std::vector<pc::cap_cdt::Segment> s{{a, b}, {c, d}};
    pc::cap_cdt::resolve_crossings(pool, lift, s);
    EXPECT_EQ(pool.size(), 4U);
    EXPECT_EQ(s, (std::vector<pc::cap_cdt::Segment>{{0, 2}, {2, 1}, {2, 3}}));
  }
  {
    // Collinear overlap: each is split at the other's inner end, nothing is intersected.
    pc::cap_cdt::PointPool pool(1e-9);
    const auto a = pool.intern({0, 0}, {}, {}), b = pool.intern({2, 0}, {}, {});
    const auto c = pool.intern({1, 0}, {}, {}), d = pool.intern({3, 0}, {}, {});
    std::vector<pc::cap_cdt::Segment> s{{a, b}, {c, d}};
    pc::cap_cdt::resolve_crossings(pool, lift, s);
    EXPECT_EQ(pool.size(), 4U);
    EXPECT_EQ(s, (std::vector<pc::cap_cdt::Segment>{{0, 2}, {1, 3}, {2, 1}}));
  }
}

TEST(PrismCapCdt, ManySegmentsTakeTheSamePathAsAFewDo) {
  // A grid of horizontal and vertical segments (beyond the direct pair limit): every crossing is
  // one shared new point, every segment split at every crossing.
  const int n = 20;
  pc::cap_cdt::PointPool pool(1e-9);
  std::vector<pc::cap_cdt::Segment> s;
  for (int i = 0; i < n; ++i) {
    const double c = 0.5 + i;
    s.emplace_back(pool.intern({c, 0}, {}, {}), pool.intern({c, double(n)}, {}, {}));
    s.emplace_back(pool.intern({0, c}, {}, {}), pool.intern({double(n), c}, {}, {}));
  }
  pc::cap_cdt::resolve_crossings(pool, [](Point2 p) { return Vector3{p.x, p.y, 0}; }, s);
  EXPECT_EQ(pool.size(), std::size_t(4 * n + n * n));
  EXPECT_EQ(s.size(), std::size_t(2 * n * (n + 1)));
}

TEST(PrismCapCdt, XorCapCoversTheBandFacingTheHole) {
  // Host: a big box around the cap plane; two rings meeting at level 1.
  const auto host = box_tris({-5, -5, -5}, {5, 5, 5});
  const auto boxes = pc::ptri::boxes_of(host);
  const ext::HostView view(host, boxes);
  const PrismFrame f = stacked_frame({0, 1, 2}, {rect(0, 0, 1, 1), rect(0.25, 0.25, 0.75, 0.75)});
  const std::vector<Point2> outline{{-0.1, -0.1}, {1.1, -0.1}, {1.1, 1.1}, {-0.1, 1.1}};
  std::vector<Vector3> outline3;
  for (const Point2& p : outline) outline3.push_back(f.lift(p, 1.0));
  std::vector<PTri> out;
  ASSERT_TRUE(pc::cap_cdt::cap_cdt_xor(f, outline, outline3, f.rings, {}, {}, 1, view, out));
  double area = 0.0;
  for (const PTri& t : out) {
    const Vector3 c = (t.p[1] - t.p[0]).cross(t.p[2] - t.p[0]);
    EXPECT_LT(c.z, 0.0);  // over ring 0 only: facing -w
    EXPECT_EQ(t.n[0], (Vector3{0, 0, -1}));
    area += 0.5 * c.norm();
  }
  EXPECT_NEAR(area, 1.0 - 0.25, 1e-12);

  // Outside the host nothing is kept, and that is no failure.
  const ext::HostView none({}, {});
  std::vector<PTri> nothing;
  EXPECT_TRUE(pc::cap_cdt::cap_cdt_xor(f, outline, outline3, f.rings, {}, {}, 1, none, nothing));
  EXPECT_TRUE(nothing.empty());
}

Mesh soup_mesh(const std::vector<PTri>& t) { return pc::ptri::mesh_from_ptris(t, Mesh{}); }

TEST(PrismChecks, VolumeBoundsTable) {
  const Mesh host = soup_mesh(box_tris({0, 0, 0}, {4, 4, 4}));
  // The host with a 1 x 1 x 1 cube cavity: volume 63.
  auto cavity = box_tris({1, 1, 1}, {2, 2, 2});
  for (PTri& t : cavity) std::swap(t.p[1], t.p[2]);
  auto with_cavity = box_tris({0, 0, 0}, {4, 4, 4});
  with_cavity.insert(with_cavity.end(), cavity.begin(), cavity.end());
  const Mesh cut = soup_mesh(with_cavity);
  auto grown_tris = box_tris({0, 0, 0}, {4, 4, 5});
  const Mesh grown = soup_mesh(grown_tris);
  struct Case {
    const Mesh* b;
    double expected;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{&cut, 1.0, true},
                                         {&cut, 2.0, true},
                                         {&cut, 0.5, false},
                                         {&cut, -1.0, false},
                                         {&cut, NAN, false},
                                         {&cut, INFINITY, false},
                                         {&host, 0.0, true},
                                         {&grown, 10.0, false}}) {
    EXPECT_EQ(pc::checks::result_volume_within_bounds(host, *c.b, c.expected), c.ok) << c.expected;
  }
  // A flat host has no volume to remove from.
  const Mesh flat = soup_mesh(box_tris({0, 0, 0}, {4, 4, 0}));
  EXPECT_FALSE(pc::checks::result_volume_within_bounds(flat, flat, 1.0));

  EXPECT_FALSE(pc::checks::consolidated_change_is_measurable(host, host));
  EXPECT_TRUE(pc::checks::consolidated_change_is_measurable(host, cut));
  const auto iv = pc::checks::mesh_change_interval(host, cut);
  EXPECT_NEAR(iv.base, 64.0, 1e-9);
  EXPECT_NEAR(iv.change, -1.0, 1e-9);
  EXPECT_NEAR(iv.spread, 0.0, 1e-9);
}

TEST(PrismChecks, PartitionAndMeasurableRegion) {
  const auto host = box_tris({0, 0, 0}, {1, 1, 1});
  const auto boxes = pc::ptri::boxes_of(host);
  std::vector<PTri> kept(host.begin(), host.begin() + 8), removed(host.begin() + 8, host.end());
  EXPECT_TRUE(pc::checks::partition_consistent(host, kept, removed, boxes));
  removed.pop_back();
  EXPECT_FALSE(pc::checks::partition_consistent(host, kept, removed, boxes));
  EXPECT_FALSE(pc::checks::partition_consistent(host, host, {}, {}));

  EXPECT_TRUE(pc::checks::has_measurable_region(host, {}));
  const std::vector<PTri> flat(host.begin(), host.begin() + 2);  // the z = 0 face only
  EXPECT_FALSE(pc::checks::has_measurable_region(flat, {}));
  EXPECT_FALSE(pc::checks::has_measurable_region({}, {}));
  PTri thin;
  thin.p = {Vector3{0, 0, 0}, Vector3{1, 0, 0}, Vector3{0.5, 1e-6, 1e-6}};
  EXPECT_FALSE(pc::checks::has_measurable_region(std::vector<PTri>{thin}, {}));
}


// The host order of a working host: whatever the insertion pattern, walking the list gives the
// reference order and the labels increase strictly along it. Inserting again and again at one place
// (or nested, as repeated cuts of the same region do) runs out of room between labels and forces
// relabelling, at small and at large block sizes.
TEST(PrismWorkingHost, OrderedSlotsKeepOrderAndIncreasingLabels) {
  using pc::working::OrderedSlots;
  enum class Pattern { AfterFirst, AtEnd, Nested, RandomWithErasures };
  for (const Pattern pattern : {Pattern::AfterFirst, Pattern::AtEnd, Pattern::Nested, Pattern::RandomWithErasures}) {
    OrderedSlots list;
    std::vector<std::uint32_t> ref;
    std::uint32_t next_slot = 0;
    auto fresh = [&](std::size_t k) {
      std::vector<std::uint32_t> s;
      for (std::size_t i = 0; i < k; ++i) s.push_back(next_slot++);
      return s;
    };
    const auto start = fresh(12);
    list.insert_after(OrderedSlots::kNone, start);
    ref = start;
    std::mt19937 rng(7);
    std::uint32_t nested = ref[5];
    for (int op = 0; op < 3000; ++op) {
      const auto slots = fresh(1 + rng() % 7);
      std::uint32_t after = OrderedSlots::kNone;
      switch (pattern) {
        case Pattern::AfterFirst: after = ref.front(); break;
        case Pattern::AtEnd: break;
        case Pattern::Nested: after = nested; break;
        case Pattern::RandomWithErasures: after = ref[rng() % ref.size()]; break;
      }
      list.insert_after(after, slots);
      const auto at = after == OrderedSlots::kNone ? ref.end() : std::find(ref.begin(), ref.end(), after) + 1;
      ref.insert(at, slots.begin(), slots.end());
      if (pattern == Pattern::Nested) {
        // As a cut does: the pieces take the place of the triangle they replace.
        list.erase(nested);
        ref.erase(std::find(ref.begin(), ref.end(), nested));
        nested = slots[rng() % slots.size()];
      }
      if (pattern == Pattern::RandomWithErasures && ref.size() > 2 && rng() % 2 == 0) {
        const std::uint32_t gone = ref[rng() % ref.size()];
        list.erase(gone);
        ref.erase(std::find(ref.begin(), ref.end(), gone));
      }
    }
    std::vector<std::uint32_t> walked;
    bool increasing = true;
    for (std::uint32_t s = list.first(); s != OrderedSlots::kNone; s = list.next(s)) {
      if (!walked.empty() && !(list.label(walked.back()) < list.label(s))) increasing = false;
      walked.push_back(s);
    }
    EXPECT_EQ(walked, ref) << static_cast<int>(pattern);
    EXPECT_TRUE(increasing) << static_cast<int>(pattern);
  }
}

}  // namespace
}  // namespace korvo::geometry
