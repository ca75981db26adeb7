// Curve leaves and trimmed primitives, the exact curve walk, and IFC4X3 curve segments.
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analytic/curve.hpp"
#include "curve_segment/curve_segment.hpp"
#include "curve_source/curve_source.hpp"
#include "shape_step.hpp"
#include "trimmed_curve/trimmed_curve.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
// Serves as the expected half turn and, divided by 180, as the scale from degrees to radians that
// the tests seed into the decoder.
constexpr double kPi = std::numbers::pi;

std::string message_of(const Error& e) { return e.message(); }

// Checks each coordinate with a non-fatal expectation, so one bad point reports every axis that is
// off.
void expect_near(Point3 a, Point3 b, double tol = 1e-9) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// No record #99 exists here, so the direction of #22 cannot be resolved. Several other records
// break one thing at a time, such as a single coordinate (#3), a text coordinate (#6) or a zero
// radius (#36), which ties a failure to one message.
constexpr const char* kLeaves = R"(
#1=IFCCARTESIANPOINT((1.,2.));
#2=IFCCARTESIANPOINT((1.,2.,3.,4.));
#3=IFCCARTESIANPOINT((1.));
#4=IFCCARTESIANPOINT((1.E39,0.));
#5=IFCCARTESIANPOINT((3.4E38,0.));
#6=IFCCARTESIANPOINT((1.,'a'));
#7=IFCDIRECTION((1.));
#8=IFCDIRECTION((0.,0.));
#9=IFCDIRECTION((0.,3.));
#10=IFCCARTESIANPOINT($);
#11=IFCDIRECTION($);
#20=IFCVECTOR(#9,0.);
#21=IFCLINE(#1,#20);
#22=IFCVECTOR(#99,2.);
#23=IFCLINE(#1,#22);
#24=IFCVECTOR(#9,$);
#25=IFCLINE(#1,#24);
#26=IFCLINE(#1,$);
#30=IFCDIRECTION((0.,0.,1.));
#31=IFCAXIS2PLACEMENT2D(#1,#30);
#32=IFCCIRCLE(#31,1.);
#33=IFCDIRECTION((0.,1.));
#34=IFCAXIS2PLACEMENT2D(#1,#33);
#35=IFCCIRCLE(#34,2.);
#36=IFCCIRCLE(#34,0.);
#37=IFCCIRCLE(#1,1.);
#38=IFCAXIS1PLACEMENT(#1,$);
#39=IFCCIRCLE(#38,1.);
#40=IFCAXIS2PLACEMENT2D();
#41=IFCCIRCLE(#40,1.);
)";

