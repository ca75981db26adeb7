// The parametric rectangle rung and the probes that feed it: rectangles read from profiles, the
// oriented boxes of extruded rectangles, the shared-frame and volume tests, and the rung's cut.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/router/router.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/geom/frame_rotate.hpp"
#include "router/voids/probe/rectangular.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "step_fixture.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using program::openings::Execution;
using program::openings::RectFastCounters;
using program::openings::RectParam;
using program::openings::VoidContext;
namespace rect = router::voids::probe::rectangular;
namespace frot = router::voids::geom::frame_rotate;

// The result is indexed by the host component, not by the given axis. With axes (0,1,0), (-1,0,0),
// (0,0,1), host x is found on axis 1 pointing backwards and host y on axis 0 pointing forwards, so
// index is {1, 0, 2} and sign is {-1, 1, 1}. Filling the table per given axis would put the minus
// in the second place.
TEST(SignedPermutation, Table) {
  struct Case {
    std::array<Vec3d, 3> axes;
    bool present;
    std::array<std::size_t, 3> index;
    std::array<double, 3> sign;
  };
  // The sine of 0.1 degree is about 0.00175, above the 0.001 passed below, while the cosine misses
  // 1 by only 1.5e-6. It is the component off the axis that decides the refusal.
  const double t = std::sin(0.1 * M_PI / 180.0), c = std::cos(0.1 * M_PI / 180.0);
  const Case cases[] = {
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, true, {0, 1, 2}, {1, 1, 1}},
      {{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}}, true, {1, 0, 2}, {-1, 1, 1}},
      {{{{c, t, 0}, {-t, c, 0}, {0, 0, 1}}}, false, {}, {}},  // 0.1 degree: beyond 0.001
      {{{{1, 0, 0}, {0.9999, 0.0001, 0}, {0, 0, 1}}}, false, {}, {}},  // two axes along x
      {{{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, false, {}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto map = frot::signed_permutation_map(cases[i].axes, 0.001);
    // Must stop the test on a mismatch, since the map is dereferenced below.
    ASSERT_EQ(map.has_value(), cases[i].present) << i;
    if (!map) continue;
    EXPECT_EQ(map->index, cases[i].index) << i;
    EXPECT_EQ(map->sign, cases[i].sign) << i;
  }
}

// A polyline reads as a rectangle whether its first point is repeated at the end (#6) or not (#8).
// A fifth distinct corner (#11), opposite edges of 2 and 2.03 (#14) and rounded corners (#16) are
// declined.
TEST(RectProbe, ProfilesReadAsRectangles) {
  korvo::geometry::testing::StepFixture f({
      "#1=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.);",
      "#2=IFCCARTESIANPOINT((0.,0.));",
      "#3=IFCCARTESIANPOINT((2.,0.));",
      "#4=IFCCARTESIANPOINT((2.,1.));",
      "#5=IFCCARTESIANPOINT((0.,1.));",
      "#6=IFCPOLYLINE((#2,#3,#4,#5,#2));",
      "#7=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#6);",
      "#8=IFCPOLYLINE((#2,#3,#4,#5));",
      "#9=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#8);",
      "#10=IFCCARTESIANPOINT((1.,1.5));",
      "#11=IFCPOLYLINE((#2,#3,#4,#10,#5));",
      "#12=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#11);",
      "#13=IFCCARTESIANPOINT((-0.03,1.));",  // third edge 1.5 % longer than the first
      "#14=IFCPOLYLINE((#2,#3,#4,#13));",
      "#15=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#14);",
      "#16=IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.,0.1);",
      "#17=IFCCARTESIANPOINT((3.,4.));",
      "#18=IFCDIRECTION((0.,2.));",
      "#19=IFCAXIS2PLACEMENT2D(#17,#18);",
      "#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,#19,2.,1.);",
  });
  struct Case {
    std::uint32_t id;
    bool reads;
    Vector2 centre, x_dir;
    double x, y;
  };
  // For the polylines the centre is the middle of the corners, (0,0) and (2,1) giving (1, 0.5),
  // and x_dir follows the first edge, whose length 2 becomes x_dim. Profile 20 takes both from its
  // placement, and its direction (0,2) comes back at unit length as (0,1).
  const Case cases[] = {
      {1, true, {0, 0}, {1, 0}, 2, 1},   {7, true, {1, 0.5}, {1, 0}, 2, 1}, {9, true, {1, 0.5}, {1, 0}, 2, 1},
      {12, false, {}, {}, 0, 0},         {15, false, {}, {}, 0, 0},         {16, false, {}, {}, 0, 0},
      {20, true, {3, 4}, {0, 1}, 2, 1},
  };
  for (const Case& c : cases) {
    const auto r = rect::read_rect_profile_2d(f.entity(c.id), f.decoder());
    ASSERT_EQ(r.has_value(), c.reads) << c.id;
    if (!r) continue;
    EXPECT_DOUBLE_EQ(r->centre.x, c.centre.x) << c.id;
    EXPECT_DOUBLE_EQ(r->centre.y, c.centre.y) << c.id;
    EXPECT_DOUBLE_EQ(r->x_dir.x, c.x_dir.x) << c.id;
    EXPECT_DOUBLE_EQ(r->x_dir.y, c.x_dir.y) << c.id;
    EXPECT_DOUBLE_EQ(r->x_dim, c.x) << c.id;
    EXPECT_DOUBLE_EQ(r->y_dim, c.y) << c.id;
  }
}

// A wall 5 long (x), 0.2 thick (y), 3 high, placed at (10, 0, 0) and turned by `placement_x`; an
// opening element with the extrusion `solid` (lines #20 on).
std::vector<std::string> probe_fixture(const std::string& wall_direction, const std::string& wall_depth) {
  // Both arguments are pasted into the STEP text as they are, so the direction brings its own
  // parentheses and the depth its decimal point. Wall #14 differs from wall #11 only in listing
  // the same solid twice in its representation.
  return {
      "#1=IFCCARTESIANPOINT((10.,0.,0.));",
      "#2=IFCDIRECTION((0.,0.,1.));",
      "#3=IFCDIRECTION((1.,0.,0.));",
      "#4=IFCAXIS2PLACEMENT3D(#1,#2,#3);",
      "#5=IFCLOCALPLACEMENT($,#4);",
      "#6=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,5.,0.2);",
      "#7=IFCDIRECTION(" + wall_direction + ");",
      "#8=IFCEXTRUDEDAREASOLID(#6,$,#7," + wall_depth + ");",
      "#9=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#8));",
      "#10=IFCPRODUCTDEFINITIONSHAPE($,$,(#9));",
      "#11=IFCWALL('0uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#5,#10,$,$);",
      "#12=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#8,#8));",
      "#13=IFCPRODUCTDEFINITIONSHAPE($,$,(#12));",
      "#14=IFCWALL('1uYtLtb3v0PR8fmaRGzBzU',$,$,$,$,#5,#13,$,$);",
  };
}

// The box is built from the profile and the sweep: half extents 5/2, 0.2/2 and depth/2, and a
// centre half the depth along the direction from the placed profile. The direction (0,0,-2) shows
// that its length does not scale the depth: half_z stays 1.5 and positive, and only the centre
// moves down to -1.5.
TEST(RectProbe, HostBoxes) {
  struct Case {
    std::string direction, depth;
    std::uint32_t product;
    bool present;
    double half_z, centre_z;
  };
  const Case cases[] = {
      {"(0.,0.,1.)", "3.", 11, true, 1.5, 1.5},
      {"(0.,0.,-2.)", "3.", 11, true, 1.5, -1.5},
      {"(0.,0.0000005,1.)", "3.", 11, true, 1.5, 1.5},  // near +z: described
      {"(0.,0.,1.)", "0.", 11, false, 0, 0},            // no depth
      {"(0.,0.,1.)", "-1.", 11, false, 0, 0},
      {"(0.,0.,1.)", "3.", 14, false, 0, 0},  // two body items
  };
  for (const Case& c : cases) {
    korvo::geometry::testing::StepFixture f(probe_fixture(c.direction, c.depth));
    GeometryRouter router;
    const auto p = rect::parametric_rect_probe(router, f.entity(c.product), f.decoder());
    ASSERT_EQ(p.has_value(), c.present) << c.direction << " " << c.depth;
    if (!p) continue;
    EXPECT_NEAR(p->half[0], 2.5, 1e-12);
    EXPECT_NEAR(p->half[1], 0.1, 1e-12);
    EXPECT_NEAR(p->half[2], c.half_z, 1e-12);
    // The 10 comes from the product's placement, so the probe answers in placed coordinates, not
    // in those of the profile.
    EXPECT_NEAR(p->centre[0], 10.0, 1e-9);
    EXPECT_NEAR(p->centre[1], 0.0, 1e-6);  // the near-vertical direction leans by 5e-7
    // With a lean of 5e-7 over half the depth, 1.5, the centre shifts sideways by at most 7.5e-7
    // and its height changes far less, so 1e-6 covers both.
    EXPECT_NEAR(p->centre[2], c.centre_z, 1e-6);
  }
}

// Each half extent is measured along the axis of the same index, not along world x, y, z. With
// axes x, z, y the third half extent therefore lies along world y.
RectParam box_param(const Vec3d& centre, const Vec3d& half, const std::array<Vec3d, 3>& axes = {{{1, 0, 0},
                                                                                                  {0, 1, 0},
                                                                                                  {0, 0, 1}}}) {
  RectParam p;
  p.axes = axes;
  p.centre = centre;
  p.half = half;
  return p;
}

// Sharing a frame allows a quarter turn, which only swaps axes and signs, but not 0.1 degree. An
// empty list of openings shares it trivially.
TEST(RectProbe, ShareFrameAndReconcile) {
  const std::array<Vec3d, 3> host{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const double t = std::sin(0.1 * M_PI / 180.0), c = std::cos(0.1 * M_PI / 180.0);
  EXPECT_TRUE(rect::share_frame(host, {box_param({0, 0, 0}, {1, 1, 1}, {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}})}));
  EXPECT_FALSE(rect::share_frame(host, {box_param({0, 0, 0}, {1, 1, 1}, {{{c, t, 0}, {-t, c, 0}, {0, 0, 1}}})}));
  EXPECT_TRUE(rect::share_frame(host, {}));
  // A unit cube's mesh against boxes of 0.97 and 1.03 its volume.
  const std::vector<Mesh> cube{test::box_mesh({0, 0, 0}, {1, 1, 1})};
  // The volume is eight times the product of the half extents: 8 x 0.5 x 0.5 x 0.485 = 0.97. The
  // check is not symmetric: a box 3 % smaller than its mesh passes, one 3 % larger does not.
  EXPECT_TRUE(rect::reconcile({box_param({0, 0, 0}, {0.5, 0.5, 0.485})}, cube));
  EXPECT_FALSE(rect::reconcile({box_param({0, 0, 0}, {0.5, 0.5, 0.515})}, cube));
  // Unlike the frame test, an empty list on either side is refused: there is no volume to compare.
  EXPECT_FALSE(rect::reconcile({}, cube));
  EXPECT_FALSE(rect::reconcile({box_param({0, 0, 0}, {0.5, 0.5, 0.5})}, {}));
}

// The rung on a 5 x 0.2 x 3 wall centred at the origin (z from 0), given as a box host.
struct RungCase {
  const char* name;
  std::vector<RectParam> openings;
  // When false, the two fields below are not read; the test only checks that nothing was recorded.
  bool cuts;
  std::uint64_t openings_cut;
  double removed;  // volume taken out
};

// Each case pairs a list of opening boxes with the same host box and cuts a mesh that fills that
// box exactly, so a refusal comes from the openings alone. The rung takes the whole list or
// declines it; one unfit opening is enough.
TEST(ParamRect, Rung) {
  const RectParam host = box_param({0, 0, 1.5}, {2.5, 0.1, 1.5});
  const std::array<Vec3d, 3> xyz{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Openings with their depth along y (their third axis): axes x, z, y.
  const std::array<Vec3d, 3> window_axes{{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
  // Spans z from 1.0 to 2.2 and, by default, y from -0.2 to 0.2, past both wall faces at 0.1. Only
  // the part inside the wall counts as removed: 2 x half_x x 0.2 x 1.2, whatever the half depth.
  const auto window = [&](double x, double half_x, double half_depth = 0.2) {
    return box_param({x, 0, 1.6}, {half_x, 0.6, half_depth}, window_axes);
  };
  const double turn = 3.0 * M_PI / 180.0;
  // The turn is about y, so the depth still runs straight through the wall; the refusal comes from
  // the other two axes, which are off by sin 3 degrees, about 0.052.
  const std::array<Vec3d, 3> turned{{{std::cos(turn), 0, std::sin(turn)}, {-std::sin(turn), 0, std::cos(turn)}, {0, 1, 0}}};
  // The limits are tight: windows meeting at x = 0 are cut, but one starting at -0.001 overlaps
  // its neighbour and both are declined. The window at 2.2 reaches 2.7, past the wall's end at
  // 2.5. With the plain axes the third one is z, so that depth does not run through the thickness.
  const RungCase cases[] = {
      {"two windows", {window(-1, 0.5), window(1, 0.5)}, true, 2, 2 * 1.0 * 0.2 * 1.2},
      {"exactly as deep as the wall", {window(0, 0.5, 0.1)}, true, 1, 1.0 * 0.2 * 1.2},
      {"touching windows", {window(-0.5, 0.5), window(0.5, 0.5)}, true, 2, 2 * 1.0 * 0.2 * 1.2},
      {"overlapping by 0.001", {window(-0.5, 0.5), window(0.499, 0.5)}, false, 0, 0},
      {"turned by three degrees", {box_param({0, 0, 1.6}, {0.5, 0.6, 0.2}, turned)}, false, 0, 0},
      {"depth along the length", {box_param({0, 0, 1.6}, {0.5, 0.6, 0.2}, xyz)}, false, 0, 0},
      {"beyond the wall's end", {window(2.2, 0.5)}, false, 0, 0},
      {"no openings", {}, false, 0, 0},
  };
  for (const RungCase& c : cases) {
    VoidContext context;
    context.rect.emplace(c.openings, host);
    // The ids go into the context's own copy of the openings; the table is const.
    for (std::size_t i = 0; i < c.openings.size(); ++i) context.rect->first[i].opening = 100 + static_cast<std::uint32_t>(i);
    Execution ex;
    const Mesh wall = test::box_mesh({-2.5, -0.1, 0}, {2.5, 0.1, 3}, {0, 0, 0});
    auto cut = router::voids::strategy::param_rect::try_cut(ex, wall, context, 9);
    ASSERT_EQ(cut.has_value(), c.cuts) << c.name;
    if (!cut) {
      // A decline must leave no effects behind, or a cut that never happened would be reported.
      EXPECT_TRUE(ex.effects().empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(cut->remaining) << c.name;
    EXPECT_TRUE(exact_topology::strict_closed_mesh(cut->mesh)) << c.name;
    const double v = mesh_check::signed_volume(cut->mesh);
    // The fast path snaps to the 2^-16 grid: within (host + cutter surface) x 2^-16.
    const double surface = 33.2 + 8.32 * static_cast<double>(c.openings.size());
    // The host's surface is 2 x (5 x 0.2 + 5 x 3 + 0.2 x 3) = 33.2. For two windows the volume is
    // 3 - 0.48 = 2.52, with a tolerance of 49.84 / 65536, about 0.00076.
    EXPECT_NEAR(v, 5 * 0.2 * 3 - c.removed, surface / 65536) << c.name;
    const auto& effects = ex.effects().effects();
    ASSERT_FALSE(effects.empty()) << c.name;
    // The counters are expected as the first effect; recording another one ahead of them would
    // fail here.
    const auto* counters = std::get_if<RectFastCounters>(&effects[0].payload);
    ASSERT_NE(counters, nullptr) << c.name;
    EXPECT_EQ(counters->counts[0], 1u) << c.name;
    EXPECT_EQ(counters->counts[1], c.openings_cut) << c.name;
  }
}

// The opening is of a kind the rung cuts elsewhere, so the host alone causes the refusal: the mesh
// holds 4.9 x 0.2 x 3 = 2.94 of the 3.0 its box promises.
TEST(ParamRect, DeclinesAHostThatDoesNotFillItsBox) {
  VoidContext context;
  context.rect.emplace(std::vector<RectParam>{box_param({0, 0, 1.6}, {0.5, 0.6, 0.2}, {{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}})},
                       box_param({0, 0, 1.5}, {2.5, 0.1, 1.5}));
  Execution ex;
  // 2 % shorter than its profile.
  const Mesh wall = test::box_mesh({-2.45, -0.1, 0}, {2.45, 0.1, 3});
  EXPECT_FALSE(router::voids::strategy::param_rect::try_cut(ex, wall, context, 9));
  // A context in which no rectangles were set must be declined as well, before they are read.
  EXPECT_FALSE(router::voids::strategy::param_rect::try_cut(ex, wall, VoidContext{}, 9));
  EXPECT_TRUE(ex.effects().empty());
}

}  // namespace
