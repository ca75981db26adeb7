#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/extrusion_tapered.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// #1 origin, #2 up, #3 profile position, #5 a 2x2 square, #6 a 1x1 square, #8 a circle of radius
// 0.5 (36 points at level 2), #9 two squares side by side.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,0.,1.));
#3=IFCAXIS2PLACEMENT2D(#4,$);
#4=IFCCARTESIANPOINT((0.,0.));
#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,2.,2.);
#6=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,1.,1.);
#7=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,2.,2.,0.25,$,$);
#8=IFCCIRCLEPROFILEDEF(.AREA.,$,#3,0.5);
#9=IFCCOMPOSITEPROFILEDEF(.AREA.,$,(#5,#6),$);
)";

Result<Mesh> mesh_of(ShapeStep& f, std::uint32_t id) {
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality());
}

Result<Mesh> mesh_of(const std::string& records, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records);
  return mesh_of(f, id);
}

double frustum(double a1, double a2, double h) { return h / 3.0 * (a1 + a2 + std::sqrt(a1 * a2)); }

TEST(TaperedExtrusion, Errors) {
  struct Case {
    const char* records;
    const char* message;
  } cases[] = {
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED();", "Geometry processing error: ExtrudedAreaSolidTapered missing SweptArea"},
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED($,$,#2,1.,#6);", "Geometry processing error: Failed to resolve SweptArea"},
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,$,1.,#6);",
       "Geometry processing error: ExtrudedAreaSolidTapered ExtrudedDirection is not a reference"},
      {"#11=IFCDIRECTION((1.,0.,0.));\n#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,1.,#6);",
       "Geometry processing error: ExtrudedAreaSolidTapered ExtrudedDirection has no Z component "
       "(ValidExtrusionDirection)"},
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,$,#6);", "Geometry processing error: ExtrudedAreaSolidTapered missing Depth"},
      // A zero depth fails on both paths.
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,0.,#6);", "Invalid extrusion parameters: Depth must be positive"},
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,0.,$);", "Invalid extrusion parameters: Depth must be positive"},
      // The end reference itself must decode.
      {"#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,1.,#99);", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto m = mesh_of(c.records);
    ASSERT_FALSE(m.has_value());
    if (c.message) {
      EXPECT_EQ(m.error().message(), c.message);
    } else {
      EXPECT_TRUE(m.error().is<Error::Core>()) << m.error().message();
    }
  }
}

// Without a usable end profile of as many regions the item is the plain prism of its start profile.
TEST(TaperedExtrusion, FallsBackToThePlainPrism) {
  ShapeStep f(std::string(kBase) + R"(
#11=IFCDIRECTION((0.,0.,-1.));
#20=IFCEXTRUDEDAREASOLID(#5,$,#11,3.);
#21=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,3.,$);
#22=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,3.,#9);
#23=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,3.,#2);
#24=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,3.);
)");
  auto plain = mesh_of(f, 20);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  for (std::uint32_t id : {21u, 22u, 23u, 24u}) {
    SCOPED_TRACE(id);
    auto m = mesh_of(f, id);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->positions, plain->positions);
    EXPECT_EQ(m->indices, plain->indices);
    EXPECT_EQ(m->normals, plain->normals);
  }
}

