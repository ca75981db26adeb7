// Grid and linear placement frames, and the chain through them.
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/placement.hpp"
#include "placement/grid_linear.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

std::string error_text(const PlacementResult<Matrix4>& r) {
  return r ? std::string("(success)") : r.error().message();
}

void expect_near(Vector3 a, Vector3 b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// Two straight axes through the origin, along x (#3) and along y (#4), a reversed x axis (#5), a
// parallel one (#6), and grid placements over intersections of them (IFC4X3 layout).
constexpr const char* kGrid = R"(
#1=IFCCARTESIANPOINT((-10.,0.));
#2=IFCCARTESIANPOINT((10.,0.));
#20=IFCCARTESIANPOINT((0.,-10.));
#21=IFCCARTESIANPOINT((0.,10.));
#22=IFCCARTESIANPOINT((-10.,5.));
#23=IFCCARTESIANPOINT((10.,5.));
#30=IFCPOLYLINE((#1,#2));
#31=IFCPOLYLINE((#20,#21));
#32=IFCPOLYLINE((#22,#23));
#3=IFCGRIDAXIS('A',#30,.T.);
#4=IFCGRIDAXIS('1',#31,.T.);
#5=IFCGRIDAXIS('B',#30,.F.);
#6=IFCGRIDAXIS('C',#32,.T.);
#40=IFCVIRTUALGRIDINTERSECTION((#3,#4),(0.,0.));
#41=IFCVIRTUALGRIDINTERSECTION((#3,#4),(2.,3.));
#42=IFCVIRTUALGRIDINTERSECTION((#3,#4),(2.,3.,5.));
#43=IFCVIRTUALGRIDINTERSECTION((#5,#4),(2.,3.));
#44=IFCVIRTUALGRIDINTERSECTION((#3,#6),(0.,0.));
#45=IFCVIRTUALGRIDINTERSECTION((#3,#4),(2.));
#46=IFCVIRTUALGRIDINTERSECTION((#3,#4),(2.,3.,4.,5.));
#47=IFCVIRTUALGRIDINTERSECTION((#3,#4),(2.,'x'));
#48=IFCVIRTUALGRIDINTERSECTION((#3,#4),$);
#50=IFCDIRECTION((0.,1.));
#51=IFCGRIDPLACEMENT($,#40,$);
#52=IFCGRIDPLACEMENT($,#41,$);
#53=IFCGRIDPLACEMENT($,#42,#50);
#54=IFCGRIDPLACEMENT($,#43,$);
#55=IFCGRIDPLACEMENT($,#44,$);
#56=IFCGRIDPLACEMENT($,#45,$);
#57=IFCGRIDPLACEMENT($,#46,$);
#58=IFCGRIDPLACEMENT($,#47,$);
#59=IFCGRIDPLACEMENT($,#42,#42);
#60=IFCGRIDPLACEMENT($,#40,#41);
#61=IFCGRIDPLACEMENT($,#48,$);
#62=IFCGRIDPLACEMENT($,#40,#30);
)";

