// The curve samplers: profile-plane curves, the general 3D sampler, directrices and indexed poly
// curves, with their guards.
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bspline.hpp"
#include "profiles/profile_processor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
constexpr double kPi = std::numbers::pi;

struct Sampler {
  ShapeStep f;
  ProfileProcessor profiles{core::IfcSchema()};

  explicit Sampler(std::string_view data, double angle_unit = 1.0) : f(data) {
    f.decoder.seed_unit_scales(1.0, angle_unit);
  }
  Result<std::vector<Point2>> flat(std::uint32_t id, std::uint8_t level = 2, std::uint32_t depth = 0) {
    profiles.prepare(TessellationQuality(level));
    return profiles.process_curve_with_depth(f.entity(id), f.decoder, depth);
  }
  Result<std::vector<Point3>> space(std::uint32_t id, std::uint8_t level = 2) {
    profiles.prepare(TessellationQuality(level));
    return profiles.get_curve_points_with_depth(f.entity(id), f.decoder, 0);
  }
  Result<std::vector<Point3>> directrix(std::uint32_t id, std::optional<double> s, std::optional<double> e) {
    return profiles.get_directrix_points(f.entity(id), f.decoder, s, e, TessellationQuality(2));
  }
};

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

std::string geometry_text(const char* m) { return std::string("Geometry processing error: ") + m; }

void expect_near(Point3 a, Point3 b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

constexpr const char* kPlane = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((3.,4.));
#3=IFCAXIS2PLACEMENT2D(#2,$);
#4=IFCCIRCLE(#3,2.);
#5=IFCCIRCLE(#3,$);
#6=IFCELLIPSE(#3,2.,$);
#7=IFCCARTESIANPOINT((1.,0.));
#8=IFCCARTESIANPOINT((1.,1.));
#9=IFCCARTESIANPOINT((1.0000000001,1.));
#10=IFCPOLYLINE((#1,#7));
#11=IFCPOLYLINE((#8,#7));
#12=IFCPOLYLINE((#9,#2));
#13=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#10);
#14=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.F.,#11);
#15=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#12);
#16=IFCCOMPOSITECURVE((#13,#14,#15),.F.);
#17=IFCAXIS2PLACEMENT2D(#1,$);
#18=IFCCIRCLE(#17,1.);
#19=IFCCIRCLE(#17,0.1);
#20=IFCTRIMMEDCURVE(#18,(),(),.T.,.PARAMETER.);
#21=IFCTRIMMEDCURVE(#19,(),(),.T.,.PARAMETER.);
#22=IFCTRIMMEDCURVE(#18,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.F.,.PARAMETER.);
#23=IFCCARTESIANPOINT((0.,1.));
#24=IFCTRIMMEDCURVE(#18,(IFCPARAMETERVALUE(0.),#7),(IFCPARAMETERVALUE(180.),#23),.T.,.PARAMETER.);
#25=IFCTRIMMEDCURVE(#18,(IFCPARAMETERVALUE(0.),#7),(IFCPARAMETERVALUE(180.),#23),.T.,.CARTESIAN.);
#26=IFCTRIMMEDCURVE(#10,(IFCPARAMETERVALUE(0.5)),(IFCPARAMETERVALUE(0.7)),.T.,.PARAMETER.);
#27=IFCELLIPSE(#17,2.,$);
#28=IFCTRIMMEDCURVE(#27,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.T.,.PARAMETER.);
#29=IFCCURVESEGMENT(.CONTINUOUS.,#17,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#30);
#30=IFCLINE(#1,#31);
#31=IFCVECTOR(#32,1.);
#32=IFCDIRECTION((1.,0.));
#33=IFCCOMPOSITECURVE((#29),.F.);
#34=IFCBSPLINECURVEWITHKNOTS(2,(#1,#7,#8),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);
#35=IFCGRADIENTCURVE((#29),.F.,#16,$);
#36=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.);
#37=IFCCOMPOSITECURVE((#36),.F.);
#38=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#99);
#39=IFCCOMPOSITECURVE((#38),.F.);
#40=IFCTRIMMEDCURVE($,(),(),.T.,.PARAMETER.);
#41=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#42);
#42=IFCCOMPOSITECURVE((#41),.F.);
)";

