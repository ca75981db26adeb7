#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/extrusion.hpp"
#include "processors/extrusion_plan.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// Shared records: #1 origin, #2 up, #3 profile position at the origin, #4 a placement without
// axes, #5 a 2x1 rectangle.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,0.,1.));
#3=IFCAXIS2PLACEMENT2D(#6,$);
#4=IFCAXIS2PLACEMENT3D(#1,$,$);
#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,2.,1.);
#6=IFCCARTESIANPOINT((0.,0.));
)";

Result<Mesh> mesh_of(std::string_view data, std::uint32_t id, std::uint8_t level = 2) {
  ShapeStep f(std::string(kBase) + std::string(data));
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality(level));
}

TEST(ExtrudedAreaSolid, UnitSquareOfDepthTwo) {
  auto m = mesh_of("#7=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);\n#10=IFCEXTRUDEDAREASOLID(#7,$,#2,2.);", 10);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->vertex_count(), 24u);
  EXPECT_EQ(m->indices.size() / 3, 12u);
  EXPECT_TRUE(testing::closed(*m));
  EXPECT_NEAR(testing::signed_volume(*m), 2.0, 1e-12);
}

TEST(ExtrudedAreaSolid, Directions) {
  struct Case {
    const char* direction;
    const char* depth;
    double volume;
    double min_z, max_z;
    double top_min_x;  // smallest x at the top
  } cases[] = {
      {"(0.,0.,1.)", "3.", 6.0, 0.0, 3.0, -1.0},
      {"(0.,0.,-1.)", "3.", 6.0, -3.0, 0.0, -1.0},
      {"(0.,0.,5.)", "3.", 6.0, 0.0, 3.0, -1.0},       // the length does not scale the depth
      {"(1.,0.,2000.)", "3.", 6.0, 0.0, 3.0, -1.0},    // within 0.001 of vertical: no shear
      {"(1.,0.,1.)", "1.4142135623730951", 2.0, 0.0, 1.0, 0.0},  // sheared by 1 in x
      {"(1.,0.,-1.)", "1.4142135623730951", 2.0, -1.0, 0.0, -1.0},  // sheared and pointing down
      {"(0.,1.,-1.)", "2.8284271247461903", 4.0, -2.0, 0.0, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    auto m = mesh_of(fmt::format("#7=IFCDIRECTION({});\n#10=IFCEXTRUDEDAREASOLID(#5,$,#7,{});", c.direction, c.depth),
                     10);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_TRUE(testing::closed(*m));
    EXPECT_NEAR(testing::signed_volume(*m), c.volume, 1e-6);  // outward whatever the direction
    EXPECT_TRUE(testing::normals_agree_with_winding(*m));
    const auto box = testing::bounds(*m);
    EXPECT_NEAR(box.min[2], c.min_z, 1e-6);
    EXPECT_NEAR(box.max[2], c.max_z, 1e-6);
    double top_min_x = INFINITY;
    for (std::size_t i = 0; i < m->positions.size(); i += 3) {
      if (std::fabs(m->positions[i + 2] - c.max_z) < 1e-6) top_min_x = std::min<double>(top_min_x, m->positions[i]);
    }
    EXPECT_NEAR(top_min_x, c.top_min_x, 1e-6);
  }
}

TEST(ExtrudedAreaSolid, DirectionAndDepthErrors) {
  struct Case {
    const char* records;
    const char* message;
    bool refused;
  } cases[] = {
      {"#7=IFCDIRECTION((1.,0.,0.));\n#10=IFCEXTRUDEDAREASOLID(#5,$,#7,1.);",
       "Geometry processing error: ExtrudedAreaSolid ExtrudedDirection has no Z component (ValidExtrusionDirection)",
       true},
      {"#7=IFCDIRECTION((0.,0.,0.));\n#10=IFCEXTRUDEDAREASOLID(#5,$,#7,1.);",
       "Geometry processing error: ExtrudedAreaSolid has zero-length ExtrudedDirection", true},
      {"#7=IFCDIRECTION((1.E-9,0.,1.E-9));\n#10=IFCEXTRUDEDAREASOLID(#5,$,#7,1.);",
       "Geometry processing error: ExtrudedAreaSolid has zero-length ExtrudedDirection", true},
      {"#10=IFCEXTRUDEDAREASOLID(#5,$,$,1.);", "Geometry processing error: ExtrudedAreaSolid ExtrudedDirection is not a reference",
       false},
      {"#10=IFCEXTRUDEDAREASOLID(#5,$,#2,$);", "Geometry processing error: ExtrudedAreaSolid missing Depth", false},
      {"#10=IFCEXTRUDEDAREASOLID(#5,$,#2,0.);", "Invalid extrusion parameters: Depth must be positive", false},
      {"#10=IFCEXTRUDEDAREASOLID(#5,$,#2,-2.);", "Invalid extrusion parameters: Depth must be positive", false},
      // An out-of-range REAL reads as infinity: refused rather than meshed to infinity.
      {"#10=IFCEXTRUDEDAREASOLID(#5,$,#2,1.E999);", "Invalid extrusion parameters: Depth must be positive", false},
      {"#10=IFCEXTRUDEDAREASOLID($,$,#2,1.);", "Geometry processing error: Failed to resolve SweptArea", false},
      {"#10=IFCEXTRUDEDAREASOLID(#5);", "Geometry processing error: ExtrudedAreaSolid missing ExtrudedDirection", false},
      {"#10=IFCEXTRUDEDAREASOLID(#5,#7,#2,1.);\n#7=IFCLOCALPLACEMENT($,#4);",
       "Geometry processing error: #7: unsupported placement record IfcLocalPlacement", false},
      {"#7=IFCELLIPSEPROFILEDEF(.AREA.,$,$,2.,1.);\n#10=IFCEXTRUDEDAREASOLID(#7,$,#2,1.);",
       "Geometry processing error: Unsupported profile type: IFCELLIPSEPROFILEDEF", false},
  };
  for (const auto& c : cases) {
    ShapeStep f(std::string(kBase) + c.records);
    auto m = mesh_representation_item(f.entity(10), f.decoder, TessellationQuality());
    ASSERT_FALSE(m.has_value()) << c.records;
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_EQ(f.decoder.is_refused(10), c.refused) << c.records;
  }
}

TEST(ExtrudedAreaSolid, PositionPlacesTheSolid) {
  auto m = mesh_of(R"(
#7=IFCCARTESIANPOINT((10.,20.,30.));
#8=IFCDIRECTION((1.,0.,0.));
#9=IFCAXIS2PLACEMENT3D(#7,#8,$);
#10=IFCEXTRUDEDAREASOLID(#5,#9,#2,4.);)",
                   10);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Z along +x, X along (0, 1, 0)... the prism runs from x = 10 to 14.
  const auto box = testing::bounds(*m);
  EXPECT_NEAR(box.min[0], 10.0, 1e-5);
  EXPECT_NEAR(box.max[0], 14.0, 1e-5);
  EXPECT_NEAR(box.max[1] - box.min[1], 2.0, 1e-5);
  EXPECT_NEAR(box.max[2] - box.min[2], 1.0, 1e-5);
  EXPECT_NEAR(testing::signed_volume(*m), 8.0, 1e-4);
  EXPECT_TRUE(testing::normals_agree_with_winding(*m));
}

// Every parametric shape, caps with holes included, closes a volume equal to area times depth.
TEST(ExtrudedAreaSolid, EveryParametricShape) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* profile;
    double area;  // NaN: checked only for being positive
    double tol;
  } cases[] = {
      {"IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,4.,2.)", 8.0, 1e-9},
      {"IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,#3,4.,2.,0.5)", 8.0 - (4.0 - pi) * 0.25, 0.01},
      {"IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,4.,2.,0.25,$,$)", 8.0 - 3.5 * 1.5, 1e-9},
      {"IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,4.,2.,0.25,0.1,0.2)", NAN, 0},
      {"IFCCIRCLEPROFILEDEF(.AREA.,$,#3,1.)", pi, 0.02},
      {"IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,#3,2.,0.5)", pi * (4.0 - 2.25), 0.05},
      {"IFCISHAPEPROFILEDEF(.AREA.,$,#3,100.,200.,6.,10.,10.)", NAN, 0},
      {"IFCASYMMETRICISHAPEPROFILEDEF(.AREA.,$,#3,100.,200.,6.,10.,$,80.,12.)", 1000 + 960 + 6 * 178, 1e-6},
      {"IFCLSHAPEPROFILEDEF(.AREA.,$,#3,100.,60.,10.,8.,4.)", NAN, 0},
      {"IFCUSHAPEPROFILEDEF(.AREA.,$,#3,100.,50.,5.,8.,4.,2.)", NAN, 0},
      {"IFCCSHAPEPROFILEDEF(.AREA.,$,#3,100.,50.,3.,15.)", 300 + 282 + 72, 1e-6},
      {"IFCTSHAPEPROFILEDEF(.AREA.,$,#3,100.,80.,8.,12.,6.,3.,2.)", NAN, 0},
      {"IFCZSHAPEPROFILEDEF(.AREA.,$,#3,100.,40.,6.,8.)", 640 + 600, 1e-6},
  };
  for (const auto& c : cases) {
    for (std::uint8_t level : {0, 2, 4}) {
      SCOPED_TRACE(fmt::format("{} @{}", c.profile, level));
      auto m = mesh_of(fmt::format("#7={};\n#10=IFCEXTRUDEDAREASOLID(#7,#4,#2,3.);", c.profile), 10, level);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_TRUE(testing::closed(*m));
      EXPECT_TRUE(testing::normals_agree_with_winding(*m));
      const double v = testing::signed_volume(*m);
      EXPECT_GT(v, 0.0);
      if (!std::isnan(c.area) && level >= 2) {
        EXPECT_NEAR(v, 3.0 * c.area, 3.0 * c.tol * std::max(1.0, c.area));
      }
    }
  }
}