// Runs the same broken records through line_basis and mesh_line_basis, which must disagree: the
// first reports an error where the second fills in a default. The point reader sets a missing z to
// 0 (#1) and ignores a fourth coordinate (#2).
TEST(CurveSource, PointsDirectionsAndBases) {
  ShapeStep f(kLeaves);
  auto& d = f.decoder;
  auto p = [&](std::uint32_t id) { return curve_source::point_from_ref(core::attr::EntityRef{id}, d); };
  EXPECT_EQ(p(1).value(), (Point3{1, 2, 0}));
  EXPECT_EQ(p(2).value(), (Point3{1, 2, 3}));
  // 3.4e38 is still below the largest f32, about 3.4028e38, and comes back as the unrounded
  // double. The 1e39 of #4 lies beyond it and is refused below.
  EXPECT_EQ(p(5).value().x, 3.4e38);
  // The ratios (0, 3) come back at unit length.
  EXPECT_EQ(curve_source::vector_from_ref(core::attr::EntityRef{9}, d).value(), (Vector3{0, 1, 0}));

  // A direction with one ratio (#7) gives the same text as a point with one coordinate (#3), so
  // the message alone does not tell which of the two was read.
  struct Case {
    Result<Point3> got;
    const char* message;
  } cases[] = {
      {p(3), "Cartesian point has fewer than two coordinates"},
      {p(4), "curve coordinate is non-finite or beyond f32 range"},
      {p(6), "invalid Cartesian coordinate"},
      {p(10), "CartesianPoint missing Coordinates"},
      {curve_source::point_from_ref(core::attr::Integer{5}, d), "curve reference cannot be resolved"},
      {curve_source::vector_from_ref(core::attr::EntityRef{7}, d), "Cartesian point has fewer than two coordinates"},
      {curve_source::vector_from_ref(core::attr::EntityRef{8}, d), "invalid zero Direction"},
      {curve_source::vector_from_ref(core::attr::EntityRef{11}, d), "Direction missing DirectionRatios"},
  };
  for (const auto& c : cases) {
    // This check has to be fatal: error() may be read only from a result that holds no value.
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(message_of(c.got.error()), std::string("Geometry processing error: ") + c.message);
  }

  // A zero magnitude is a zero vector; the tolerant reader falls back to +x for a missing direction.
  EXPECT_EQ(curve_source::line_basis(f.entity(21), d).value().vector, (Vector3{0, 0, 0}));
  // The unresolved direction becomes +x and is still scaled by the magnitude 2 of #22, hence (2,
  // 0, 0).
  EXPECT_EQ(curve_source::mesh_line_basis(f.entity(23), d).value().vector, (Vector3{2, 0, 0}));
  // #24 has a direction but no magnitude, and 1 stands in for it: (0, 3) at unit length times 1 is
  // (0, 1, 0).
  EXPECT_EQ(curve_source::mesh_line_basis(f.entity(25), d).value().vector, (Vector3{0, 1, 0}));
  const struct {
    std::uint32_t id;
    const char* message;
  } line_failures[] = {{25, "Vector missing Magnitude"}, {26, "missing curve reference"}, {23, "Core parser error"}};
  for (const auto& c : line_failures) {
    auto r = curve_source::line_basis(f.entity(c.id), d);
    ASSERT_FALSE(r.has_value()) << c.id;
    // Only a part of the text is compared, because the failure of #23 is worded by the core parser
    // and not under the geometry prefix.
    EXPECT_NE(message_of(r.error()).find(c.message), std::string::npos) << message_of(r.error());
  }

  // The reference direction (0, 1) becomes the x axis, and the y axis is that turned a quarter
  // counter-clockwise, (-1, 0).
  auto turned = curve_source::circle_basis(f.entity(35), d);
  ASSERT_TRUE(turned.has_value());
  EXPECT_EQ(turned->x_axis, (Vector3{0, 1, 0}));
  EXPECT_EQ(turned->y_axis, (Vector3{-1, 0, 0}));
  EXPECT_EQ(turned->center, (Point3{1, 2, 0}));
  // The reference direction of #32 points along z and leaves nothing in the plane to set an axis
  // by. A point as Position (#37) and a placement of the wrong kind (#39) fail with different
  // messages.
  const struct {
    std::uint32_t id;
    const char* message;
  } circle_failures[] = {{32, "invalid planar circle RefDirection"},
                         {36, "Circle has invalid Radius"},
                         {37, "curve reference cannot be resolved"},
                         {41, "Placement missing Location"},
                         {39, "Circle Position is not an Axis2Placement"}};
  for (const auto& c : circle_failures) {
    auto r = curve_source::circle_basis(f.entity(c.id), d);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(message_of(r.error()), std::string("Geometry processing error: ") + c.message);
  }
  const double values[] = {1.0, 3.4e38, -3.4e38};
  EXPECT_TRUE(curve_source::admit_f32_range(values).has_value());
  // One bad value anywhere in the span refuses the whole span.
  const double bad[] = {1.0, std::nan("")};
  EXPECT_FALSE(curve_source::admit_f32_range(bad).has_value());
  EXPECT_FALSE(curve_source::fits_f32(3.5e38));
}