TEST(GridPlacement, IntersectionsOffsetsAndTurns) {
  ShapeStep f(kGrid, "IFC4X3");
  auto world = [&](std::uint32_t id) { return chain::resolve_chain(f.entity(id), f.decoder); };
  const struct {
    std::uint32_t id;
    Point3 origin;
  } origins[] = {
      {51, {0, 0, 0}},
      {52, {-3, 2, 0}},   // 2 to the left of the x axis, 3 to the left of the y axis
      {53, {-3, 2, 5}},   // the third offset is the elevation
      {54, {-3, -2, 0}},  // a reversed axis moves its offset to the other side
      {61, {0, 0, 0}},    // no offsets
  };
  for (const auto& c : origins) {
    auto m = world(c.id);
    ASSERT_TRUE(m.has_value()) << c.id << ": " << error_text(m);
    expect_near(m->column3(3), c.origin);
  }
  // No reference direction, or one that points at the same intersection: the identity rotation.
  for (std::uint32_t id : {51u, 59u}) {
    auto m = world(id);
    ASSERT_TRUE(m.has_value()) << error_text(m);
    expect_near(m->column3(0), {1, 0, 0});
    expect_near(m->column3(1), {0, 1, 0});
  }
  expect_near(world(53)->column3(0), {0, 1, 0});
  expect_near(world(53)->column3(1), {-1, 0, 0});
  expect_near(world(60)->column3(0), {-3 / std::sqrt(13.0), 2 / std::sqrt(13.0), 0});  // towards the second point

  const struct {
    std::uint32_t id;
    std::string message;
  } failures[] = {
      {55, "#55: missing a resolvable grid intersection"},  // parallel axes
      {56, "#56: missing a resolvable grid intersection"},
      {57, "#57: missing a resolvable grid intersection"},
      {58, "#58: missing a resolvable grid intersection"},
      {62, "#30: unsupported placement record IfcPolyline"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(error_text(world(c.id)), c.message) << c.id;
    EXPECT_TRUE(f.decoder.is_refused(c.id == 62 ? 30 : c.id));
  }
}

// A straight polyline basis along +x (#10), one on a 10 % grade (#11), linear placements over
// them (IFC4X3 layout), and a parent local placement lifted by 100.
constexpr const char* kLinear = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.,0.));
#3=IFCCARTESIANPOINT((20.,0.,0.));
#4=IFCCARTESIANPOINT((100.,0.,10.));
#10=IFCPOLYLINE((#1,#2,#3));
#11=IFCPOLYLINE((#1,#4));
#12=IFCDIRECTION((0.,0.,1.));
#13=IFCDIRECTION((1.,0.,0.));
#14=IFCDIRECTION((0.,0.,0.));
#15=IFCDIRECTION((0.,1.,0.));
#20=IFCPOINTBYDISTANCEEXPRESSION(5.,1.,2.,0.5,#10);
#21=IFCPOINTBYDISTANCEEXPRESSION(50.,0.,0.,0.,#10);
#22=IFCPOINTBYDISTANCEEXPRESSION(-5.,0.,0.,0.,#10);
#23=IFCPOINTBYDISTANCEEXPRESSION(10.,0.,1.,0.,#11);
#24=IFCPOINTBYDISTANCEEXPRESSION('far',0.,0.,0.,#10);
#25=IFCPOINTBYDISTANCEEXPRESSION(5.,'left',0.,0.,#10);
#26=IFCPOINTBYDISTANCEEXPRESSION(5.,0.,0.,0.,$);
#30=IFCAXIS2PLACEMENTLINEAR(#20,$,$);
#31=IFCAXIS2PLACEMENTLINEAR(#21,$,$);
#32=IFCAXIS2PLACEMENTLINEAR(#22,$,$);
#33=IFCAXIS2PLACEMENTLINEAR(#23,$,$);
#34=IFCAXIS2PLACEMENTLINEAR(#20,#14,$);
#35=IFCAXIS2PLACEMENTLINEAR(#20,#15,#15);
#36=IFCAXIS2PLACEMENTLINEAR(#20,#13,#13);
#37=IFCAXIS2PLACEMENTLINEAR(#24,$,$);
#38=IFCAXIS2PLACEMENTLINEAR(#25,$,$);
#39=IFCAXIS2PLACEMENTLINEAR(#26,$,$);
#40=IFCLINEARPLACEMENT($,#30,$);
#41=IFCLINEARPLACEMENT($,#31,$);
#42=IFCLINEARPLACEMENT($,#32,$);
#43=IFCLINEARPLACEMENT($,#33,$);
#44=IFCLINEARPLACEMENT($,#34,$);
#45=IFCLINEARPLACEMENT($,#35,$);
#46=IFCLINEARPLACEMENT($,#36,$);
#47=IFCLINEARPLACEMENT($,#37,$);
#48=IFCLINEARPLACEMENT($,#38,$);
#49=IFCLINEARPLACEMENT($,#39,$);
#50=IFCLINEARPLACEMENT($,$,$);
#51=IFCCARTESIANPOINT((7.,8.,9.));
#52=IFCAXIS2PLACEMENT3D(#51,$,$);
#53=IFCLINEARPLACEMENT($,#1,#52);
#60=IFCCARTESIANPOINT((0.,0.,100.));
#61=IFCAXIS2PLACEMENT3D(#60,$,$);
#62=IFCLOCALPLACEMENT($,#61);
#63=IFCLINEARPLACEMENT(#62,#30,$);
)";