// A right-angle corner rounded by an arc of n segments, tangent at distance r from the corner,
// loses this area when convex and gains it when a fillet.
double corner(double r, int n) { return r * r * (1.0 - (n / 2.0) * std::sin(std::numbers::pi / (2.0 * n))); }
// A regular n-gon of radius r.
double ngon(double r, int n) { return (n / 2.0) * r * r * std::sin(2.0 * std::numbers::pi / n); }

constexpr int kFillet[] = {2, 3, 6, 6, 6};
constexpr int kCircle[] = {8, 16, 36, 36, 36};

// Volumes against the closed formula of each sampled outline: fillet and edge radii count from
// level 2 on (2, 3, 6, 6, 6 segments), rounded rectangles keep theirs at every level, circles
// have 8, 16, 36, 36, 36 points.
TEST(ExtrudedAreaSolid, VolumesOfFilletedAndRoundShapes) {
  struct Case {
    const char* profile;
    double (*area)(int level);
  } cases[] = {
      // 100 x 200 I, web 6, flanges 10, four fillets of 10.
      {"IFCISHAPEPROFILEDEF(.AREA.,$,$,100.,200.,6.,10.,10.)",
       [](int l) { return 3080.0 + (l >= 2 ? 4.0 * corner(10, kFillet[l]) : 0.0); }},
      // L 100 deep, 60 wide, 10 thick: one fillet of 8, both toes rounded by 4.
      {"IFCLSHAPEPROFILEDEF(.AREA.,$,$,100.,60.,10.,8.,4.)",
       [](int l) { return 1500.0 + (l >= 2 ? corner(8, kFillet[l]) - 2.0 * corner(4, kFillet[l]) : 0.0); }},
      // U 100 deep, flanges 50 wide: fillets of 4 at the web, flange toes rounded by 2.
      {"IFCUSHAPEPROFILEDEF(.AREA.,$,$,100.,50.,5.,8.,4.,2.)",
       [](int l) { return 1220.0 + (l >= 2 ? 2.0 * corner(4, kFillet[l]) - 2.0 * corner(2, kFillet[l]) : 0.0); }},
      // T 100 deep, flange 80: fillets of 6, flange edges 3, web edges 2.
      {"IFCTSHAPEPROFILEDEF(.AREA.,$,$,100.,80.,8.,12.,6.,3.,2.)",
       [](int l) {
         const int n = kFillet[l];
         return 1664.0 + (l >= 2 ? 2.0 * corner(6, n) - 2.0 * corner(3, n) - 2.0 * corner(2, n) : 0.0);
       }},
      {"IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,4.,2.,0.5)", [](int l) { return 8.0 - 4.0 * corner(0.5, kFillet[l]); }},
      // Outer corners rounded by 0.2, inner ones by 0.1; the wall is 0.25 thick.
      {"IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,$,4.,2.,0.25,0.1,0.2)",
       [](int l) { return (8.0 - 4.0 * corner(0.2, kFillet[l])) - (3.5 * 1.5 - 4.0 * corner(0.1, kFillet[l])); }},
      {"IFCCIRCLEPROFILEDEF(.AREA.,$,$,1.5)", [](int l) { return ngon(1.5, kCircle[l]); }},
      {"IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,$,2.,0.5)", [](int l) { return ngon(2.0, kCircle[l]) - ngon(1.5, kCircle[l]); }},
  };
  for (const auto& c : cases) {
    for (std::uint8_t level = 0; level <= 4; ++level) {
      SCOPED_TRACE(fmt::format("{} @{}", c.profile, level));
      auto m = mesh_of(fmt::format("#7={};\n#10=IFCEXTRUDEDAREASOLID(#7,#4,#2,3.);", c.profile), 10, level);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_TRUE(testing::closed(*m));
      EXPECT_TRUE(testing::normals_agree_with_winding(*m));
      const double expected = 3.0 * c.area(level);
      EXPECT_NEAR(testing::signed_volume(*m), expected, 1e-6 * expected);
    }
  }
}