// The vector of line #7 has length 2, so parameter t lies at x = 2t. Curves #10 and #11 differ
// only in their last attribute, which decides whether the point or the parameter counts when a
// trim gives both.
constexpr const char* kTrims = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCAXIS2PLACEMENT2D(#1,$);
#3=IFCCIRCLE(#2,1.);
#4=IFCCARTESIANPOINT((-1.,0.));
#5=IFCDIRECTION((1.,0.));
#6=IFCVECTOR(#5,2.);
#7=IFCLINE(#1,#6);
#8=IFCCARTESIANPOINT((3.,0.));
#10=IFCTRIMMEDCURVE(#3,(#4,IFCPARAMETERVALUE(90.)),(IFCPARAMETERVALUE(270.)),.T.,.CARTESIAN.);
#11=IFCTRIMMEDCURVE(#3,(#4,IFCPARAMETERVALUE(90.)),(IFCPARAMETERVALUE(270.)),.T.,.PARAMETER.);
#12=IFCTRIMMEDCURVE(#3,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(0.)),.T.,.PARAMETER.);
#13=IFCTRIMMEDCURVE(#3,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(0.)),.F.,.PARAMETER.);
#14=IFCTRIMMEDCURVE(#3,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(270.)),.F.,.PARAMETER.);
#15=IFCTRIMMEDCURVE(#3,(),(),.T.,.PARAMETER.);
#16=IFCTRIMMEDCURVE(#3,(IFCPARAMETERVALUE(90.)),(),.F.,.PARAMETER.);
#17=IFCTRIMMEDCURVE(#7,(IFCPARAMETERVALUE(1.)),(),.T.,.PARAMETER.);
#18=IFCTRIMMEDCURVE(#7,(#8),(IFCPARAMETERVALUE(0.)),.F.,.CARTESIAN.);
#19=IFCTRIMMEDCURVE(#3,(#7),(),.T.,.CARTESIAN.);
#20=IFCELLIPSE(#2,2.,1.);
#21=IFCTRIMMEDCURVE(#20,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(1.)),.T.,.PARAMETER.);
)";

