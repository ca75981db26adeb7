// The abutting-face weld and the plane-weld lifts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrangement_fixtures.hpp"
#include "kernel/abutting/weld.hpp"
#include "kernel/plane_weld/lift.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel {
namespace {

using testing::box;
namespace weld = abutting::weld;
namespace pw = plane_weld;

// The scan starts from -1e300, so an empty soup gives that value back instead of a coordinate.
double x_max_of(const Soup& s) {
  double m = -1e300;
  for (const auto& t : s) {
    for (const auto& p : t) m = std::max(m, p[0]);
  }
  return m;
}

TEST(AbuttingWeld, GapsAcrossFacingXFaces) {
  // This is the first double above 1 + 2^-16. Together with the 2^-16 row it pins the gap limit as
  // inclusive: the gap at the limit welds, and the next representable one does not.
  const double ulp_above = std::nextafter(1.0 + 0x1p-16, 2.0);
  struct Case {
    const char* name;
    double right_lo;   // the second box's low x face (the first box ends at x = 1)
    double y_lo;       // the second box's y range starts here (1 means only an edge touches)
    bool facing;
    bool welds;        // weld_facing_planes answers true
    double moved_to;   // the second box's low face after the weld
  };
  const Case cases[] = {
      {"gap 2^-17", 1.0 + 0x1p-17, 0.0, true, true, 1.0},
      {"gap 2^-16 still counts", 1.0 + 0x1p-16, 0.0, true, true, 1.0},
      {"gap 2^-16 plus one ulp", ulp_above, 0.0, false, false, ulp_above},
      {"exact contact", 1.0, 0.0, true, true, 1.0},
      {"edge contact only", 1.0 + 0x1p-17, 1.0, false, false, 1.0 + 0x1p-17},
      {"overlap, no facing", 0.5, 0.0, false, false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Soup a = box({0, 0, 0}, {1, 1, 1});
    // With y_lo = 1 this box covers y from 1 to 2 while the first covers 0 to 1, so their x faces
    // share no area even though the gap of 2^-17 is small enough.
    const Soup b = box({c.right_lo, c.y_lo, 0}, {2, c.y_lo + 1, 1});
    EXPECT_EQ(weld::face_each_other(a, b), c.facing);
    std::vector<weld::Component> comps;
    comps.emplace_back(a);
    comps.emplace_back(b);
    // The answer means that facing planes were found to coincide or were made to, not that a
    // vertex moved: the exact contact row answers true with both components left as they were.
    EXPECT_EQ(weld::weld_facing_planes(comps), c.welds);
    EXPECT_FALSE(comps[0].owned());
    // A component is expected to own its triangles exactly when its face had to move. In the 2^-17
    // row the low face goes from 1 + 2^-17 to 1, so the second component is owned. In the exact
    // contact row it stays borrowed.
    EXPECT_EQ(comps[1].owned(), c.right_lo != c.moved_to);
    double lo = 1e300;
    for (const auto& t : comps[1].tris()) {
      for (const auto& p : t) lo = std::min(lo, p[0]);
    }
    EXPECT_EQ(lo, c.moved_to);
    // The first box's high face must still be exactly 1.0, which shows that the second box was
    // moved onto the first and not the reverse.
    EXPECT_EQ(x_max_of(comps[0].take()), 1.0);
  }
}

TEST(AbuttingWeld, SlabsAndChainsAreLeftAlone) {
  // A component with a slot narrower than the gap (a face up at 1, a face down at 1 + 2^-17)
  // facing another component: welding would close the slot.
  {
    Soup a = box({0, 0, 0}, {1, 1, 1});
    // This box sits at y from 2 to 3, away from both the cube and b, so it touches neither. It
    // matters just for its low x plane, which lies at the same coordinate as b's low face.
    const Soup far = box({1 + 0x1p-17, 2, 0}, {2, 3, 1});
    a.insert(a.end(), far.begin(), far.end());
    const Soup b = box({1 + 0x1p-17, 0, 0}, {2, 1, 1});
    std::vector<weld::Component> comps;
    comps.emplace_back(a);
    comps.emplace_back(b);
    // The same gap of 2^-17 between two plain boxes does weld in the test above, so the refusal
    // here comes from the extra face inside component a.
    EXPECT_FALSE(weld::weld_facing_planes(comps));
    EXPECT_FALSE(comps[0].owned());
    EXPECT_FALSE(comps[1].owned());
  }
  // Two boxes facing a third across different gaps: three coordinates in one class.
  {
    const Soup a = box({0, 0, 0}, {1, 1, 1});
    // This box covers the lower half of z with a gap of 2^-18, and the next one covers the upper
    // half with 2^-17. The class therefore holds 1, 1 + 2^-18 and 1 + 2^-17.
    const Soup b = box({1 + 0x1p-18, 0, 0}, {2, 1, 0.5});
    const Soup c = box({1 + 0x1p-17, 0, 0.5}, {2, 1, 1});
    std::vector<weld::Component> comps;
    comps.emplace_back(a);
    comps.emplace_back(b);
    comps.emplace_back(c);
    EXPECT_TRUE(weld::weld_facing_planes(comps));  // the two halves touch exactly along z
    // Both boxes keep their own x gap to the first one. The true answer above comes from the
    // shared plane z = 0.5, where no coordinate has to change.
    EXPECT_FALSE(comps[1].owned());
    EXPECT_FALSE(comps[2].owned());
  }
}

TEST(AbuttingWeld, AxisPlanesOrderNegativeZeroFirst) {
  Soup s = box({-0.0, 0, 0}, {1, 1, 1});
  Soup t = box({0.0, 2, 0}, {1, 3, 1});
  // Make the second box's low face +0 and the first's -0 by construction; both face -x.
  s.insert(s.end(), t.begin(), t.end());
  const auto planes = weld::axis_planes(s, 0);
  // Since -0.0 == 0.0 holds, grouping planes by plain comparison would give one entry here. Two
  // entries show that the sign of zero keeps them apart.
  ASSERT_EQ(planes.negative.size(), 2u);
  // The sign bit has to be read directly, because an equality check would accept either zero in
  // either slot.
  EXPECT_TRUE(std::signbit(planes.negative[0].coord));
  EXPECT_FALSE(std::signbit(planes.negative[1].coord));
  EXPECT_EQ(planes.positive.size(), 1u);  // both x = 1 faces merge
}

TEST(PlaneWeldLift, ExactOnPlaneWeld) {
  const Triangle3 t{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  struct Case {
    const char* name;
    Triangle3 tri;
    Point3 p;
    bool some;
  };
  // The refused rows each break a different precondition. For p = (9, 0, 1) the foot on t is (9,
  // 0, 0), nine times the edge to (1, 0, 0) and so past the bound of 8. The corner 0.1 has no
  // finite binary form, and the collinear and repeated corners span no plane.
  const Case cases[] = {
      {"foot inside", t, {0.25, 0.25, 0.5}, true},
      {"on the plane", t, {0.5, 0.125, 0}, true},
      {"collinear corners", {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, {0, 1, 0}, false},
      {"repeated corner", {{{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}}, {0, 1, 0}, false},
      {"coefficient beyond 8", t, {9, 0, 1}, false},
      {"corner off the grid", {{{0.1, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {0.2, 0.2, 1}, false},
      {"corner too large", {{{9e18 / 65536, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {0.2, 0.2, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = pw::lift::exact_on_plane_weld(c.p, c.tri);
    ASSERT_EQ(l.has_value(), c.some);
    if (!l) continue;
    // Zero from the predicate means that the lifted point is coplanar with the three corners, with
    // no tolerance allowed.
    EXPECT_EQ(robust::orient3d(c.tri[0].data(), c.tri[1].data(), c.tri[2].data(), l->data()), 0.0);
    EXPECT_TRUE(pw::lift::on_grid36(*l));
    // The accepted rows use the plane z = 0, where the true foot keeps x and y. The tolerance of
    // 2^-20 leaves room for snapping to the grid.
    EXPECT_NEAR((*l)[0], c.p[0], 0x1p-20);
    EXPECT_NEAR((*l)[1], c.p[1], 0x1p-20);
  }
  // A tilted plane: the lift lies exactly on it.
  const Triangle3 tilt{{{0, 0, 0}, {1, 0, 0.375}, {0, 1, 0.8125}}};
  // The plane is z = 0.375x + 0.8125y, which gives 0.68125 at (0.3, 0.7). Neither 0.3 nor 0.7 is
  // an exact double, so a foot that was simply rounded could miss the plane.
  const auto l = pw::lift::exact_on_plane_weld({0.3, 0.7, 0.9}, tilt);
  ASSERT_TRUE(l);
  EXPECT_EQ(robust::orient3d(tilt[0].data(), tilt[1].data(), tilt[2].data(), l->data()), 0.0);
}

TEST(PlaneWeldLift, AxisPlaneFootAndRescue) {
  EXPECT_EQ(pw::lift::exact_axis_plane_foot({5, 7, 9}, {{{1, 0, 0}, {1, 2, 0}, {1, 0, 3}}}), (Point3{1, 7, 9}));
  // The corners differ in x, y and z alike, so no axis is constant over the triangle and there is
  // no coordinate to replace.
  EXPECT_FALSE(pw::lift::exact_axis_plane_foot({5, 7, 9}, {{{0, 0, 0}, {1, 2, 0}, {2, 0, 3}}}));
  // The y value 0.1 is refused although the foot would merely carry it over: the coordinates that
  // are kept have to qualify too.
  EXPECT_FALSE(pw::lift::exact_axis_plane_foot({5, 0.1, 9}, {{{1, 0, 0}, {1, 2, 0}, {1, 0, 3}}}));

  using pw::axis_rescue::AxisPlane;
  const Triangle3 y_face{{{0, 1, 0}, {0, 1, 4}, {4, 1, 0}}};
  const Triangle3 y_face2{{{0, 1.5, 0}, {0, 1.5, 4}, {4, 1.5, 0}}};
  const Triangle3 z_face{{{0, 0, 2}, {4, 0, 2}, {0, 4, 2}}};
  const near_band::VertexSet none;
  struct Case {
    const char* name;
    std::vector<AxisPlane> planes;
    Point3 p;
    Point3 want;
  };
  // Each plane lists its axis, its coordinate on that axis, its reach and a triangle in it. In the
  // first row y is 1.25 + 2^-10, which is 0.25 - 2^-10 from 1.5 and 0.25 + 2^-10 from 1.0, so 1.5
  // wins. In the tie row both distances are 0.25 and the first listed plane is taken.
  const Case cases[] = {
      {"nearer plane wins", {{1, 1.5, 0.5, y_face2}, {1, 1.0, 0.5, y_face}}, {1, 1.25 + 0x1p-10, 1}, {1, 1.5, 1}},
      {"earlier on a tie", {{1, 1.0, 0.5, y_face}, {1, 1.5, 0.5, y_face2}}, {1, 1.25, 1}, {1, 1.0, 1}},
      {"two axes move", {{1, 1.0, 0.5, y_face}, {2, 2.0, 0.5, z_face}}, {1, 1.125, 2.25}, {1, 1.0, 2.0}},
      {"already on a plane keeps that axis", {{1, 1.0, 0.5, y_face}, {1, 1.5, 0.5, y_face2}}, {1, 1.0, 1}, {1, 1.0, 1}},
      {"out of reach", {{1, 1.0, 0.001, y_face}}, {1, 1.25, 1}, {1, 1.25, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rescue changes its argument and also returns the point, so it works on a copy and both
    // results are compared.
    Point3 p = c.p;
    EXPECT_EQ(pw::axis_rescue::complete_axis_rescue(p, c.planes, none), c.want);
    EXPECT_EQ(p, c.want);
  }
  near_band::VertexSet keep;
  // A vertex whose key is in this set must stay put. Without the entry the plane y = 1, just 0.125
  // away and within the reach of 0.5, would pull the point onto it.
  keep.try_emplace(near_band::vertex_key({1, 1.125, 1}), 1);
  Point3 p{1, 1.125, 1};
  const std::vector<AxisPlane> planes{{1, 1.0, 0.5, y_face}};
  EXPECT_EQ(pw::axis_rescue::complete_axis_rescue(p, planes, keep), (Point3{1, 1.125, 1}));
}

TEST(PlaneWeldLift, CornerTests) {
  const Triangle3 u{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  // Relative to the plane z = 0 of u, corner 0 lies above, corner 1 on it and corner 2 below. The
  // checks ask for opposite outer signs without fixing which side is positive.
  const Triangle3 t{{{0, 0, 1}, {0.5, 0.5, 0}, {0, 0, -1}}};
  const std::uint32_t c = pw::transversal::certificate(t, u);
  EXPECT_NE(pw::transversal::corner_sign(c, 0), Sign::Zero);
  EXPECT_EQ(pw::transversal::corner_sign(c, 1), Sign::Zero);
  EXPECT_EQ(pw::transversal::corner_sign(c, 2), opposite(pw::transversal::corner_sign(c, 0)));

  const Triangle3 z{{{0.0, 0, 0}, {-0.0, 0, 0}, {0.0, 0, 0}}};
  EXPECT_EQ(pw::contact_stability::equal_corners(z, {0.0, 0, 0}, 0, 2), (std::vector<int>{0, 2}));
  // This call examines corner 1 directly and still leaves it out, so its -0.0 does not count as
  // equal to the 0.0 of the point.
  EXPECT_EQ(pw::contact_stability::equal_corners(z, {0.0, 0, 0}, 1, 2), (std::vector<int>{2}));
}

}  // namespace
}  // namespace korvo::geometry::kernel
