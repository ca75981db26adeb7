// 2D profile booleans and the 2D path rung: orientation, subtraction in one overlay and staged,
// unions, footprints of openings, the host reconciliation and the rung's cut.
#include <gtest/gtest.h>

#include <cmath>

#include "bool2d/bool2d.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/telemetry_transaction.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/bool2d_path.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using bool2d::Contour;

// Counter-clockwise as long as x0 < x1 and y0 < y1, so the signed area is positive; every call
// here keeps that order.
Contour square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// Adds the signed areas instead of subtracting the holes, so it relies on a counter-clockwise
// outer ring and clockwise holes. A 5 x 3 wall with a unit window gives 15 + (-1) = 14; a hole
// wound the wrong way would give 16, so the area checks below also check winding.
double profile_area(const Profile2D& p) {
  double a = bool2d::signed_area(p.outer);
  for (const auto& h : p.holes) a += bool2d::signed_area(h);
  return a;
}

// The contours are compared point by point, so turning a ring must reverse the whole list and not
// shift its start. Rings with no direction to correct, two points or zero area, have to come back
// unchanged.
TEST(Bool2d, Orientation) {
  const Contour ccw = square(0, 0, 1, 1);
  const Contour cw{ccw.rbegin(), ccw.rend()};
  EXPECT_EQ(bool2d::ensure_ccw(cw), ccw);
  EXPECT_EQ(bool2d::ensure_ccw(ccw), ccw);
  EXPECT_EQ(bool2d::ensure_cw(ccw), cw);
  const Contour two{{0, 0}, {1, 1}};
  EXPECT_EQ(bool2d::ensure_cw(two), two);
  const Contour collinear{{0, 0}, {1, 0}, {2, 0}};
  EXPECT_EQ(bool2d::signed_area(collinear), 0.0);
  EXPECT_EQ(bool2d::ensure_cw(collinear), collinear);
}

TEST(Bool2d, Subtractions) {
  const Profile2D wall(square(0, 0, 5, 3));
  struct Case {
    const char* name;
    std::vector<Contour> openings;
    // With more than one piece the profile holds only the largest. The strip from x = 2 to 2.5
    // leaves 2 x 3 = 6 and 2.5 x 3 = 7.5, and 7.5 is the expected area.
    std::size_t pieces, holes;  // one overlay
    double area;
    std::size_t staged_pieces, staged_holes, residuals;
    // Area before the residuals are taken out. For the overlapping windows the staged overlay
    // removes 0.75 + 0.75 and leaves 13.5; the residual of 0.25 accounts for the gap to the 13.25
    // of the single overlay.
    double staged_area;
  };
  const Case cases[] = {
      {"no usable opening", {{{1, 1}, {2, 2}}}, 1, 0, 15, 1, 0, 0, 15},
      {"one interior window", {square(1, 1, 2, 2)}, 1, 1, 14, 1, 1, 0, 14},
      {"a cut in two", {square(2, -1, 2.5, 4)}, 2, 0, 7.5, 2, 0, 0, 7.5},
      // Overlapping windows: their union in one overlay; staged, the common part stays in the wall
      // (joined at its corners) and comes back as a residual.
      {"overlapping", {square(1, 1, 2, 2), square(1.5, 1.5, 2.5, 2.5)}, 1, 1, 13.25, 1, 2, 1, 13.5},
      // Side by side with a common strip: staged, the strip stays in the wall between two holes
      // and comes back as a residual.
      {"sharing a strip", {square(1, 1, 2, 2), square(1.5, 1, 2.5, 2)}, 1, 1, 13.5, 1, 2, 1, 14},
      // Identical windows cancel in the staged first overlay and come back as a residual.
      {"identical", {square(1, 1, 2, 2), square(1, 1, 2, 2)}, 1, 1, 14, 1, 0, 1, 15},
  };
  for (const Case& c : cases) {
    auto one = bool2d::subtract_multiple_2d_counted(wall, c.openings);
    ASSERT_TRUE(one) << c.name;
    EXPECT_EQ(one->pieces, c.pieces) << c.name;
    EXPECT_EQ(one->profile.holes.size(), c.holes) << c.name;
    EXPECT_NEAR(profile_area(one->profile), c.area, 1e-9) << c.name;
    auto staged = bool2d::subtract_staged_2d_counted(wall, c.openings);
    ASSERT_TRUE(staged) << c.name;
    EXPECT_EQ(staged->pieces, c.staged_pieces) << c.name;
    EXPECT_EQ(staged->profile.holes.size(), c.staged_holes) << c.name;
    EXPECT_EQ(staged->residuals.size(), c.residuals) << c.name;
    EXPECT_NEAR(profile_area(staged->profile), c.staged_area, 1e-9) << c.name;
  }
  // An opening larger than the wall leaves nothing, which is reported as an error and not as an
  // empty profile.
  auto all = bool2d::subtract_multiple_2d_counted(wall, {square(-1, -1, 6, 4)});
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "Invalid profile: Boolean operation resulted in empty geometry");
  EXPECT_FALSE(bool2d::subtract_multiple_2d_counted(wall, {{{0, 0}, {NAN, 1}, {1, 1}}}));
}