TEST(TrimmedPrimitive, AnglesSensesAndDefaults) {
  using trimmed_curve::ArcPrimitive;
  using trimmed_curve::LinePrimitive;
  using trimmed_curve::TrimmedDecodeMode;
  ShapeStep f(kTrims);
  // The second scale turns plane angles into radians, so a trim parameter of 90 on a circle is
  // read as π/2.
  f.decoder.seed_unit_scales(1.0, kPi / 180.0);
  // The result has three outcomes that the checks below keep apart: an error, success without a
  // primitive, and success with one. The basis curve is looked up from the first attribute and
  // handed over separately.
  auto decode = [&](std::uint32_t id, TrimmedDecodeMode mode) {
    const auto curve = f.entity(id);
    const auto basis = f.entity(*curve.get(0)->as_entity_ref());
    std::optional<trimmed_curve::TrimmedPrimitive> primitive;
    auto decoded = trimmed_curve::decode_trimmed_primitive(curve, basis, f.decoder, mode, primitive);
    return decoded ? Result<std::optional<trimmed_curve::TrimmedPrimitive>>(primitive)
                   : Result<std::optional<trimmed_curve::TrimmedPrimitive>>(std::unexpected(decoded.error()));
  };
  // Uses a non-fatal check because a fatal one cannot stand in a lambda that returns a value.
  // std::get throws if the primitive turns out to be a line.
  auto arc = [&](std::uint32_t id, TrimmedDecodeMode mode) {
    auto r = decode(id, mode);
    EXPECT_TRUE(r.has_value() && r->has_value()) << id;
    return std::get<ArcPrimitive>(**r);
  };
  // The sense fixes the sign of the sweep, and equal trims mean a full turn, not an empty arc
  // (#12, #13). For #14, going from 0° to 270° against the sense is 270 - 360 = -90°, hence -π/2.
  // In Mesh mode, #15 without trims is the full circle, and #16 runs from 90° clockwise to 0°.
  const struct {
    std::uint32_t id;
    TrimmedDecodeMode mode;
    double start;
    double sweep;
  } arcs[] = {
      {10, TrimmedDecodeMode::Analytic, kPi, kPi / 2},  // the point's angle wins
      {11, TrimmedDecodeMode::Analytic, kPi / 2, kPi},  // the parameter wins
      {12, TrimmedDecodeMode::Analytic, 0.0, 2 * kPi},
      {13, TrimmedDecodeMode::Analytic, 0.0, -2 * kPi},
      {14, TrimmedDecodeMode::Analytic, 0.0, -kPi / 2},
      {15, TrimmedDecodeMode::Mesh, 0.0, 2 * kPi},
      {16, TrimmedDecodeMode::Mesh, kPi / 2, -kPi / 2},
  };
  for (const auto& c : arcs) {
    const ArcPrimitive a = arc(c.id, c.mode);
    EXPECT_NEAR(a.start_angle, c.start, 1e-12) << c.id;
    EXPECT_NEAR(a.sweep, c.sweep, 1e-12) << c.id;
  }
  // Missing trims: nothing in Analytic mode, the line's ends in Mesh mode; sense never turns a line.
  auto strict = decode(17, TrimmedDecodeMode::Analytic);
  ASSERT_TRUE(strict.has_value());
  EXPECT_FALSE(strict->has_value());
  // Parameter 1 on #7 is x = 2, and the missing second trim falls back to the end of the line's
  // vector, also x = 2. Start and end therefore coincide.
  const auto loose = std::get<LinePrimitive>(*decode(17, TrimmedDecodeMode::Mesh).value());
  EXPECT_EQ(loose.start, (Point3{2, 0, 0}));
  EXPECT_EQ(loose.end, (Point3{2, 0, 0}));
  // The first trim is the point (3, 0) and the second is parameter 0, the origin. The sense is
  // .F., yet the ends keep the order in which the trims are given.
  const auto backwards = std::get<LinePrimitive>(*decode(18, TrimmedDecodeMode::Analytic).value());
  EXPECT_EQ(backwards.start, (Point3{3, 0, 0}));
  EXPECT_EQ(backwards.end, (Point3{0, 0, 0}));
  // A trim point of another type: silent under Lenient, an error under Strict.
  EXPECT_TRUE(decode(19, TrimmedDecodeMode::Mesh).has_value());
  // The first trim of #19 refers to the line #7, which is no point.
  auto refused = decode(19, TrimmedDecodeMode::Analytic);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message_of(refused.error()), "Geometry processing error: Trim point is not an IfcCartesianPoint");
  // No primitive on an ellipse, in any mode.
  for (auto mode : {TrimmedDecodeMode::Analytic, TrimmedDecodeMode::Mesh, TrimmedDecodeMode::MeshFastPoints}) {
    auto r = decode(21, mode);
    // Lack of a primitive is no failure: the call succeeds and leaves the optional empty.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

// A composite over a list of members, one record per member.
std::string chain_of_composites(int levels) {
  // The polyline #3 is the innermost level, so a chain of n levels has n - 1 composites around it.
  std::string s = "#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.));\n#3=IFCPOLYLINE((#1,#2));\n";
  std::uint32_t parent = 3;
  for (int i = 0; i < levels - 1; ++i) {
    // Segments take even numbers and composites the odd number after them. The outermost composite
    // of n levels is therefore 1000 + 2(n - 2) + 1, which for 128 levels is #1253.
    const std::uint32_t seg = 1000 + 2 * i;
    s += fmt::format("#{}=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{});\n", seg, parent);
    s += fmt::format("#{}=IFCCOMPOSITECURVE((#{}),.F.);\n", seg + 1, seg);
    parent = seg + 1;
  }
  return s;
}

// #12 and #13 refer to each other and form a cycle, while #15 lists the same segment twice without
// one. The indexed curves share the five points of #16, which they number from 1.
constexpr const char* kWalk = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((1.,0.));
#3=IFCCARTESIANPOINT((1.,1.));
#4=IFCCARTESIANPOINT((0.,1.));
#5=IFCPOLYLINE((#1,#2,#3,#4));
#6=IFCPOLYLINE((#1));
#7=IFCPOLYLINE((#1,#1));
#8=IFCAXIS2PLACEMENT2D(#1,$);
#9=IFCCIRCLE(#8,2.);
#10=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.F.,#9);
#11=IFCCOMPOSITECURVE((#10),.F.);
#12=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#13);
#13=IFCCOMPOSITECURVE((#12),.F.);
#14=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#5);
#15=IFCCOMPOSITECURVE((#14,#14),.F.);
#16=IFCCARTESIANPOINTLIST2D(((0.,0.),(1.,0.),(2.,0.),(1.,1.),(-1.,0.)));
#17=IFCINDEXEDPOLYCURVE(#16,(IFCARCINDEX((1,4,3))),$);
#18=IFCINDEXEDPOLYCURVE(#16,(IFCARCINDEX((1,0,3))),$);
#19=IFCINDEXEDPOLYCURVE(#16,(IFCLINEINDEX((1,2.5))),$);
#20=IFCINDEXEDPOLYCURVE(#16,(IFCLINEINDEX((1,2)),IFCARCINDEX((5,4,3))),$);
#21=IFCINDEXEDPOLYCURVE(#16,$,$);
#22=IFCCURVESEGMENT(.CONTINUOUS.,#8,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#9);
#23=IFCCOMPOSITECURVE((#22),.F.);
#24=IFCTRIMMEDCURVE(#9,(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(90.)),.T.,.PARAMETER.);
#25=IFCDIRECTION((1.,0.));
#26=IFCVECTOR(#25,2.);
#27=IFCLINE(#1,#26);
#28=IFCCARTESIANPOINT((10.,0.));
#29=IFCTRIMMEDCURVE(#27,(#1),(#28),.T.,.CARTESIAN.);
#30=IFC2DCOMPOSITECURVE((#14),.F.);
#31=IFCINDEXEDPOLYCURVE(#16,(IFCLINEINDEX((1,6))),$);
#32=IFCINDEXEDPOLYCURVE(#16,(IFCARCINDEX((1,2,3))),$);
)";

