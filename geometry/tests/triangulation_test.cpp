// The polygon triangulation front end and the straight-corner thinning of face-set rings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvo/geometry/straight_corners.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::triangulation;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Indices = std::vector<std::size_t>;

double signed_area2(std::span<const Point2> pts, const Indices& tris) {
  double sum = 0.0;
  for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
    const Point2& a = pts[tris[t]];
    const Point2& b = pts[tris[t + 1]];
    const Point2& c = pts[tris[t + 2]];
    sum += (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
  }
  return sum / 2.0;
}

bool all_ccw(std::span<const Point2> pts, const Indices& tris) {
  for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
    if (signed_area2(pts, Indices{tris[t], tris[t + 1], tris[t + 2]}) < 0.0) return false;
  }
  return true;
}

std::string failure_text(const Error& e) { return e.message(); }

Ring2 regular(std::size_t n, bool clockwise = false) {
  Ring2 ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = (clockwise ? -1.0 : 1.0) * 6.283185307179586 * double(i) / double(n);
    ring.push_back({std::cos(a), std::sin(a)});
  }
  return ring;
}

// ---- 2D polygons ----

TEST(TriangulatePolygon, SmallRings) {
  struct Case {
    const char* name;
    Ring2 ring;
    Indices expected;
  };
  const Case cases[] = {
      {"triangle", {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2}},
      {"convex quad", {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {0, 1, 2, 0, 2, 3}},
      {"corner 1 reflex", {{0, 0}, {1, 1.4}, {2, 2}, {0, 2}}, {1, 2, 3, 1, 3, 0}},
      {"corner 2 reflex", {{0, 0}, {2, 0}, {0.8, 0.8}, {0, 2}}, {0, 1, 2, 0, 2, 3}},
      {"convex pentagon", regular(5), {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"clockwise pentagon keeps its winding", regular(5, true), {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"five collinear points", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
  };
  for (const Case& c : cases) {
    const auto r = triangulate_polygon(c.ring);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(TriangulatePolygon, EarClippingPath) {
  // A clockwise nonagon goes to ear clipping and comes back counter-clockwise.
  const Ring2 nonagon = regular(9, true);
  const auto a = triangulate_polygon(nonagon);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 21u);
  EXPECT_TRUE(all_ccw(nonagon, *a));

  // A hexagon with one reflex corner cannot be fanned from corner 0.
  const Ring2 hexagon{{0, 0}, {4, 0}, {4, 4}, {3, 4}, {2, 1}, {0, 4}};
  const auto b = triangulate_polygon(hexagon);
  ASSERT_TRUE(b);
  EXPECT_TRUE(all_ccw(hexagon, *b));
  EXPECT_DOUBLE_EQ(signed_area2(hexagon, *b), 11.5);
}

TEST(TriangulatePolygon, Failures) {
  const auto a = triangulate_polygon(Ring2{{0, 0}, {1, 1}});
  ASSERT_FALSE(a);
  EXPECT_EQ(failure_text(a.error()), "Triangulation failed: Need at least 3 points to triangulate");
  EXPECT_TRUE(a.error().is<Error::TriangulationFailed>());

  Ring2 bad = regular(9);
  bad[4].x = kNaN;
  const auto b = triangulate_polygon(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(failure_text(b.error()), "Triangulation failed: non-finite coordinate in polygon ring");

  const auto c = triangulate_polygon_with_holes(Ring2{{0, 0}, {1, 1}}, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(failure_text(c.error()), "Triangulation failed: Need at least 3 points in outer boundary");
}

TEST(TriangulatePolygonWithHoles, SmallHolesTakeNoPlace) {
  const Ring2 outer{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const auto only_small = triangulate_polygon_with_holes(outer, std::vector<Ring2>{{{1, 1}, {2, 2}}});
  ASSERT_TRUE(only_small);
  EXPECT_EQ(*only_small, *triangulate_polygon(outer));

  // The valid hole after a two-point hole starts right after the outer ring.
  const Ring2 hole{{2, 2}, {4, 2}, {4, 4}, {2, 4}};
  const auto r = triangulate_polygon_with_holes(outer, std::vector<Ring2>{{{1, 1}, {2, 2}}, hole});
  ASSERT_TRUE(r);
  Ring2 all = outer;
  all.insert(all.end(), hole.begin(), hole.end());
  EXPECT_EQ(*std::max_element(r->begin(), r->end()), 7u);
  EXPECT_TRUE(all_ccw(all, *r));
  EXPECT_DOUBLE_EQ(signed_area2(all, *r), 96.0);
}

TEST(RefinedImpl, DeclineAndFallback) {
  // A repeated ring point makes the refined triangulation decline.
  const auto ring_with_repeat = [](std::size_t n) {
    Ring2 ring = regular(n);
    ring[n / 2] = ring[n / 2 - 1];
    return ring;
  };
  const auto big = refined_impl(ring_with_repeat(5000), {}, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(failure_text(big.error()),
            "Triangulation failed: the quality CDT declined 5000 vertices, past the earcut limit of 4096");

  const Ring2 mid = ring_with_repeat(3000);
  const auto fallback = refined_impl(mid, {}, 4096);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->vertices, mid);
  EXPECT_TRUE(all_ccw(fallback->vertices, fallback->indices));

  const auto refined = refined_impl(regular(40), std::vector<Ring2>{{{0, 0}, {0.1, 0}}});
  ASSERT_TRUE(refined);
  EXPECT_GT(refined->vertices.size(), 40u);
  EXPECT_NEAR(signed_area2(refined->vertices, refined->indices), signed_area2(regular(40), *triangulate_polygon(regular(40))),
              1e-9);

  const auto few = refined_impl(Ring2{{0, 0}, {1, 0}}, {});
  ASSERT_FALSE(few);
  EXPECT_EQ(failure_text(few.error()), "Triangulation failed: Need at least 3 points in outer boundary");
}

// ---- Planar 3D faces ----

TEST(PolygonNormal, Cases) {
  struct Case {
    const char* name;
    Ring3 ring;
    Point3 expected;
  };
  const Case cases[] = {
      {"two points", {{0, 0, 0}, {1, 0, 0}}, {0, 0, 1}},
      {"collinear", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 0, 1}},
      {"ccw square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 0, 1}},
      {"cw square", {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {0, 0, -1}},
      {"wall", {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 0.5}}, {1, 0, 0}},
      // The halves of a bow tie turn opposite ways: Newell's sum of equal and opposite lobes.
      {"bow tie", {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 2, 0}}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    const Point3 n = calculate_polygon_normal(c.ring);
    EXPECT_NEAR(n.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(n.y, c.expected.y, 1e-12) << c.name;
    EXPECT_NEAR(n.z, c.expected.z, 1e-12) << c.name;
  }
  // A skewed bow tie: Newell's normal of the larger lobe.
  const Point3 skew = calculate_polygon_normal(Ring3{{0, 0, 0}, {3, 3, 0}, {3, 0, 0}, {0, 1, 0}});
  EXPECT_NEAR(std::abs(skew.z), 1.0, 1e-12);
}

TEST(PlanarBasis, RightHandedAndKeepsWinding) {
  const Ring3 wall{{0, 0, 0}, {0, 2, 0}, {0, 2, 3}, {0, 0, 3}};
  const Point3 n = calculate_polygon_normal(wall);
  const PlanarProjection p = project_to_2d(wall, n);
  // Normal (1, 0, 0): reference axis Y, u = n x Y = (0, 0, 1).
  EXPECT_EQ(p.u, (Point3{0, 0, 1}));
  EXPECT_EQ(p.origin, wall[0]);
  ASSERT_EQ(p.points.size(), 4u);
  double area = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Point2& a = p.points[i];
    const Point2& b = p.points[(i + 1) % 4];
    area += a.x * b.y - b.x * a.y;
  }
  EXPECT_NEAR(area / 2.0, 6.0, 1e-12);
  EXPECT_TRUE(project_to_2d(Ring3{}, n).points.empty());
  EXPECT_EQ(project_to_2d_with_basis(Ring3{{0, 5, 7}}, p.origin, p.u, p.v), (std::vector<Point2>{{7, -5}}));
}

TEST(AxisEarcut, FollowsTheRingDirection) {
  const Ring3 wall{{0, 0, 0}, {0, 4, 0}, {0, 4, 4}, {0, 3, 4}, {0, 2, 1}, {0, 0, 4}};
  const auto r = axis_earcut(wall, Point3{1, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 12u);
  // In (y, z) the ring runs counter-clockwise, so the triangles do too.
  Ring2 yz;
  for (const Point3& p : wall) yz.push_back({p.y, p.z});
  EXPECT_TRUE(all_ccw(yz, *r));
  Ring3 reversed(wall.rbegin(), wall.rend());
  const auto back = axis_earcut(reversed, Point3{1, 0, 0});
  ASSERT_TRUE(back);
  Ring2 yz_rev(yz.rbegin(), yz.rend());
  EXPECT_DOUBLE_EQ(signed_area2(yz_rev, *back), -11.5);
}

TEST(QuadSplit3d, TurnsDecide) {
  EXPECT_EQ(quad_split_3d({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}), (std::array<std::uint32_t, 6>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(quad_split_3d({0, 0, 0}, {1, 1.4, 0}, {2, 2, 0}, {0, 2, 0}), (std::array<std::uint32_t, 6>{1, 2, 3, 1, 3, 0}));
}

TEST(ZeroAreaTriangles, CountsAgainstTheRingArea) {
  const Ring3 ring{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  EXPECT_EQ(zero_area_triangles(ring, Indices{0, 1, 2, 0, 2, 3, 0, 3, 4, 1, 2}), 1u);
  EXPECT_EQ(zero_area_triangles(ring, Indices{0, 1, 9}), 0u);
}

TEST(PlanarFace, Ladder) {
  const auto few = triangulate_planar_face(Ring3{{0, 0, 0}, {1, 0, 0}}, {});
  ASSERT_FALSE(few);
  EXPECT_EQ(failure_text(few.error()), "Triangulation failed: Need at least 3 points in a planar face");

  // A non-finite ring of five points without holes falls back to the fan.
  const Ring3 bad{{0, 0, 0}, {1, 0, 0}, {kNaN, 1, 0}, {1, 2, 0}, {0, 2, 0}};
  const auto fan = triangulate_planar_face(bad, {});
  ASSERT_TRUE(fan);
  EXPECT_EQ(*fan, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}));

  // With a hole ring the failure is reported, wrapping the inner text.
  const auto holed = triangulate_planar_face(bad, std::vector<Ring3>{{{0.2, 0.2, 0}, {0.4, 0.2, 0}, {0.3, 0.4, 0}}});
  ASSERT_FALSE(holed);
  EXPECT_EQ(failure_text(holed.error()),
            "Triangulation failed: planar face triangulation with holes failed: Triangulation failed: non-finite "
            "coordinate in polygon ring");

  // A two-point hole ring is triangulated as if absent, but a failure is still an error.
  const Ring3 square{{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
  const auto two = triangulate_planar_face(square, std::vector<Ring3>{{{1, 1, 0}, {2, 2, 0}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 6u);
  const Ring3 bad_quad{{0, 0, 0}, {4, 0, 0}, {4, kNaN, 0}, {0, 4, 0}, {0, 2, 0}, {0, 1, 0}};
  EXPECT_FALSE(triangulate_planar_face(bad_quad, std::vector<Ring3>{{{1, 1, 0}, {2, 2, 0}}}));

  // A face with a hole: outer ring first, then the hole.
  const auto with_hole =
      triangulate_planar_face(square, std::vector<Ring3>{{{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}});
  ASSERT_TRUE(with_hole);
  EXPECT_EQ(with_hole->size(), 24u);
}

TEST(PlanarFace, ZeroAreaTrianglesTryTheProjectedRing) {
  // A ring with a straight corner: whichever triangulation has fewer slivers wins, and the
  // result is always a valid triangulation of the face.
  const Ring3 ring{{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {4, 4, 0}, {2, 5, 0}, {0, 4, 0}};
  const auto r = triangulate_planar_face(ring, {});
  ASSERT_TRUE(r);
  Indices idx(r->begin(), r->end());
  EXPECT_EQ(zero_area_triangles(ring, idx), 0u);
}

Ring3 square_with_midpoints(double z = 0.0) {
  return {{0, 0, z}, {1, 0, z}, {2, 0, z}, {2, 1, z}, {2, 2, z}, {1, 2, z}, {0, 2, z}, {0, 1, z}};
}

TEST(CornersLosingAnEdge, Cases) {
  EXPECT_EQ(corners_losing_an_edge(Ring3{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}), std::vector<bool>(4, false));
  // Exact midpoints never lose an edge: the clipper uses them as ear corners.
  EXPECT_EQ(corners_losing_an_edge(square_with_midpoints()), std::vector<bool>(8, false));
  // A midpoint bulging out by 1e-9 is clipped off as a sliver ear: both its edges are lost.
  const Ring3 bump{{0, 0, 0}, {1, -1e-9, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  EXPECT_EQ(corners_losing_an_edge(bump), (std::vector<bool>{true, true, true, false, false}));
}

// ---- Straight corners ----


TEST(StraightCorners, MidpointsOfASquareGo) {
  StraightCorners sc;
  const Ring3 ring = square_with_midpoints();
  sc.note_ring(ring, false);
  sc.settle(std::vector<Ring3>{ring});
  EXPECT_EQ(sc.kept_corners(ring), (std::vector<std::size_t>{0, 2, 4, 6}));
}

TEST(StraightCorners, MidpointThatIsATrueCornerElsewhereStays) {
  StraightCorners sc;
  const Ring3 ring = square_with_midpoints();
  sc.note_ring(ring, false);
  // (1, 0, 0) is a true corner of a neighbouring face.
  const Ring3 other{{1, 0, 0}, {1, -1, 0}, {3, -1, 0}};
  sc.note_ring(other, false);
  EXPECT_EQ(sc.kept_corners(ring), (std::vector<std::size_t>{0, 1, 2, 4, 6}));
}

TEST(StraightCorners, RingsThatNeverMarkStraight) {
  struct Case {
    const char* name;
    Ring3 ring;
    bool no_straight;
  };
  Ring3 big;
  for (int i = 0; i < 33; ++i) big.push_back({double(i), 0, 0});
  big.push_back({0, 5, 0});
  const Case cases[] = {
      {"flagged ring", square_with_midpoints(), true},
      {"three corners", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, false},
      {"more than 32 corners", big, false},
  };
  for (const Case& c : cases) {
    StraightCorners sc;
    sc.note_ring(c.ring, c.no_straight);
    EXPECT_FALSE(sc.kept_corners(c.ring)) << c.name;
  }
}

TEST(StraightCorners, LargeRingsDropOnlyCornersThatLoseAnEdge) {
  // Ten corners: of the straight corners (1, 2, 3, 6, 7, 8) only those whose edges the ear
  // clipping loses (1 and 2, around the sliver bump) go.
  const Ring3 ring{{0, 0, 0}, {1, -1e-9, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0},
                   {4, 2, 0}, {3, 2, 0},     {2, 2, 0}, {1, 2, 0}, {0, 2, 0}};
  StraightCorners sc;
  sc.note_ring(ring, false);
  EXPECT_EQ(sc.kept_corners(ring), (std::vector<std::size_t>{0, 3, 4, 5, 6, 7, 8, 9}));
  // Exact midpoints in a ring of ten are never lost: nothing goes.
  Ring3 exact = ring;
  exact[1].y = 0.0;
  StraightCorners sc2;
  sc2.note_ring(exact, false);
  EXPECT_FALSE(sc2.kept_corners(exact));
}

TEST(StraightCorners, NeighbourhoodGrid) {
  const Ring3 ring = square_with_midpoints();
  // Cell size 0: no neighbourhood test.
  StraightCorners off(0.0);
  off.note_ring(ring, false);
  EXPECT_TRUE(off.dissolves({1, 0, 0}));
  // A kept corner position of another ring right next to the midpoint (1, 0, 0) keeps it.
  StraightCorners on(0.5);
  on.note_ring(ring, false);
  on.note_ring(Ring3{{1.2, -0.2, 0}, {1.4, -3, 0}, {3, -3, 0}}, false);
  EXPECT_FALSE(on.dissolves({1, 0, 0}));
  EXPECT_TRUE(on.dissolves({1, 2, 0}));
  const auto kept = on.kept_corners(ring);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::size_t>{0, 1, 2, 4, 6}));
  EXPECT_DOUBLE_EQ(StraightCorners::cell_size_for(ring), 2e-5);
  EXPECT_DOUBLE_EQ(StraightCorners::cell_size_for(Ring3{{100, 0, 0}, {101, 1, 0}}), 101e-5);
  EXPECT_EQ(StraightCorners::cell_size_for(Ring3{{1, 1, 1}}), 0.0);
}

TEST(StraightCorners, SliverGivesEveryCornerBack) {
  // Thinned to 5 corners, the polygon has a needle: all corners come back, in every ring.
  const Ring3 ring{{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 1e-4, 0}, {5, 1, 0}, {0, 1e-4, 0}};
  StraightCorners sc;
  sc.note_ring(ring, false);
  ASSERT_TRUE(sc.kept_corners(ring));
  sc.settle(std::vector<Ring3>{ring});
  EXPECT_FALSE(sc.kept_corners(ring));
}

TEST(StraightCorners, SignedZeroPositionsDiffer) {
  StraightCorners sc;
  const Ring3 ring = square_with_midpoints();
  sc.note_ring(ring, false);
  Ring3 negated = ring;
  negated[1].y = -0.0;  // (1, -0, 0): a position never noted
  const auto kept = sc.kept_corners(negated);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::size_t>{0, 1, 2, 4, 6}));
}

}  // namespace