TEST(Bool2d, ShapesToProfile) {
  // A square of area a with its corner at (0.5, 0.5), inside the unit square. The two sizes used
  // lie on either side of the area below which a hole is dropped: 1e-9 stays, 1e-11 goes, hence
  // one hole.
  const auto tiny = [](double a) { return square(0.5, 0.5, 0.5 + std::sqrt(a), 0.5 + std::sqrt(a)); };
  auto p = bool2d::shapes_to_profile({{square(0, 0, 1, 1), tiny(1e-11), tiny(1e-9)}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->holes.size(), 1u);
  auto flat = bool2d::shapes_to_profile({{{{0, 0}, {1, 0}, {2, 0}}}, {{{0, 1}, {1, 1}, {2, 1}}}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->outer.front().y, 0.0);  // all zero areas: the first shape
  auto none = bool2d::shapes_to_profile({{}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Invalid profile: Selected shape has no contours");
}

TEST(Bool2d, Unions) {
  EXPECT_EQ(bool2d::union_contours_to_shapes({square(0, 0, 1, 1), square(2, 0, 3, 1)}).size(), 2u);
  EXPECT_EQ(bool2d::union_contours_to_shapes({square(0, 0, 1, 1), square(0.5, 0, 1.5, 1)}).size(), 1u);
  // The inner square has the same winding as the outer one, so the union absorbs it; it must not
  // be read as a hole.
  const auto nested = bool2d::union_contours_to_shapes({square(0, 0, 3, 3), square(1, 1, 2, 2)});
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_TRUE(nested[0].holes.empty());
  EXPECT_TRUE(bool2d::union_contours_to_shapes({}).empty());
  // Far from the origin: the library's integer grid is scaled per call.
  const auto far = bool2d::union_contours_to_shapes({square(1e7, 1e7, 1e7 + 1, 1e7 + 1)});
  ASSERT_EQ(far.size(), 1u);
  EXPECT_NEAR(bool2d::signed_area(far[0].outer), 1.0, 1e-6);
}

namespace path = router::voids::bool2d_path;

// The transform is column-major: m[8] is the x part of the local z axis and m[14] the z
// translation. With sign -1 the solid runs down from dz, so depth 1 and dz 0.6 span -0.4 to 0.6,
// the same as sign 1 with dz -0.4.
router::voids::probe::ExtrudedSolidInfo extrusion(Contour outline, double depth, double dz = 0.0, double sign = 1.0,
                                                  double tilt = 0.0) {
  router::voids::probe::ExtrudedSolidInfo info;
  info.profile = Profile2D(std::move(outline));
  info.depth = depth;
  info.direction_sign = sign;
  info.transform.m[8] = tilt;  // the extrusion axis leans along x
  info.transform.m[14] = dz;
  return info;
}

TEST(Bool2dPath, Footprints) {
  // A slab 5 x 3, 0.2 thick, extruded along +z from z = 0.
  const auto host = path::PlanarHost::prepare(extrusion(square(0, 0, 5, 3), 0.2));
  ASSERT_TRUE(host);
  // The same formula as the host's own tolerance, 1e-6 of the depth plus 1e-9, here with depth
  // 0.2; the downward host below shows it with depth 2.
  const double margin = 0.2 * 1e-6 + 1e-9;
  struct Case {
    const char* name;
    router::voids::probe::ExtrudedSolidInfo opening;
    bool footprint;
  };
  // An opening yields a footprint only if it spans the slab's whole range from 0 to 0.2 along a
  // parallel axis and its outline encloses area. The halfway case runs from 0.1 to 1.1 and misses
  // the lower face; a lean of only 0.01 is already refused.
  const Case cases[] = {
      {"through", extrusion(square(1, 1, 2, 2), 1.0, -0.4), true},
      {"downwards through", extrusion(square(1, 1, 2, 2), 1.0, 0.6, -1.0), true},
      {"stops halfway", extrusion(square(1, 1, 2, 2), 1.0, 0.1), false},
      {"leaning", extrusion(square(1, 1, 2, 2), 1.0, -0.4, 1.0, 0.01), false},
      {"flat outline", extrusion({{1, 1}, {2, 1}, {3, 1}}, 1.0, -0.4), false},
  };
  for (const Case& c : cases) {
    const auto f = path::footprint::opening_solid_footprint(c.opening, host->inverse, host->direction, host->lower,
                                                            host->upper, margin);
    EXPECT_EQ(f.has_value(), c.footprint) << c.name;
  }
  // A host extruded downwards spans -depth to 0.
  const auto down = path::PlanarHost::prepare(extrusion(square(0, 0, 5, 3), 2.0, 0.0, -1.0));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->lower, -2.0);
  EXPECT_EQ(down->upper, 0.0);
  EXPECT_DOUBLE_EQ(down->tolerance, 2e-6 + 1e-9);
  Profile2D holed(square(0, 0, 5, 3));
  holed.add_hole(square(1, 1, 2, 2));
  // An empty point list passes because no point breaks the rule. Otherwise one bad point fails the
  // whole list: (1.5, 1.5) lies in the hole and (6, 1.5) beyond the outer ring, while (3, 1.5) is
  // in solid material.
  EXPECT_TRUE(path::footprint::footprint_interior({}, holed));
  EXPECT_TRUE(path::footprint::footprint_interior({{3, 1.5}}, holed));
  EXPECT_FALSE(path::footprint::footprint_interior({{3, 1.5}, {1.5, 1.5}}, holed));
  EXPECT_FALSE(path::footprint::footprint_interior({{6, 1.5}}, holed));
}

TEST(Bool2dPath, ReconcileSolid) {
  const Mesh solid = test::box_mesh({0, 0, 0}, {10, 3, 0.2});
  EXPECT_TRUE(path::reconcile_solid(test::box_mesh({0, 0, 0}, {10.1, 3, 0.2}), solid));  // 0.1 of 0.207
  // The far face is 0.3 away, past the tolerance, although the other five faces coincide.
  EXPECT_FALSE(path::reconcile_solid(test::box_mesh({0, 0, 0}, {10.3, 3, 0.2}), solid));
  // The z range -5 to -4.8 plus the offset of 5 gives 0 to 0.2, so the comparison has to take the
  // mesh's offset into account.
  EXPECT_TRUE(path::reconcile_solid(test::box_mesh({0, 0, -5}, {10, 3, -4.8}, {0, 0, 5}), solid));
  EXPECT_FALSE(path::reconcile_solid(Mesh{}, solid));
}

// The accepted size grows with the host: 20 allows 80, four times as many. Small hosts get a floor
// of 64, so 10 allows 64 and not just 40. A host of 0 is the exception and accepts only 0, without
// the floor.
TEST(Bool2dPath, StagedAudit) {
  namespace b2 = router::voids::strategy::bool2d;
  struct Case {
    std::size_t host, result;
    bool accepts;
  };
  // The largest size_t. Four times this value wraps around to kNone - 3, which would reject a
  // result of kNone, so the pair (kNone, kNone) guards the limit against overflow.
  constexpr std::size_t kNone = ~std::size_t{0};
  const Case cases[] = {{20, 80, true}, {20, 81, false}, {10, 64, true}, {10, 65, false}, {0, 0, true},
                        {0, 1, false},  {0, 64, false},  {kNone, kNone, true}, {5, kNone, false}};
  for (const Case& c : cases) EXPECT_EQ(b2::staged_audit_accepts(c.host, c.result), c.accepts) << c.host << " " << c.result;
}

TEST(Bool2dPath, Rung) {
  using program::openings::Bool2dCut;
  using program::openings::Execution;
  using program::openings::VoidContext;
  struct Case {
    const char* name;
    Contour footprint;
    // Upper corner of the host mesh. The cut's profile stays 5 x 3 in every case, so 5.5 gives a
    // mesh that no longer matches the extrusion it is said to be.
    std::array<double, 3> host_hi;
    bool cuts;
  };
  // Only a footprint strictly inside the profile is cut. One that crosses the outline or would
  // split the slab makes the rung decline, even though the profile subtraction itself can handle
  // both.
  const Case cases[] = {
      {"window", square(1, 1, 2, 2), {5, 3, 0.2}, true},
      {"reaching the edge", square(-1, 1, 2, 2), {5, 3, 0.2}, false},
      {"splitting the slab", square(2, -1, 2.5, 4), {5, 3, 0.2}, false},
      {"host not the extrusion", square(1, 1, 2, 2), {5.5, 3, 0.2}, false},
  };
  for (const Case& c : cases) {
    VoidContext context;
    Bool2dCut cut;
    cut.profile = Profile2D(square(0, 0, 5, 3));
    cut.footprints = {c.footprint};
    cut.depth = 0.2;
    cut.openings = {7};
    context.bool2d = std::move(cut);
    Execution ex;
    // The counter is shared by the whole process, so the test compares it with its value just
    // before the call. A declined cut must leave it unchanged.
    const std::uint64_t fires = bool2d_path::FIRES.load();
    auto out = router::voids::strategy::bool2d::try_cut(ex, test::box_mesh({0, 0, 0}, c.host_hi), context, 9);
    ASSERT_EQ(out.has_value(), c.cuts) << c.name;
    EXPECT_EQ(bool2d_path::FIRES.load(), fires + (c.cuts ? 1 : 0)) << c.name;
    // A declined cut has no mesh to inspect; the checks below apply to the window case alone.
    if (!out) continue;
    EXPECT_FALSE(out->remaining);
    EXPECT_TRUE(exact_topology::strict_closed_mesh(out->mesh));
    // The slab holds 5 x 3 x 0.2 = 3 and the unit window removes 1 x 1 x 0.2 = 0.2, leaving 2.8. A
    // positive result also shows that the faces point outwards.
    EXPECT_NEAR(mesh_check::signed_volume(out->mesh), 3.0 - 0.2, 1e-6);
    ASSERT_EQ(ex.effects().size(), 1u);
  }
}

}  // namespace