TEST(CurveWalk, SegmentsSensesAndGuards) {
  ShapeStep f(kWalk);
  f.decoder.seed_unit_scales(1.0, kPi / 180.0);
  // Each call gets a new walk, so neither the work counted nor the curves visited by one case can
  // affect the next.
  auto walk = [&](std::uint32_t id) {
    analytic::CurveWalk w;
    return w.extract(f.entity(id), f.decoder);
  };
  EXPECT_EQ(walk(5).value()->size(), 3u);
  // A single point yields an empty list, which differs from having no result at all, as for 23 and
  // 32 below.
  EXPECT_EQ(walk(6).value()->size(), 0u);
  // Two equal points still make one segment; zero-length lines are kept.
  EXPECT_EQ(walk(7).value()->size(), 1u);
  EXPECT_EQ(walk(15).value()->size(), 6u);  // the same parent twice in sequence is no cycle
  EXPECT_EQ(walk(30).value()->size(), 3u);
  // Without a segment list the five points are joined in their stored order, giving four lines.
  EXPECT_EQ(walk(21).value()->size(), 4u);

  // The segment is copied out because the walk's result is gone at the end of the statement. A
  // reversed full circle starts at its old end, 2π, and sweeps back by a full turn.
  const auto reversed = std::get<analytic::ArcSegment>(walk(11).value()->front());
  EXPECT_DOUBLE_EQ(reversed.start_angle, 2 * kPi);
  EXPECT_DOUBLE_EQ(reversed.sweep, -2 * kPi);

  // Three points on the unit circle about (1, 0) in turn order, then the other way round.
  const auto arc = std::get<analytic::ArcSegment>(walk(17).value()->front());
  expect_near(arc.center, {1, 0, 0});
  EXPECT_NEAR(arc.radius, 1.0, 1e-12);
  // Only the size of the half turn is checked, since its sign depends on which way the normal
  // points.
  EXPECT_NEAR(std::fabs(arc.sweep), kPi, 1e-12);
  const analytic::Segments mixed = *walk(20).value();
  ASSERT_EQ(mixed.size(), 2u);
  // (-1, 0) through (1, 1) to (2, 0): clockwise in plan about (0.5, -0.5), so counter-clockwise
  // about a downward normal.
  const auto back = std::get<analytic::ArcSegment>(mixed.back());
  expect_near(back.center, {0.5, -0.5, 0});
  EXPECT_NEAR(back.normal.z, -1.0, 1e-12);
  // From the centre the ends lie at (-1.5, 0.5) and (1.5, 0.5). Their dot product is -2 and the
  // squared radius 2.5, so the cosine of the sweep is -2 / 2.5 = -0.8.
  EXPECT_NEAR(back.sweep, std::acos(-0.8), 1e-12);
  // These succeed without a result: 23 has an IFCCURVESEGMENT as its member, and the three points
  // of 32 lie on one line, through which no circle passes.
  for (std::uint32_t none : {23u, 32u}) {
    auto r = walk(none);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  // 0 lies before the first index, 6 lies past the five points, and 2.5 is no whole number; all
  // three give the same message.
  const struct {
    std::uint32_t id;
    const char* message;
  } failures[] = {{13, "analytic curve reference cycle"},
                  {18, "indexed vertex out of range"},
                  {19, "indexed vertex out of range"},
                  {31, "indexed vertex out of range"}};
  for (const auto& c : failures) {
    auto r = walk(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(message_of(r.error()), std::string("Geometry processing error: ") + c.message);
  }

  // Parent spans: sides of a polyline, degrees of a trimmed circle, magnitudes of a trimmed line.
  const struct {
    // The circle's span stays at 90 and is not turned into radians. The trimmed line is 10 long
    // and its vector 2, so its span is 10 / 2 = 5. An untrimmed circle has no span.
    std::uint32_t id;
    std::optional<double> span;
  } spans[] = {{5, 3.0}, {24, 90.0}, {29, 5.0}, {9, std::nullopt}};
  for (const auto& c : spans) {
    auto r = analytic::composite_parent_parameter_span(f.entity(c.id), f.decoder);
    ASSERT_TRUE(r.has_value()) << c.id;
    // Has to be fatal, as the comparison below reads the optional.
    ASSERT_EQ(r->has_value(), c.span.has_value()) << c.id;
    if (c.span) {
      EXPECT_NEAR(**r, *c.span, 1e-9) << c.id;
    }
  }
}

// Pins three limits from both sides: depth of nesting, length of a polyline, and segments put out.
// A change to one of the bounds has to change the matching number here.
TEST(CurveWalk, NestingAndWorkBounds) {
  {
    // 128 levels is the deepest nesting accepted; the next block adds one composite and must fail.
    ShapeStep f(chain_of_composites(128));
    analytic::CurveWalk w;
    EXPECT_TRUE(w.extract(f.entity(1000 + 2 * 126 + 1), f.decoder).has_value());
  }
  {
    ShapeStep f(chain_of_composites(129));
    analytic::CurveWalk w;
    auto r = w.extract(f.entity(1000 + 2 * 127 + 1), f.decoder);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message_of(r.error()), "Geometry processing error: analytic curve traversal exceeded work bound");
  }
  // 100000 points walk to 99999 lines; under a composite the output passes the bound.
  std::string s = "#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCPOLYLINE((";
  // Repeating #1 keeps the text short and is enough here, since equal points still produce
  // segments.
  for (int i = 0; i < 100000; ++i) s += i ? ",#1" : "#1";
  s += "));\n#3=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#2);\n#4=IFCCOMPOSITECURVE((#3),.F.);\n";
  // One point comes before the loop, so #5 has 100001 points, one more than the longest polyline
  // accepted.
  s += "#5=IFCPOLYLINE((#1";
  for (int i = 0; i < 100000; ++i) s += ",#1";
  s += "));\n";
  ShapeStep f(s);
  // Kept in a named variable because its work count is read after the extraction.
  analytic::CurveWalk plain;
  auto lines = plain.extract(f.entity(2), f.decoder);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ((*lines)->size(), 99999u);
  EXPECT_EQ(plain.work(), 100000u);
  // #4 wraps the same polyline that has just passed on its own, so only the added composite level
  // takes it over the output bound.
  const struct {
    std::uint32_t id;
    const char* message;
  } failures[] = {{4, "analytic curve output exceeded work bound"}, {5, "Polyline exceeds work bound"}};
  for (const auto& c : failures) {
    analytic::CurveWalk w;
    auto r = w.extract(f.entity(c.id), f.decoder);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(message_of(r.error()), std::string("Geometry processing error: ") + c.message);
  }
}

// Placement #3 sits at (1, 2, 3) and points along +y. Record #99 is absent, and the lengths of
// 1.E400 are beyond what a double can hold.
constexpr const char* kSegments = R"(
#1=IFCCARTESIANPOINT((1.,2.,3.));
#2=IFCDIRECTION((0.,1.));
#3=IFCAXIS2PLACEMENT2D(#1,#2);
#4=IFCCARTESIANPOINT((0.,0.));
#5=IFCAXIS2PLACEMENT2D(#4,$);
#6=IFCDIRECTION((1.,0.));
#7=IFCVECTOR(#6,1.);
#8=IFCLINE(#4,#7);
#9=IFCCIRCLE(#5,5.);
#10=IFCCLOTHOID(#5,10.);
#11=IFCCLOTHOID(#5,-10.);
#12=IFCCIRCLE(#5,0.);
#13=IFCELLIPSE(#5,1.,1.);
#14=IFCAXIS1PLACEMENT(#1,$);
#15=IFCDIRECTION(());
#16=IFCAXIS2PLACEMENT2D(#4,#15);
#17=IFCAXIS2PLACEMENT2D(#4,#99);
#18=IFCCARTESIANPOINT((7.,8.));
#19=IFCAXIS2PLACEMENT2D(#18,$);
#20=IFCCURVESEGMENT(.CONTINUOUS.,#3,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(10.),#8);
#21=IFCCURVESEGMENT(.CONTINUOUS.,#3,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(-10.),#8);
#22=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(2.5),#9);
#23=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(20.),#10);
#24=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(20.),#11);
#25=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(100000.),#9);
#26=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(0.2),#10);
#27=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#12);
#28=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#13);
#29=IFCCURVESEGMENT(.CONTINUOUS.,#14,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#8);
#30=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),$,#8);
#31=IFCCURVESEGMENT(.CONTINUOUS.,#16,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#8);
#32=IFCCURVESEGMENT(.CONTINUOUS.,#17,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#8);
#33=IFCCURVESEGMENT(.CONTINUOUS.,#19,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.),#8);
#34=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCPARAMETERVALUE(0.),IFCPARAMETERVALUE(90.),#9);
#35=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.E400),#9);
#36=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(1.E400),#8);
)";