TEST(ExtrudedAreaSolid, LowerOwnedAndPlans) {
  ShapeStep f(std::string(kBase) + "#10=IFCEXTRUDEDAREASOLID(#5,$,#2,0.);");
  processors::ExtrudedAreaSolidProcessor processor{core::IfcSchema()};
  EXPECT_EQ(processor.supported_types(), std::vector<core::IfcType>{core::IfcType::IfcExtrudedAreaSolid});
  auto declined = processor.lower_owned(f.entity(10), f.decoder, TessellationQuality(), Vector3{1, 2, 3});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
  // A depth of 0 lowers and fails only when evaluated.
  auto plan = processor.lower_owned(f.entity(10), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value());
  auto mesh = program::execute::construct(**plan);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error().message(), "Invalid extrusion parameters: Depth must be positive");
  EXPECT_EQ(processor.bool_failure_count(), 0u);
  EXPECT_EQ(processor.boolean_recorder(), nullptr);

  // Plans: the empty plan gives the empty mesh; a region of two points fails at evaluation.
  const processors::ExtrusionPlan empty{processors::ExtrusionPlan::Empty{10, 5}};
  EXPECT_TRUE(empty.evaluate()->is_empty());
  processors::ExtrusionPlan thin{processors::ExtrusionPlan::Solid{std::nullopt, {0, 0, 1}, 1.0, {}}};
  std::get<processors::ExtrusionPlan::Solid>(thin.plan).regions.push_back(Profile2D({{0, 0}, {1, 0}}));
  auto two = thin.evaluate();
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "Invalid profile: Profile must have at least 3 vertices");
  EXPECT_TRUE(program::execute::construct(program::OwnedConstructor{program::EmptyPlan{}})->is_empty());
}

}  // namespace
}  // namespace korvo::geometry
