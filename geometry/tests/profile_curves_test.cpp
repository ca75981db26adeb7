// Curve-bounded profiles: smooth-outline thinning, mirrored and derived operators, and arbitrary
// profiles with voids extruded into closed solids.
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "profiles/profile_processor.hpp"
#include "profiles/simplify.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
constexpr double kPi = std::numbers::pi;

std::vector<Point2> circle(double r, int n, bool closed) {
  std::vector<Point2> out;
  for (int i = 0; i < n; ++i) {
    const double a = 2 * kPi * i / n;
    out.push_back({r * std::cos(a), r * std::sin(a)});
  }
  if (closed) out.push_back(out.front());
  return out;
}

TEST(SmoothOutline, ThinsOnlyDenseSmoothRings) {
  using profiles::simplify_smooth_curve_polyline;
  // Too few points, or exactly 24 with the closing point: unchanged.
  const auto few = circle(1000, 23, false);
  EXPECT_EQ(simplify_smooth_curve_polyline(few, 0.001), few);
  const auto closed24 = circle(1000, 23, true);
  EXPECT_EQ(simplify_smooth_curve_polyline(closed24, 0.001), closed24);
  // A 1 m circle in millimetres, 360 points: thinned under 1 cm, still closed, all on the circle.
  const auto dense = circle(1000, 360, true);
  const auto thin = simplify_smooth_curve_polyline(dense, 0.001);
  EXPECT_LT(thin.size(), dense.size());
  EXPECT_GE(thin.size(), 13u);
  EXPECT_EQ(thin.front(), thin.back());
  for (const Point2& p : thin) EXPECT_NEAR(p.norm(), 1000.0, 1e-9);
  // Open input is thinned as a ring but comes back open.
  const auto open = circle(1000, 360, false);
  const auto open_thin = simplify_smooth_curve_polyline(open, 0.001);
  EXPECT_LT(open_thin.size(), open.size());
  EXPECT_NE(open_thin.front(), open_thin.back());
  // Coarse sampling (24 distinct points) and a densely sampled square: unchanged.
  const auto coarse = circle(1000, 24, true);
  EXPECT_EQ(simplify_smooth_curve_polyline(coarse, 0.001), coarse);
  std::vector<Point2> square;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i < 50; ++i) {
      const double t = i / 50.0;
      const Point2 corners[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
      square.push_back(corners[side] + (corners[side + 1] - corners[side]) * t);
    }
  }
  EXPECT_EQ(simplify_smooth_curve_polyline(square, 1.0), square);
  // A thin crescent turns against itself along its inner arc: unchanged.
  std::vector<Point2> crescent;
  for (int i = 0; i <= 200; ++i) crescent.push_back({std::cos(kPi * i / 200), std::sin(kPi * i / 200)});
  for (int i = 200; i >= 0; --i) crescent.push_back({0.95 * std::cos(kPi * i / 200), 0.95 * std::sin(kPi * i / 200)});
  EXPECT_EQ(simplify_smooth_curve_polyline(crescent, 1.0), crescent);

  EXPECT_FALSE(profiles::closed_loop_self_intersects(std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  EXPECT_TRUE(profiles::closed_loop_self_intersects(std::vector<Point2>{{0, 0}, {1, 1}, {1, 0}, {0, 1}}));
  const std::vector<Point2> bumps{{0, 0}, {1, 0.1}, {2, 0}, {3, 0.1}, {4, 0}};
  EXPECT_EQ(profiles::rdp_simplify_open(bumps, 0.2), (std::vector<Point2>{{0, 0}, {4, 0}}));
  EXPECT_EQ(profiles::rdp_simplify_open(bumps, 0.05), bumps);

  Profile2D rect(std::vector<Point2>{{-2, -1}, {2, -1}, {2, 1}, {-2, 1}});
  profiles::mirror_profile_about_y_axis(rect);
  EXPECT_EQ(rect.outer, (std::vector<Point2>{{2, 1}, {-2, 1}, {-2, -1}, {2, -1}}));
}

constexpr const char* kProfiles = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((4.,0.));
#3=IFCCARTESIANPOINT((4.,4.));
#4=IFCCARTESIANPOINT((0.,4.));
#5=IFCPOLYLINE((#1,#2,#3,#4,#1));
#6=IFCCARTESIANPOINT((2.,2.));
#7=IFCAXIS2PLACEMENT2D(#6,$);
#8=IFCCIRCLE(#7,1.);
#9=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#5,(#8));
#10=IFCCARTESIANPOINT((0.,0.,0.));
#11=IFCAXIS2PLACEMENT3D(#10,$,$);
#12=IFCDIRECTION((0.,0.,1.));
#13=IFCEXTRUDEDAREASOLID(#9,#11,#12,3.);
#20=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,4.,2.);
#21=IFCMIRROREDPROFILEDEF(.AREA.,$,#20,$,$);
#22=IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM($,$,#1,1.,-1.);
#23=IFCDERIVEDPROFILEDEF(.AREA.,$,#20,#22,$);
#24=IFCCARTESIANPOINT((1.E39,0.));
#25=IFCPOLYLINE((#1,#2,#24));
#26=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#25);
#27=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#5,(#34));
#30=IFCTRIMMEDCURVE(#8,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(180.)),.T.,.PARAMETER.);
#31=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#30);
#32=IFCPOLYLINE((#33,#35));
#33=IFCCARTESIANPOINT((1.,2.));
#35=IFCCARTESIANPOINT((3.,2.));
#36=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#32);
#34=IFC2DCOMPOSITECURVE((#31,#36),.F.);
#37=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#34);
#38=IFCEXTRUDEDAREASOLID(#37,#11,#12,2.);
)";