TEST(CurveSegment, LinesCirclesAndClothoids) {
  ShapeStep f(kSegments);
  f.decoder.seed_unit_scales(1.0, kPi / 180.0);
  auto sample = [&](std::uint32_t id) { return curve_segment::sample_curve_segment(f.entity(id), f.decoder); };
  // Both segments must end 10 units along +y from (1, 2, 3), at (1, 12, 3).
  for (std::uint32_t id : {20u, 21u}) {  // a negative length runs back along the reversed tangent
    auto line = sample(id);
    ASSERT_TRUE(line.has_value()) << id;
    ASSERT_EQ(line->size(), 2u);
    EXPECT_EQ(line->front(), (Point3{1, 2, 3}));
    expect_near(line->back(), {1, 12, 3});
  }
  // Radius 5, 3 intervals, on the circle left of the start tangent: centre (0, 5).
  auto arc = sample(22);
  ASSERT_TRUE(arc.has_value());
  // The length 2.5 is rounded up to 3 intervals, which need 4 points.
  ASSERT_EQ(arc->size(), 4u);
  for (const Point3& p : *arc) EXPECT_NEAR((p - Point3{0, 5, 0}).norm(), 5.0, 1e-12);
  EXPECT_GT(arc->back().y, 0.0);
  // Clothoids leave along the reference direction and turn by the sign of their constant; the
  // heading at s is s²/(2A²).
  auto left = sample(23);
  auto right = sample(24);
  ASSERT_TRUE(left && right);
  // At s = 20 with A = 10 the heading has reached 400 / 200 = 2 radians, so the curve has moved
  // well to the left.
  EXPECT_GT(left->back().y, 0.1);
  EXPECT_NEAR(right->back().y, -left->back().y, 1e-12);
  const Vector3 first = (*left)[1] - (*left)[0];
  // The 20 units are cut into steps of 1, so the first chord ends at s = 1 with heading 1/200. The
  // sideways offset is the integral of s²/200, which is 1/600, a third of that heading. The
  // tolerance is tight enough to notice a step of another length.
  EXPECT_NEAR(first.y / first.x, std::tan(1.0 / 200.0) / 3.0, 1e-4);  // the chord leaves at a third of the end heading
  // The number of intervals stops at 4096 however long the segment is.
  EXPECT_EQ(sample(25)->size(), 4097u);
  // A length below 1 still gets one interval, hence both end points.
  EXPECT_EQ(sample(26)->size(), 2u);
  EXPECT_EQ(sample(33)->front(), (Point3{7, 8, 0}));
  // A parameter value on a circle is an angle: a quarter turn of radius 5.
  auto quarter = sample(34);
  ASSERT_TRUE(quarter.has_value());
  EXPECT_EQ(quarter->size(), 9u);  // ceil(5π/2) intervals
  expect_near(quarter->back(), {5, 5, 0}, 1e-9);
  // In order: zero radius, an ellipse as parent, a placement of the wrong kind, no length, a
  // direction without ratios, and the overlong lengths on a circle and on a line.
  for (std::uint32_t none : {27u, 28u, 29u, 30u, 31u, 35u, 36u}) EXPECT_FALSE(sample(none).has_value()) << none;
  // Unlike 31, whose direction exists but is empty, this one refers to a record that does not
  // exist.
  EXPECT_TRUE(sample(32).has_value());  // a direction that does not decode keeps the angle 0
}

}  // namespace
}  // namespace korvo::geometry