TEST(CurveSampler, ProfilePlaneCurves) {
  Sampler t(kPlane, kPi / 180.0);
  // Full rings: 36 points at level 2 and 8 at level 0, no closing point; radius 1 when absent.
  auto ring = t.flat(4);
  ASSERT_TRUE(ring.has_value()) << error_of(ring);
  ASSERT_EQ(ring->size(), 36u);
  EXPECT_EQ(ring->front(), (Point2{5, 4}));
  EXPECT_EQ(t.flat(4, 0)->size(), 8u);
  EXPECT_NEAR(t.flat(5)->front().x, 4.0, 1e-12);
  EXPECT_NEAR((*t.flat(6))[9].y, 5.0, 1e-12);  // SemiAxis2 absent: 1
  // A reversed member, a join repeated exactly (once) and one a hair apart (twice).
  auto joined = t.flat(16);
  ASSERT_TRUE(joined.has_value()) << error_of(joined);
  const std::vector<Point2> expected{{0, 0}, {1, 0}, {1, 1}, {1.0000000001, 1}, {3, 4}};
  EXPECT_EQ(*joined, expected);
  EXPECT_TRUE(t.flat(33)->empty());  // IFC4X3 curve segments contribute nothing in 2D
  // Trimmed circles: 100 segments for a 1 m radius, 32 for 0.1 m; a reversed quarter runs the
  // long way round clockwise.
  auto full = t.flat(20);
  ASSERT_EQ(full->size(), 101u);
  EXPECT_NEAR(full->back().x, 1.0, 1e-12);
  EXPECT_NEAR(full->back().y, 0.0, 1e-12);
  EXPECT_EQ(t.flat(21)->size(), 33u);
  auto clockwise = t.flat(22);
  EXPECT_NEAR(clockwise->back().x, 0.0, 1e-12);
  EXPECT_NEAR(clockwise->back().y, 1.0, 1e-12);
  EXPECT_LT((*clockwise)[1].y, 0.0);
  EXPECT_NEAR(t.flat(24)->back().x, -1.0, 1e-12);  // parameters
  EXPECT_NEAR(t.flat(25)->back().x, 0.0, 1e-12);   // points
  EXPECT_EQ(t.flat(26)->size(), 2u);               // the whole polyline basis
  EXPECT_NEAR(t.flat(28)->back().y, 2.0, 1e-12);   // SemiAxis2 falls back to SemiAxis1

  const struct {
    std::uint32_t id;
    std::uint32_t depth;
    std::string message;
  } failures[] = {
      {10, 51, geometry_text("Curve nesting depth 51 exceeds limit 50")},
      {1, 0, geometry_text("Unsupported curve type: IfcCartesianPoint")},
      {37, 0, geometry_text("CompositeCurveSegment missing ParentCurve")},
      {39, 0, geometry_text("Failed to resolve ParentCurve")},
      {40, 0, geometry_text("Failed to resolve BasisCurve")},
      {42, 0, geometry_text("Curve nesting depth 51 exceeds limit 50")},  // a composite that names itself
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(t.flat(c.id, 2, c.depth)), c.message) << c.id;
  EXPECT_EQ(error_of(t.space(42)), geometry_text("Curve nesting depth 51 exceeds limit 50"));
  EXPECT_TRUE(t.flat(10, 2, 50).has_value());
  t.profiles.prepare(TessellationQuality());
  t.profiles.curve_budget = 0;
  EXPECT_EQ(error_of(t.profiles.process_curve_with_depth(t.f.entity(10), t.f.decoder, 0)),
            geometry_text("Curve traversal exceeded 100000 nested curves"));

  // The general sampler: a gradient curve gives its base curve, an ellipse its 2D ring at z = 0.
  auto base = t.space(35);
  ASSERT_TRUE(base.has_value()) << error_of(base);
  EXPECT_EQ(base->size(), 4u);  // in space a composite drops every later piece's first point
  auto ellipse = t.space(6);
  ASSERT_EQ(ellipse->size(), 36u);
  EXPECT_EQ(ellipse->front().z, 0.0);
}

