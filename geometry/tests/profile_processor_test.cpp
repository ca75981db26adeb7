/*
 * Runs small STEP texts through ProfileProcessor and compares the resulting outlines, their order
 * and the exact error messages with known values. Each test builds its own Front, which pairs the
 * decoded text with a processor, and asks for regions by entity id. Most tests share one table of
 * profiles, while the budget test generates a text large enough to reach the region and point
 * limits. The last test skips the outlines and calls the placement reader and the sweep limit
 * check directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profiles/profile_processor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

struct Front {
  ShapeStep f;
  ProfileProcessor profiles{core::IfcSchema()};

  explicit Front(std::string_view data) : f(data) {}

  // Sets the tessellation quality before every request, since it decides how many points a circle
  // gets: the default level 2 gives the 36 that the tests below count on. Nesting starts at depth
  // 0.
  Result<std::vector<Profile2D>> regions(std::uint32_t id, std::uint8_t level = 2) {
    profiles.prepare(TessellationQuality(level));
    return profiles.regions_with_depth(f.entity(id), f.decoder, 0, false);
  }
};

// The ids matter, because the tests name them and some errors quote them. #5 moves to (5,0) and
// turns a quarter, #31 is its own parent, and #22, #23 and #24 have an empty, a null and an absent
// profile list.
constexpr const char* kProfiles = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCAXIS2PLACEMENT2D(#1,$);
#3=IFCCARTESIANPOINT((5.,0.));
#4=IFCDIRECTION((0.,1.));
#5=IFCAXIS2PLACEMENT2D(#3,#4);
#6=IFCCARTESIANPOINT((5.,0.,0.));
#7=IFCAXIS2PLACEMENT3D(#6,$,$);
#10=IFCRECTANGLEPROFILEDEF(.AREA.,$,#2,0.3,0.7);
#11=IFCRECTANGLEPROFILEDEF(.AREA.,$,#5,2.,1.);
#12=IFCRECTANGLEPROFILEDEF(.AREA.,$,#7,2.,1.);
#13=IFCCIRCLEPROFILEDEF(.AREA.,$,$,1.);
#20=IFCCOMPOSITEPROFILEDEF(.AREA.,$,(#10,#11,#13),$);
#21=IFCCOMPOSITEPROFILEDEF(.AREA.,$,(#20,#12),$);
#22=IFCCOMPOSITEPROFILEDEF(.AREA.,$,(),$);
#23=IFCCOMPOSITEPROFILEDEF(.AREA.,$,$,$);
#24=IFCCOMPOSITEPROFILEDEF(.AREA.,$);
#30=IFCDERIVEDPROFILEDEF(.AREA.,$,#11,$,$);
#31=IFCDERIVEDPROFILEDEF(.AREA.,$,#31,$,$);
#32=IFCDERIVEDPROFILEDEF(.AREA.,$,$,$,$);
#33=IFCMIRROREDPROFILEDEF(.AREA.,$,#11,$,$);
#34=IFCDERIVEDPROFILEDEF(.AREA.,$,#11,#35,$);
#35=IFCCARTESIANTRANSFORMATIONOPERATOR2D($,$,#1,1.);
#40=IFCELLIPSEPROFILEDEF(.AREA.,$,$,2.,1.);
#41=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#42);
#42=IFCPOLYLINE((#1,#3,#1));
#43=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,$);
)";

TEST(ProfileFrontEnd, PositionsOfParametricProfiles) {
  Front t(kProfiles);
  auto identity = t.regions(10);
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  // A rectangle is centred on its placement, so 0.3 by 0.7 gives corners at ±0.15 and ±0.35,
  // counter-clockwise from the lower left.
  const std::vector<Point2> expected{{-0.15, -0.35}, {0.15, -0.35}, {0.15, 0.35}, {-0.15, 0.35}};
  EXPECT_EQ((*identity)[0].outer, expected);  // bit for bit under an identity placement
  auto turned = t.regions(11);
  ASSERT_TRUE(turned.has_value());
  // The first corner of the 2 by 1 rectangle is (-1,-0.5). The quarter turn takes it to (0.5,-1),
  // and the shift by (5,0) to (5.5,-1).
  EXPECT_NEAR((*turned)[0].outer[0].x, 5.5, 1e-15);
  EXPECT_NEAR((*turned)[0].outer[0].y, -1.0, 1e-15);
  auto ignored = t.regions(12);  // a 3D placement is not a profile position
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ((*ignored)[0].outer[0], (Point2{-1, -0.5}));
}

TEST(ProfileFrontEnd, CompositesFlattenDepthFirst) {
  Front t(kProfiles);
  auto three = t.regions(20);
  ASSERT_TRUE(three.has_value()) << three.error().message();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].outer.size(), 36u);
  auto nested = t.regions(21);
  ASSERT_TRUE(nested.has_value());
  // #20 contributes its three regions in place, then #12 follows as the fourth.
  ASSERT_EQ(nested->size(), 4u);
  EXPECT_EQ((*nested)[3].outer[0], (Point2{-1, -0.5}));
  // An empty list, a null and an absent attribute fail in three different ways, so each message is
  // pinned separately.
  struct Case {
    std::uint32_t id;
    const char* message;
  } failures[] = {
      {22, "Geometry processing error: Composite profile has no sub-profiles"},
      {23, "Core parser error: Parse error at position 0: Expected list"},
      {24, "Geometry processing error: Composite profile missing Profiles"},
  };
  for (const auto& c : failures) {
    auto r = t.regions(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ProfileFrontEnd, DerivedAndUnsupportedProfiles) {
  Front t(kProfiles);
  auto same = t.regions(30);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)[0].outer, (*t.regions(11))[0].outer);
  // An identity operator, and an arbitrary profile whose polyline is taken as it is.
  auto identity = t.regions(34);
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  EXPECT_EQ((*identity)[0].outer, (*t.regions(11))[0].outer);
  auto arbitrary = t.regions(41);
  ASSERT_TRUE(arbitrary.has_value()) << arbitrary.error().message();
  // The closing repeat of the first point stays in the outline.
  EXPECT_EQ((*arbitrary)[0].outer, (std::vector<Point2>{{0, 0}, {5, 0}, {0, 0}}));
  // #31 names itself as parent, so the nesting limit is what ends the recursion.
  struct Case {
    std::uint32_t id;
    const char* message;
  } failures[] = {
      {31, "Geometry processing error: Profile nesting depth 17 exceeds limit 16 at #31"},
      {32, "Geometry processing error: Derived profile ParentProfile not found"},
      {40, "Geometry processing error: Unsupported profile type: IFCELLIPSEPROFILEDEF"},
      {43, "Geometry processing error: Failed to resolve OuterCurve"},
  };
  for (const auto& c : failures) {
    auto r = t.regions(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.message);
    // A failed profile must not leave its entity marked as refused in the decoder.
    EXPECT_FALSE(t.f.decoder.is_refused(c.id));
  }
}

TEST(ProfileFrontEnd, CompositeBudgets) {
  // 4097 rectangles under one composite: the last one is refused before it is built.
  std::string data = "#1=IFCCARTESIANPOINT((0.,0.));\n";
  std::string list;
  // Ids run from #100 to #4196, so the 4097th rectangle is the one named in the error.
  for (int i = 0; i < 4097; ++i) {
    data += fmt::format("#{}=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n", 100 + i);
    list += fmt::format("{}#{}", i ? "," : "", 100 + i);
  }
  data += fmt::format("#2=IFCCOMPOSITEPROFILEDEF(.AREA.,$,({}),$);\n", list);
  // 1820 circles of 36 points = 65520 points; four rectangles reach 65536 exactly, a fifth crosses.
  std::string circles;
  // The same circle is listed 1820 times, and each mention counts towards the point budget.
  for (int i = 0; i < 1820; ++i) circles += fmt::format("{}#9000", i ? "," : "");
  data += "#9000=IFCCIRCLEPROFILEDEF(.AREA.,$,$,1.);\n";
  data += fmt::format("#3=IFCCOMPOSITEPROFILEDEF(.AREA.,$,({},#100,#101,#102,#103,#104),$);\n", circles);
  data += fmt::format("#4=IFCCOMPOSITEPROFILEDEF(.AREA.,$,({},#100,#101,#102,#103),$);\n", circles);
  Front t(data);
  auto regions = t.regions(2);
  ASSERT_FALSE(regions.has_value());
  EXPECT_EQ(regions.error().message(), "Geometry processing error: Composite profile exceeds 4096 regions at #4196");
  auto points = t.regions(3);
  ASSERT_FALSE(points.has_value());
  EXPECT_EQ(points.error().message(), "Geometry processing error: Composite profile exceeds 65536 points at #104");
  auto exact = t.regions(4);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  // 1820 circles and 4 rectangles, well below the region limit, so only points are tested here.
  EXPECT_EQ(exact->size(), 1824u);
}

TEST(ProfileFrontEnd, ConicPlacementAndSweepLimit) {
  Front t(kProfiles);
  // Without any position attribute the placement falls back to the identity.
  auto none = t.profiles.get_placement_2d({}, t.f.decoder);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->origin, (Point2{0, 0}));
  EXPECT_EQ(none->angle, 0.0);
  EXPECT_EQ(none->handedness, 1.0);
  const core::AttributeValue position = core::attr::EntityRef{5};
  auto turned = t.profiles.get_placement_2d(std::span(&position, 1), t.f.decoder);
  ASSERT_TRUE(turned.has_value());
  EXPECT_EQ(turned->origin, (Point2{5, 0}));
  // The axis direction (0,1) of #4 makes the angle a quarter turn.
  EXPECT_DOUBLE_EQ(turned->angle, std::numbers::pi / 2);

  // The limit itself is still accepted and one more is refused. With false as the second argument
  // even 1000000 passes.
  EXPECT_TRUE(check_sweep_vertices(131072, true, 9).has_value());
  auto over = check_sweep_vertices(131073, true, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Geometry processing error: Sweep would place 131073 ring vertices, over 131072, at #9");
  EXPECT_TRUE(check_sweep_vertices(1000000, false, 9).has_value());
}

}  // namespace
}  // namespace korvo::geometry