TEST(TaperedExtrusion, LoftedSolids) {
  struct Case {
    const char* name;
    const char* records;
    std::size_t vertices, triangles;
    double volume;                    // NaN: only positive
    double min_z, max_z;
    double extent_at_zero;  // x extent of the vertices at z = 0
  } cases[] = {
      {"two squares", "#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,3.,#6);", 24, 12, frustum(4, 1, 3), 0, 3, 2},
      // The start profile stays in the profile plane; the end lies at -Depth.
      {"downward", "#11=IFCDIRECTION((0.,0.,-1.));\n#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,3.,#6);", 24, 12,
       frustum(4, 1, 3), -3, 0, 2},
      {"oblique downward",
       "#11=IFCDIRECTION((0.,1.,-1.));\n#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#11,4.242640687119286,#6);", 24, 12,
       frustum(4, 1, 3), -3, 0, 2},
      // 4 corners resampled to the circle's 36 points: 2 caps of 36 points and 36 wall quads.
      {"square to circle", "#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,2.,#8);", 72 + 144, 68 + 72, NAN, 0, 2, 2},
      // A hole on one side only is left out of both caps and gets no walls.
      {"one-sided hole", "#10=IFCEXTRUDEDAREASOLIDTAPERED(#7,$,#2,3.,#6);", 24, 12, frustum(4, 1, 3), 0, 3, 2},
      {"hole on both sides",
       "#12=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,1.,1.,0.125,$,$);\n"
       "#10=IFCEXTRUDEDAREASOLIDTAPERED(#7,$,#2,3.,#12);",
       48, 32, frustum(4, 1, 3) - frustum(2.25, 0.5625, 3), 0, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mesh_of(c.records);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vertex_count(), c.vertices);
    EXPECT_EQ(m->triangle_count(), c.triangles);
    EXPECT_TRUE(testing::closed(*m));
    const double v = testing::signed_volume(*m);
    if (std::isnan(c.volume)) {
      EXPECT_GT(v, 0.0);
    } else {
      // Twisted wall quads carry the normal of one corner; planar ones agree with their winding.
      EXPECT_TRUE(testing::normals_agree_with_winding(*m));
      EXPECT_NEAR(v, c.volume, 1e-5);
    }
    const auto box = testing::bounds(*m);
    EXPECT_NEAR(box.min[2], c.min_z, 1e-6);
    EXPECT_NEAR(box.max[2], c.max_z, 1e-6);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < m->positions.size(); i += 3) {
      if (m->positions[i + 2] != 0.0f) continue;
      lo = std::min<double>(lo, m->positions[i]);
      hi = std::max<double>(hi, m->positions[i]);
    }
    EXPECT_NEAR(hi - lo, c.extent_at_zero, 1e-6);
  }
}

// The square is resampled evenly to the circle's 36 points, from its first corner.
TEST(TaperedExtrusion, ResampledSquareStartsAtItsFirstCorner) {
  ShapeStep f(std::string(kBase) + "#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,$,#2,2.,#8);");
  processors::ExtrudedAreaSolidTaperedProcessor p{core::IfcSchema{}};
  auto plan = p.lower(f.entity(10), f.decoder, TessellationQuality());
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& solid = std::get<processors::TaperedExtrusionPlan::Solid>(plan->plan);
  ASSERT_TRUE(solid.end_regions.has_value());
  EXPECT_EQ(solid.start_regions[0].outer.size(), 4u);
  EXPECT_EQ((*solid.end_regions)[0].outer.size(), 36u);
  auto m = plan->evaluate();
  ASSERT_TRUE(m.has_value());
  const Point2 corner = solid.start_regions[0].outer[0];
  bool found = false;
  for (std::size_t i = 0; i < m->positions.size(); i += 3) {
    found |= m->positions[i + 2] == 0.0f && m->positions[i] == float(corner.x) && m->positions[i + 1] == float(corner.y);
  }
  EXPECT_TRUE(found);
}

TEST(TaperedExtrusion, PositionAndOwnedPlans) {
  ShapeStep f(std::string(kBase) + R"(
#11=IFCCARTESIANPOINT((10.,0.,5.));
#12=IFCAXIS2PLACEMENT3D(#11,$,$);
#10=IFCEXTRUDEDAREASOLIDTAPERED(#5,#12,#2,3.,#6);
#13=IFCEXTRUDEDAREASOLIDTAPERED(#97,#98,#99,3.,#6);
)");
  processors::ExtrudedAreaSolidTaperedProcessor p{core::IfcSchema{}};
  auto owned = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  auto m = program::execute::construct(**owned);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const auto box = testing::bounds(*m);
  EXPECT_NEAR(box.min[0], 9.0, 1e-6);
  EXPECT_NEAR(box.min[2], 5.0, 1e-6);
  EXPECT_NEAR(box.max[2], 8.0, 1e-6);
  EXPECT_NEAR(testing::signed_volume(*m), frustum(4, 1, 3), 1e-4);
  // With an offset nothing is read, not even the broken references.
  auto declined = p.lower_owned(f.entity(13), f.decoder, TessellationQuality(), Vector3{1, 2, 3});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
}

}  // namespace
}  // namespace korvo::geometry