constexpr const char* kSpace = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCAXIS2PLACEMENT3D(#1,$,$);
#3=IFCCIRCLE(#2,2.);
#4=IFCCIRCLE(#2,$);
#5=IFCTRIMMEDCURVE(#4,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.T.,.PARAMETER.);
#6=IFCCIRCLE(#2,0.);
#7=IFCTRIMMEDCURVE(#6,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.T.,.PARAMETER.);
#8=IFCDIRECTION((1.,0.,0.));
#9=IFCVECTOR(#8,2.);
#10=IFCLINE(#1,#9);
#11=IFCCARTESIANPOINT((1.,0.,0.));
#12=IFCCARTESIANPOINT((2.,0.,0.));
#13=IFCCARTESIANPOINT((3.,0.,0.));
#14=IFCCARTESIANPOINT((4.,0.,0.));
#15=IFCPOLYLINE((#1,#11,#12,#13,#14));
#16=IFCCARTESIANPOINT((5.,1.,0.));
#17=IFCPOLYLINE((#14,#16));
#18=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#15);
#19=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#17);
#20=IFCCOMPOSITECURVE((#18,#19),.F.);
#21=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#3);
#22=IFCCOMPOSITECURVE((#18,#21),.F.);
#23=IFCPOLYLINE((#16,#11));
#24=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#23);
#25=IFCCOMPOSITECURVE((#18,#24),.F.);
#26=IFCCARTESIANPOINT((7.,0.));
#27=IFCAXIS2PLACEMENT2D(#26,$);
#28=IFCELLIPSE(#2,1.,1.);
#29=IFCCURVESEGMENT(.CONTINUOUS.,#2,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(3.),#28);
#30=IFCCURVESEGMENT(.CONTINUOUS.,#27,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(3.),#28);
#31=IFCCOMPOSITECURVE((#29,#30),.F.);
#32=IFCGRADIENTCURVE((#29,#30),.F.,$,$);
#33=IFCELLIPSE(#2,2.,1.);
#34=IFCCARTESIANPOINT((0.,1.,0.));
#35=IFCTRIMMEDCURVE(#33,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(45.),#34),.T.,.PARAMETER.);
#36=IFCTRIMMEDCURVE(#33,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(45.),#34),.T.,.CARTESIAN.);
#37=IFCELLIPSE();
#38=IFCTRIMMEDCURVE(#37,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(45.)),.T.,.PARAMETER.);
#39=IFCCIRCLE($,1.);
#40=IFCCOMPOSITECURVE((#18,#18,#19),.F.);
)";