TEST(CurveBoundedProfile, VoidsMirrorsAndOperators) {
  ShapeStep f(kProfiles);
  f.decoder.seed_unit_scales(1.0, kPi / 180.0);
  ProfileProcessor profiles{core::IfcSchema()};
  auto regions = [&](std::uint32_t id) {
    profiles.prepare(TessellationQuality());
    return profiles.regions_with_depth(f.entity(id), f.decoder, 0, false);
  };
  auto holed = regions(9);
  ASSERT_TRUE(holed.has_value()) << holed.error().message();
  ASSERT_EQ(holed->front().holes.size(), 1u);
  EXPECT_EQ(holed->front().holes[0].size(), 36u);

  // The square with a round void extrudes closed and outward: volume = area × depth.
  auto solid = mesh_representation_item(f.entity(13), f.decoder, TessellationQuality());
  ASSERT_TRUE(solid.has_value()) << solid.error().message();
  EXPECT_TRUE(mesh_check::closure::ClosureVerdict::for_mesh(*solid).closed());
  const double ring_area = 0.5 * 36 * std::sin(2 * kPi / 36);  // the sampled unit circle
  EXPECT_NEAR(mesh_check::signed_volume(*solid), (16.0 - ring_area) * 3.0, 1e-4);
  // An IFC2X3-style 2D composite (half circle and its diameter) bounds a half disc.
  auto half = mesh_representation_item(f.entity(38), f.decoder, TessellationQuality());
  ASSERT_TRUE(half.has_value()) << half.error().message();
  EXPECT_TRUE(mesh_check::closure::ClosureVerdict::for_mesh(*half).closed());
  EXPECT_NEAR(std::fabs(mesh_check::signed_volume(*half)), 0.5 * 50 * std::sin(kPi / 50) * 2.0, 1e-6);

  // A mirrored rectangle stays counter-clockwise; a reflecting operator keeps each ring's sense.
  auto mirrored = regions(21);
  ASSERT_TRUE(mirrored.has_value()) << mirrored.error().message();
  EXPECT_EQ(mirrored->front().outer, (std::vector<Point2>{{2, 1}, {-2, 1}, {-2, -1}, {2, -1}}));
  auto reflected = regions(23);
  ASSERT_TRUE(reflected.has_value()) << reflected.error().message();
  // y → −y turns the ring clockwise; reversed, it runs counter-clockwise again.
  EXPECT_EQ(reflected->front().outer, (std::vector<Point2>{{-2, -1}, {2, -1}, {2, 1}, {-2, 1}}));

  auto huge = regions(26);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "Geometry processing error: curve coordinate is non-finite or beyond f32 range");
}

}  // namespace
}  // namespace korvo::geometry
