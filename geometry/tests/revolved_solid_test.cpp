#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/swept/revolved.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
constexpr double kPi = std::numbers::pi;

// #5 a 1x1 square centred at (1.5, 0.5): x from 1 to 2, y from 0 to 1; #7 the y axis through the
// origin; #8 a hollow square (ring 0.25 wide) at the same place.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,1.,0.));
#3=IFCAXIS2PLACEMENT2D(#4,$);
#4=IFCCARTESIANPOINT((1.5,0.5));
#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,1.,1.);
#7=IFCAXIS1PLACEMENT(#1,#2);
#8=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,1.,1.,0.25,$,$);
)";

Result<Mesh> mesh_of(const std::string& records, std::uint8_t level = 2, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records);
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality(level));
}

TEST(RevolvedSolid, Errors) {
  struct Case {
    const char* records;
    const char* message;
    bool refused;
  } cases[] = {
      {"#10=IFCREVOLVEDAREASOLID();", "Geometry processing error: RevolvedAreaSolid missing SweptArea", false},
      {"#10=IFCREVOLVEDAREASOLID($,$,#7,1.);", "Geometry processing error: Failed to resolve SweptArea", false},
      {"#10=IFCREVOLVEDAREASOLID(#5,$);", "Geometry processing error: RevolvedAreaSolid missing Axis", false},
      {"#10=IFCREVOLVEDAREASOLID(#5,$,$,1.);", "Geometry processing error: Failed to resolve Axis", false},
      {"#10=IFCREVOLVEDAREASOLID(#5,$,#7,$);", "Geometry processing error: RevolvedAreaSolid missing Angle", false},
      {"#11=IFCAXIS1PLACEMENT(#1,$);\n#10=IFCREVOLVEDAREASOLID(#5,$,#11,1.);",
       "Geometry processing error: RevolvedAreaSolid Axis has no Direction (AxisDirectionInXY)", true},
      {"#12=IFCDIRECTION((0.,0.,0.));\n#11=IFCAXIS1PLACEMENT(#1,#12);\n#10=IFCREVOLVEDAREASOLID(#5,$,#11,1.);",
       "Geometry processing error: RevolvedAreaSolid Axis Direction has zero length", true},
      {"#12=IFCDIRECTION((0.,0.,1.));\n#11=IFCAXIS1PLACEMENT(#1,#12);\n#10=IFCREVOLVEDAREASOLID(#5,$,#11,1.);",
       "Geometry processing error: RevolvedAreaSolid Axis Direction does not lie in the XY plane (AxisDirectionInXY)",
       true},
      {"#12=IFCDIRECTION((1.,0.,2.E-9));\n#11=IFCAXIS1PLACEMENT(#1,#12);\n#10=IFCREVOLVEDAREASOLID(#5,$,#11,1.);",
       "Geometry processing error: RevolvedAreaSolid Axis Direction does not lie in the XY plane (AxisDirectionInXY)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    ShapeStep f(std::string(kBase) + c.records);
    auto m = mesh_representation_item(f.entity(10), f.decoder, TessellationQuality());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_EQ(f.decoder.is_refused(10), c.refused);
  }
}

// The chords of n segments over an angle a turn the profile's annular sectors into trapezoids:
// a rectangle between radii r1 and r2 of height h sweeps n·½(r2² − r1²)·sin(a/n)·h, 1.5·n·sin(a/n)
// for the square and 1.125·n·sin(a/n) for the hollow square (Pappus in the limit).
TEST(RevolvedSolid, Sweeps) {
  struct Case {
    const char* name;
    const char* records;
    std::uint8_t level;
    std::size_t triangles;
    double k;
    std::uint32_t segments;
    double angle;
  } cases[] = {
      // 4 edges × 24 segments × 2, no caps.
      {"full turn", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,6.283185307179586);", 2, 192, 1.5, 24, 2 * kPi},
      {"just under a full turn", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,6.2517693806436885);", 2, 192, 1.5, 24, 2 * kPi},
      {"full turn level 0", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,6.283185307179586);", 0, 48, 1.5, 6, 2 * kPi},
      {"full turn level 4", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,6.283185307179586);", 4, 768, 1.5, 96, 2 * kPi},
      // 8 segments (6 raised to the minimum) and two caps of 2 triangles.
      {"quarter turn", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,1.5707963267948966);", 2, 64 + 4, 1.5, 8, kPi / 2},
      {"negative quarter turn", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,-1.5707963267948966);", 2, 64 + 4, 1.5, 8,
       kPi / 2},
      {"half turn", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,3.141592653589793);", 2, 96 + 4, 1.5, 12, kPi},
      {"a little under the full-turn threshold", "#10=IFCREVOLVEDAREASOLID(#5,$,#7,6.25);", 2, 192 + 4, 1.5, 24,
       6.25},
      // A hole: 8 edges, caps of 8 triangles each.
      {"hollow quarter", "#10=IFCREVOLVEDAREASOLID(#8,$,#7,1.5707963267948966);", 2, 128 + 16, 1.125, 8, kPi / 2},
      // An axis through (3, 0, 0) pointing down: the profile lies on its other side.
      {"reversed axis",
       "#11=IFCCARTESIANPOINT((3.,0.,0.));\n#12=IFCDIRECTION((0.,-1.,0.));\n#13=IFCAXIS1PLACEMENT(#11,#12);\n"
       "#10=IFCREVOLVEDAREASOLID(#5,$,#13,1.5707963267948966);",
       2, 68, 1.5, 8, kPi / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mesh_of(c.records, c.level);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->triangle_count(), c.triangles);
    EXPECT_EQ(m->vertex_count(), 3 * c.triangles);  // flat shaded
    EXPECT_TRUE(testing::closed(*m));
    EXPECT_TRUE(testing::normals_agree_with_winding(*m));
    const double expected = c.k * c.segments * std::sin(c.angle / c.segments);
    EXPECT_NEAR(testing::signed_volume(*m), expected, 1e-5 * expected);
  }
}