TEST(LinearPlacement, DistancesOffsetsAndOrientation) {
  ShapeStep f(kLinear, "IFC4X3");
  auto world = [&](std::uint32_t id) { return chain::resolve_chain(f.entity(id), f.decoder); };
  // 5 along +x, 0.5 further along, 1 to the left, 2 up.
  auto placed = world(40);
  ASSERT_TRUE(placed.has_value()) << error_text(placed);
  expect_near(placed->column3(3), {5.5, 1, 2});
  expect_near(placed->column3(0), {1, 0, 0});
  expect_near(placed->column3(1), {0, 1, 0});
  expect_near(world(41)->column3(3), {20, 0, 0});  // beyond the end: the last point
  expect_near(world(42)->column3(3), {0, 0, 0});   // before the start: the first point
  // On a 10 % grade the vertical offset follows V, which leans back against the grade.
  auto graded = world(43);
  ASSERT_TRUE(graded.has_value()) << error_text(graded);
  const double c = 1 / std::sqrt(1.01);
  expect_near(graded->column3(3), Vector3{10 * c, 0, 1 * c} + Vector3{-0.1 * c, 0, c});
  expect_near(graded->column3(2), {-0.1 * c, 0, c});
  // An Axis parallel to the reference direction: X falls back to the tangent; parallel to the
  // tangent as well, there is no orientation.
  auto fallback = world(45);
  ASSERT_TRUE(fallback.has_value()) << error_text(fallback);
  expect_near(fallback->column3(0), {1, 0, 0});
  expect_near(fallback->column3(2), {0, 1, 0});
  EXPECT_NEAR(fallback->column3(0).dot(fallback->column3(2)), 0.0, 1e-15);
  // A Cartesian position places the object alone, even over a broken RelativePlacement.
  expect_near(world(53)->column3(3), {7, 8, 9});
  // Parents still apply.
  expect_near(world(63)->column3(3), {5.5, 1, 102});

  const struct {
    std::uint32_t id;
    std::string message;
    std::uint32_t refused;
  } failures[] = {
      {44, "#34: missing a non-zero linear direction", 34},
      {46, "#36: missing a usable linear orientation", 36},
      {47, "#24: missing a readable DistanceAlong", 24},
      {48, "#25: missing a readable OffsetLateral", 25},
      {49, "#26: missing BasisCurve", 26},
      {50, "#50: missing a resolvable CartesianPosition or RelativePlacement", 50},
  };
  for (const auto& e : failures) {
    EXPECT_EQ(error_text(world(e.id)), e.message) << e.id;
    EXPECT_TRUE(f.decoder.is_refused(e.refused)) << e.id;
  }
  // A chain through a linear placement lists its kind.
  auto links = chain::chain(f.entity(63), f.decoder);
  ASSERT_TRUE(links.has_value());
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].kind, FrameKind::Linear);
}

TEST(LinearPlacement, GradientCurveStationsAndIfc4x1Roots) {
  // On a gradient curve DistanceAlong is a station, clamped to the alignment.
  ShapeStep f(R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCDIRECTION((1.,0.));
#3=IFCVECTOR(#2,1.);
#4=IFCLINE(#1,#3);
#5=IFCAXIS2PLACEMENT2D(#1,#2);
#6=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(100.),#4);
#7=IFCCOMPOSITECURVE((#6),.F.);
#8=IFCCARTESIANPOINT((0.,10.));
#9=IFCDIRECTION((1.,0.1));
#10=IFCAXIS2PLACEMENT2D(#8,#9);
#11=IFCCURVESEGMENT(.CONTINUOUS.,#10,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(100.),#4);
#12=IFCGRADIENTCURVE((#11),.F.,#7,$);
#20=IFCPOINTBYDISTANCEEXPRESSION(50.,0.,0.,0.,#12);
#21=IFCPOINTBYDISTANCEEXPRESSION(500.,0.,0.,0.,#12);
#30=IFCAXIS2PLACEMENTLINEAR(#20,$,$);
#31=IFCAXIS2PLACEMENTLINEAR(#21,$,$);
#40=IFCLINEARPLACEMENT($,#30,$);
#41=IFCLINEARPLACEMENT($,#31,$);
)",
              "IFC4X3");
  auto at50 = chain::resolve_chain(f.entity(40), f.decoder);
  ASSERT_TRUE(at50.has_value()) << error_text(at50);
  expect_near(at50->column3(3), {50, 0, 15});
  auto clamped = chain::resolve_chain(f.entity(41), f.decoder);
  ASSERT_TRUE(clamped.has_value()) << error_text(clamped);
  expect_near(clamped->column3(3), {100, 0, 20});

  // IFC4X1: attribute 0 is the curve measured along, not a parent; without a CartesianPosition
  // the placement does not resolve.
  ShapeStep g(R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.,0.));
#3=IFCPOLYLINE((#1,#2));
#4=IFCLINEARPLACEMENT(#3,$,$,$);
#5=IFCCARTESIANPOINT((1.,2.,3.));
#6=IFCAXIS2PLACEMENT3D(#5,$,$);
#7=IFCLINEARPLACEMENT(#3,$,$,#6);
)",
              "IFC4X1");
  auto links = chain::chain(g.entity(4), g.decoder);
  ASSERT_TRUE(links.has_value()) << links.error().message();
  EXPECT_EQ(links->size(), 1u);
  EXPECT_EQ(error_text(chain::resolve_chain(g.entity(4), g.decoder)),
            "#4: missing a resolvable CartesianPosition or RelativePlacement");
  EXPECT_FALSE(g.decoder.is_refused(3));
  expect_near(chain::resolve_chain(g.entity(7), g.decoder)->column3(3), {1, 2, 3});
}

}  // namespace
}  // namespace korvo::geometry