TEST(CurveSampler, CurvesInSpaceAndDirectrices) {
  Sampler t(kSpace, kPi / 180.0);
  // Closed 3D circles: 25 points at level 2.
  auto circle = t.space(3);
  ASSERT_EQ(circle->size(), 25u);
  for (const Point3& p : *circle) EXPECT_NEAR(p.norm(), 2.0, 1e-12);
  EXPECT_EQ(error_of(t.space(4)), geometry_text("Circle missing Radius"));
  // A trimmed circle the primitive decoder refuses falls back to the ellipse sampler: radius 1
  // without a Radius, all at the centre for radius 0.
  auto unit = t.space(5);
  ASSERT_TRUE(unit.has_value()) << error_of(unit);
  EXPECT_NEAR(unit->back().y, 1.0, 1e-12);
  const std::vector<Point3> centre = t.space(7).value();
  for (const Point3& p : centre) EXPECT_EQ(p, (Point3{0, 0, 0}));
  // Composite members: the second piece's first point is always dropped.
  auto two = t.space(25);
  ASSERT_EQ(two->size(), 6u);
  EXPECT_EQ(two->back(), (Point3{1, 0, 0}));
  // Curve segments that cannot be sampled mark their placements and the last one's end.
  auto marks = t.space(31);
  ASSERT_TRUE(marks.has_value()) << error_of(marks);
  const std::vector<Point3> expected_marks{{0, 0, 0}, {7, 0, 0}, {10, 0, 0}};
  EXPECT_EQ(*marks, expected_marks);
  // Trimmed ellipses: parameters unless MasterRepresentation is CARTESIAN, whose angle is taken in
  // the ellipse's parametric sense.
  expect_near(t.space(35)->back(), {2 * std::cos(kPi / 4), std::sin(kPi / 4), 0});
  expect_near(t.space(36)->back(), {0, 1, 0});

  // Directrices.
  EXPECT_EQ(*t.directrix(15, std::nullopt, std::nullopt), *t.space(15));
  EXPECT_EQ(t.directrix(3, 0.0, 360.0)->size(), 25u);
  auto half = t.directrix(3, 0.0, 180.0);
  expect_near(half->back(), {-2, 0, 0});
  auto wrapped = t.directrix(3, 270.0, 90.0);
  expect_near(wrapped->front(), {0, -2, 0});
  expect_near(wrapped->back(), {0, 2, 0});
  EXPECT_GT((*wrapped)[1].x, 0.0);  // up through 360, not back through 180
  for (double bad : {std::nan(""), double(INFINITY)}) EXPECT_TRUE(t.directrix(3, bad, 90.0)->empty());
  EXPECT_TRUE(t.directrix(3, 90.0, 90.0)->empty());
  const std::vector<Point3> line{{4, 0, 0}, {10, 0, 0}};
  EXPECT_EQ(*t.directrix(10, 2.0, 5.0), line);
  const std::vector<Point3> trimmed{{0.5, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  EXPECT_EQ(*t.directrix(15, 0.5, 3.0), trimmed);
  EXPECT_EQ(t.directrix(15, -1.0, 9.0)->size(), 5u);
  // Trimmed composites: polyline spans are their side counts; one unknown span ignores the trims.
  auto cut = t.directrix(20, 3.5, 4.5);
  ASSERT_TRUE(cut.has_value()) << error_of(cut);
  const std::vector<Point3> cut_expected{{3.5, 0, 0}, {4, 0, 0}, {4.5, 0.5, 0}};
  EXPECT_EQ(*cut, cut_expected);
  // A parent named twice counts its span twice.
  auto repeated = t.directrix(40, 5.5, 8.5);
  ASSERT_TRUE(repeated.has_value()) << error_of(repeated);
  const std::vector<Point3> repeated_expected{{1.5, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {4.5, 0.5, 0}};
  EXPECT_EQ(*repeated, repeated_expected);
  EXPECT_EQ(t.directrix(22, 1.0, 2.0)->size(), 5u + 25u);
  EXPECT_EQ(error_of(t.directrix(32, 0.0, 1.0)), geometry_text("Failed to resolve ParentCurve"));

  EXPECT_EQ(error_of(t.directrix(4, 0.0, 90.0)), geometry_text("Conic missing radius"));
  EXPECT_EQ(error_of(t.space(38)), geometry_text("Conic missing Position"));
  EXPECT_EQ(error_of(t.space(39)), geometry_text("Failed to resolve conic position"));
}

TEST(CurveSampler, PointAllowanceBoundsRepeatedCurves) {
  // One long polyline named by many composite members, and one curve segment named by many
  // members: each request stops at the point allowance.
  std::string s = "#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCPOLYLINE((#1";
  for (int i = 0; i < 99999; ++i) s += ",#1";
  s += "));\n#3=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#2);\n#4=IFCCOMPOSITECURVE((#3";
  for (int i = 0; i < 49; ++i) s += ",#3";
  s += "),.F.);\n";
  s += "#5=IFCAXIS2PLACEMENT2D(#1,$);\n#6=IFCCIRCLE(#5,1000.);\n";
  s += "#7=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(5000.),#6);\n";
  s += "#8=IFCCOMPOSITECURVE((#7";
  for (int i = 0; i < 1100; ++i) s += ",#7";
  s += "),.F.);\n#9=IFCCOMPOSITECURVE((#3,#3),.F.);\n";
  Sampler t(s);
  const std::string over = geometry_text("Curve sampling exceeded 4194304 points");
  EXPECT_EQ(error_of(t.space(4)), over);
  EXPECT_EQ(error_of(t.flat(4)), over);
  EXPECT_EQ(error_of(t.space(8)), over);
  // The allowance is per request: a smaller curve after a refused one samples.
  auto fine = t.space(9);
  ASSERT_TRUE(fine.has_value()) << error_of(fine);
  EXPECT_EQ(fine->size(), 199999u);
}

constexpr const char* kSplines = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((1.,0.));
#3=IFCCARTESIANPOINT((1.,1.));
#4=IFCBSPLINECURVEWITHKNOTS(2,(#1,#2,#3),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);
#5=IFCCARTESIANPOINT((0.,1.));
#6=IFCRATIONALBSPLINECURVEWITHKNOTS(2,(#2,#3,#5),.CIRCULAR_ARC.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.,(1.,0.7071067811865476,1.));
#7=IFCPOLYLINE((#5,#1));
#8=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#6);
#9=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#7);
#10=IFCPOLYLINE((#1,#2));
#11=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#10);
#12=IFCCOMPOSITECURVE((#11,#8,#9),.F.);
#13=IFCCARTESIANPOINT((0.,0.,0.));
#14=IFCCARTESIANPOINT((0.,0.,2.));
#15=IFCCARTESIANPOINT((3.,0.,2.));
#16=IFCCARTESIANPOINT((3.,1.,4.));
#17=IFCBSPLINECURVEWITHKNOTS(3,(#13,#14,#15,#16),.UNSPECIFIED.,.F.,.F.,(4,4),(0.,1.),.UNSPECIFIED.);
#18=IFCBSPLINECURVEWITHKNOTS(2,(#1,#2,#99),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);
#19=IFCRATIONALBSPLINECURVEWITHKNOTS(2,(#2,#3,#5),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.,(1.,1.));
#20=IFCBSPLINECURVEWITHKNOTS(65,(#1,#2,#3),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);
#21=IFCTRIMMEDCURVE(#4,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(0.5)),.T.,.PARAMETER.);
)";

TEST(CurveSampler, BSplineCurves) {
  Sampler t(kSplines);
  // A quadratic Bezier: end points held, the middle sample on the curve ((1 - u)^2 P0 + 2u(1 - u)
  // P1 + u^2 P2 at u = 1/2).
  auto bezier = t.flat(4);
  ASSERT_TRUE(bezier.has_value()) << error_of(bezier);
  ASSERT_EQ(bezier->size(), 7u);
  EXPECT_EQ(bezier->front(), (Point2{0, 0}));
  EXPECT_NEAR(bezier->back().x, 1.0, 1e-12);
  EXPECT_NEAR(bezier->back().y, 1.0, 1e-12);
  EXPECT_NEAR((*bezier)[3].x, 0.75, 1e-12);
  EXPECT_NEAR((*bezier)[3].y, 0.25, 1e-12);
  // A rational quarter circle stays on the circle, also as the member of a closed profile outline.
  auto arc = t.flat(6);
  ASSERT_TRUE(arc.has_value()) << error_of(arc);
  for (const Point2& p : *arc) EXPECT_NEAR(p.norm(), 1.0, 1e-12);
  auto outline = t.flat(12);
  ASSERT_TRUE(outline.has_value()) << error_of(outline);
  EXPECT_EQ(outline->size(), 1u + arc->size() + 1u);  // (0,0), the arc from (1,0), back to (0,0)
  EXPECT_EQ(outline->front(), (Point2{0, 0}));
  EXPECT_EQ(outline->back(), (Point2{0, 0}));
  // In space the heights are kept, from a directrix too; a trimmed B-spline gives its whole basis,
  // as other trimmed bases do.
  auto rising = t.space(17);
  ASSERT_TRUE(rising.has_value()) << error_of(rising);
  EXPECT_EQ(rising->front(), (Point3{0, 0, 0}));
  expect_near(rising->back(), {3, 1, 4});
  EXPECT_GT((*rising)[rising->size() / 2].z, 1.0);
  EXPECT_EQ(*t.directrix(17, std::nullopt, std::nullopt), *rising);
  EXPECT_EQ(*t.flat(21), *bezier);
  // Broken data fails the curve; a curve over the degree cap gives no points.
  EXPECT_EQ(error_of(t.flat(18)), geometry_text("Malformed IfcBSplineCurveWithKnots #18"));
  EXPECT_EQ(error_of(t.space(19)), geometry_text("Malformed IfcRationalBSplineCurveWithKnots #19"));
  auto capped = t.space(20);
  ASSERT_TRUE(capped.has_value()) << error_of(capped);
  EXPECT_TRUE(capped->empty());
  EXPECT_TRUE(advanced_face::bspline::take_curve_capped());  // reported as a capped curve
}

constexpr const char* kIndexed = R"(
#1=IFCCARTESIANPOINTLIST2D(((0.,0.),(1.,0.),(2.,0.),(1.,1.),(1.707106781186548,0.707106781186548),(0.,1.),(-1.,0.)));
#2=IFCINDEXEDPOLYCURVE(#1,$,$);
#3=IFCINDEXEDPOLYCURVE(#1,(),$);
#4=IFCINDEXEDPOLYCURVE(#1,(IFCARCINDEX((1,2,3))),$);
#5=IFCCARTESIANPOINTLIST2D(((1.,0.),(0.707106781186548,0.707106781186548),(0.,1.),(-1.,0.),(0.,-1.),(0.9999875000260416,-0.004999979166692708)));
#6=IFCINDEXEDPOLYCURVE(#5,(IFCARCINDEX((1,2,3))),$);
#7=IFCINDEXEDPOLYCURVE(#5,(IFCARCINDEX((1,3,4))),$);
#8=IFCINDEXEDPOLYCURVE(#5,(IFCARCINDEX((1,4,6))),$);
#9=IFCINDEXEDPOLYCURVE(#5,(IFCARCINDEX((1,2,9)),IFCLINEINDEX((1,9,2))),$);
#10=IFCINDEXEDPOLYCURVE(#1,(IFCLINEINDEX((0,-1,2.5,3.,1))),$);
#11=IFCINDEXEDPOLYCURVE(#1,(IFCLINEINDEX((1,2,3)),IFCLINEINDEX((3,4))),$);
#12=IFCCARTESIANPOINTLIST2D(((0.,0.),(5.),(1.,0.)));
#13=IFCINDEXEDPOLYCURVE(#12,(IFCLINEINDEX((1,2))),$);
#14=IFCCARTESIANPOINTLIST3D(((0.,0.),(1.,0.)));
#15=IFCINDEXEDPOLYCURVE(#14,$,$);
#16=IFCCARTESIANPOINTLIST3D(((1.,0.,2.),(0.707106781186548,0.707106781186548,2.),(0.,1.,2.)));
#17=IFCINDEXEDPOLYCURVE(#16,(IFCARCINDEX((1,2,3))),$);
#18=IFCINDEXEDPOLYCURVE(#1,IFCLINEINDEX((1,2)),$);
#19=IFCINDEXEDPOLYCURVE(#20,$,$);
#20=IFCCARTESIANPOINT((0.,0.));
#21=IFCCARTESIANPOINTLIST2D(((1.E39,0.),(1.,0.)));
#22=IFCINDEXEDPOLYCURVE(#21,$,$);
)";

TEST(CurveSampler, IndexedPolyCurves) {
  Sampler t(kIndexed);
  EXPECT_EQ(t.flat(2)->size(), 7u);
  EXPECT_TRUE(t.flat(3)->empty());
  EXPECT_EQ(t.flat(4)->size(), 3u);  // collinear: the three points
  // A quarter circle: 8 segments at level 2; the 2D variant keeps 4 at level 0, the 3D variant's
  // bounds scale down to 2.
  auto quarter = t.flat(6);
  ASSERT_EQ(quarter->size(), 9u);
  for (const Point2& p : *quarter) EXPECT_NEAR(p.norm(), 1.0, 1e-12);
  EXPECT_EQ(t.flat(6, 0)->size(), 5u);
  EXPECT_EQ(t.space(6, 0)->size(), 3u);
  EXPECT_EQ(t.flat(7)->size(), 17u);
  // A nearly full circle is sampled, not drawn as a sliver of its three points.
  auto nearly_full = t.flat(8);
  ASSERT_EQ(nearly_full->size(), 17u);
  for (const Point2& p : *nearly_full) EXPECT_NEAR(p.norm(), 1.0, 1e-4);
  auto nearly_full_3d = t.space(8);
  ASSERT_EQ(nearly_full_3d->size(), 17u);
  // Out-of-range arc indices skip the arc, out-of-range line indices skip the point; unusable
  // index values are dropped; a shared end point is appended once.
  EXPECT_EQ(t.flat(9)->size(), 2u);
  const std::vector<Point2> picked{{2, 0}, {0, 0}};
  EXPECT_EQ(*t.flat(10), picked);
  EXPECT_EQ(t.flat(11)->size(), 4u);
  EXPECT_EQ(t.flat(13)->back(), (Point2{1, 0}));  // the one-value row is dropped, indices shift
  auto lifted = t.space(17);
  ASSERT_EQ(lifted->size(), 9u);
  EXPECT_EQ(lifted->back().z, 2.0);
  const struct {
    std::uint32_t id;
    bool space;
    std::string message;
  } failures[] = {
      {13, true, geometry_text("Invalid CartesianPointList row dimensions")},
      {15, true, geometry_text("Invalid CartesianPointList row dimensions")},
      {18, false, geometry_text("Expected segments list")},
      {19, true, geometry_text("Expected CartesianPointList2D or CartesianPointList3D")},
      {22, false, geometry_text("curve coordinate is non-finite or beyond f32 range")},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(c.space ? error_of(t.space(c.id)) : error_of(t.flat(c.id)), c.message) << c.id;
  }
}

}  // namespace
}  // namespace korvo::geometry