TEST(RevolvedSolid, DegreesAndPosition) {
  const char* units = R"(
#20=IFCPROJECT('p',$,'P',$,$,$,$,$,#21);
#21=IFCUNITASSIGNMENT((#22));
#22=IFCCONVERSIONBASEDUNIT(#23,.PLANEANGLEUNIT.,'DEGREE',#24);
#24=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174532925199433),#25);
#25=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);
#30=IFCCARTESIANPOINT((0.,0.,100.));
#31=IFCAXIS2PLACEMENT3D(#30,$,$);
)";
  // 359 degrees is a full turn (no caps), 358 a partial one.
  auto full = mesh_of(std::string(units) + "#10=IFCREVOLVEDAREASOLID(#5,#31,#7,359.);");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->triangle_count(), 192u);
  auto partial = mesh_of(std::string(units) + "#10=IFCREVOLVEDAREASOLID(#5,#31,#7,358.);");
  ASSERT_TRUE(partial.has_value()) << partial.error().message();
  EXPECT_EQ(partial->triangle_count(), 196u);
  const auto box = testing::bounds(*full);
  EXPECT_NEAR(box.min[2], 98.0, 1e-4);
  EXPECT_NEAR(box.max[2], 102.0, 1e-4);
  EXPECT_NEAR(box.min[1], 0.0, 1e-6);
  EXPECT_NEAR(box.max[1], 1.0, 1e-6);
}

TEST(RevolvedSolid, EmptyAndDegenerateInput) {
  // A profile without usable regions lowers without reading the (broken) axis.
  ShapeStep f(std::string(kBase) + R"(
#11=IFCCIRCLEPROFILEDEF(.AREA.,$,#3,0.);
#10=IFCREVOLVEDAREASOLID(#11,$,#99,1.);
#12=IFCREVOLVEDAREASOLID(#5,$,#7,0.);
)");
  processors::RevolvedAreaSolidProcessor p{core::IfcSchema{}};
  auto empty = p.lower(f.entity(10), f.decoder, TessellationQuality());
  if (empty.has_value()) {
    EXPECT_TRUE(empty->profiles.empty());
    EXPECT_TRUE(empty->evaluate()->is_empty());
  }
  // An angle of 0 still gives 8 segments of degenerate walls; the mesh stays finite.
  auto zero = mesh_representation_item(f.entity(12), f.decoder, TessellationQuality());
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(zero->triangle_count(), 68u);
  for (float v : zero->positions) ASSERT_TRUE(std::isfinite(v));
  auto declined = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), Vector3{});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
  auto owned = p.lower_owned(f.entity(12), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  EXPECT_EQ(program::execute::construct(**owned)->triangle_count(), 68u);
}

// Several rings over the sweep limit are refused before anything is built.
TEST(RevolvedSolid, SeveralRingsOverTheLimit) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += i ? ",#11" : "#11";
  auto m = mesh_of(fmt::format("#11=IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,#3,0.4,0.1);\n"
                               "#12=IFCCOMPOSITEPROFILEDEF(.AREA.,$,({}),$);\n"
                               "#10=IFCREVOLVEDAREASOLID(#12,$,#7,3.);",
                               list),
                   4);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "Geometry processing error: Sweep would place 141120 ring vertices, over 131072, at #10");
}

}  // namespace
}  // namespace korvo::geometry
