// Alignment axes: parsing, evaluation, station breaks and arc length, axis location, the ribbon
// processor and the per-decoder curve cache.
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alignment/alignment.hpp"
#include "alignment/curve_cache.hpp"
#include "alignment_arc_length/arc_length.hpp"
#include "alignment_axis/alignment_axis.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/alignment_store.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "processors/alignment.hpp"
#include "processors/alignment_plan.hpp"
#include "program/constructor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
constexpr double kPi = std::numbers::pi;

// A success comes back as the text "(success)", so comparing it with an expected message fails
// with readable output instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}
// Adds the prefix that geometry errors carry in their message, so the expectations can state the
// specific part alone.
std::string geometry_text(const std::string& m) { return "Geometry processing error: " + m; }

// Captures report lines for the lifetime of the object.
struct ReportCapture {
  // The lines are stored as owned strings because the receiver is handed a string_view, which need
  // not outlive the call.
  std::vector<std::string> lines;
  ReportCapture() {
    // The receiver captures this, so the object has to stay where it was built: a copy would not
    // receive lines, and its destructor would clear the receiver of the original.
    core::report_sink::set_receiver([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Installs an empty receiver, since the lambda would otherwise keep pointing at a destroyed
  // object when a later test reports something.
  ~ReportCapture() { core::report_sink::set_receiver({}); }
};

// Sets the four fields shared by the segment kinds and leaves kind at its default, which evaluates
// as a straight line. Tests that need an arc or a transition build on this and then change kind,
// radius or curvature.
HorizontalSegment line_segment(Point2 start, double heading, double length, double station) {
  HorizontalSegment h;
  h.start = start;
  h.heading = heading;
  h.length = length;
  h.station = station;
  return h;
}

VerticalSegment vertical_line(double start, double length, double height, double grade) {
  VerticalSegment v;
  v.start_station = start;
  v.length = length;
  v.start_height = height;
  v.start_gradient = grade;
  return v;
}

// #40 is the complete curve, and #41 shares its horizontal but has no vertical. #34 is a
// horizontal segment placed in the vertical list to provoke the fallback. From #50 on, most curves
// carry one defect each, and #80 to #88 supply polylines and a plain line.
constexpr const char* kIfc4x1 = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((100.,0.));
#10=IFCLINESEGMENT2D(#1,0.,100.);
#11=IFCCIRCULARARCSEGMENT2D(#2,0.,50.,200.,.T.);
#12=IFCTRANSITIONCURVESEGMENT2D(#2,0.,40.,$,250.,.T.,.F.,.CLOTHOIDCURVE.);
#13=IFCTRANSITIONCURVESEGMENT2D(#2,0.,40.,100.,$,.T.,.T.,.SINECURVE.);
#14=IFCTRANSITIONCURVESEGMENT2D(#2,0.,40.,100.,$,.T.,.T.,.FOO.);
#20=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#10);
#21=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#11);
#22=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#12);
#23=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#13);
#24=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#14);
#30=IFCALIGNMENT2DHORIZONTAL(100.,(#20,#21,#22,#23,#24));
#31=IFCALIGNMENT2DVERSEGLINE($,$,$,100.,30.,10.,0.01);
#32=IFCALIGNMENT2DVERSEGPARABOLICARC($,$,$,130.,50.,10.3,0.01,0.,.T.);
#33=IFCALIGNMENT2DVERSEGCIRCULARARC($,$,$,180.,20.,11.,0.,1000.,.F.);
#34=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,200.,10.,12.,0.);
#35=IFCALIGNMENT2DVERTICAL((#31,#32,#33,#34));
#40=IFCALIGNMENTCURVE(#30,#35,$);
#41=IFCALIGNMENTCURVE(#30,$,$);
#50=IFCLINESEGMENT2D(#1,0.,-1.);
#51=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#50);
#52=IFCALIGNMENT2DHORIZONTAL($,(#51));
#53=IFCALIGNMENTCURVE(#52,$,$);
#54=IFCCIRCULARARCSEGMENT2D(#1,0.,10.,0.,.T.);
#55=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#54);
#56=IFCALIGNMENT2DHORIZONTAL($,(#55));
#57=IFCALIGNMENTCURVE(#56,$,$);
#58=IFCCIRCULARARCSEGMENT2D(#1,0.,10.,$,.T.);
#59=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#58);
#60=IFCALIGNMENT2DHORIZONTAL($,(#59));
#61=IFCALIGNMENTCURVE(#60,$,$);
#62=IFCALIGNMENTCURVE(#35,$,$);
#63=IFCALIGNMENTCURVE($,$,$);
#64=IFCCIRCLE(#1,0.,10.);
#65=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#64);
#66=IFCALIGNMENT2DHORIZONTAL($,(#65));
#67=IFCALIGNMENTCURVE(#66,$,$);
#68=IFCLINESEGMENT2D(#1,1.E400,10.);
#69=IFCALIGNMENT2DHORIZONTALSEGMENT($,$,$,#68);
#70=IFCALIGNMENT2DHORIZONTAL($,(#69));
#71=IFCALIGNMENTCURVE(#70,$,$);
#72=IFCALIGNMENT2DVERSEGLINE($,$,$,0.,-5.,0.,0.);
#73=IFCALIGNMENT2DVERTICAL((#72));
#74=IFCALIGNMENTCURVE(#41,#73,$);
#75=IFCALIGNMENTCURVE(#30,#73,$);
#76=IFCALIGNMENT2DVERSEGCIRCULARARC($,$,$,0.,20.,11.,0.,$,.F.);
#77=IFCALIGNMENT2DVERTICAL((#76));
#78=IFCALIGNMENTCURVE(#30,#77,$);
#80=IFCCARTESIANPOINT((0.,0.,0.));
#81=IFCCARTESIANPOINT((0.,0.,5.));
#82=IFCCARTESIANPOINT((10.,0.,5.));
#83=IFCPOLYLINE((#80,#81,#82));
#84=IFCPOLYLINE((#80,#81));
#85=IFCPOLYLINE((#80));
#86=IFCDIRECTION((1.,0.));
#87=IFCVECTOR(#86,1.);
#88=IFCLINE(#1,#87);
)";

// Covers the three outcomes of a parse: a curve, an error, and a success that holds no curve
// because the entity is of a kind the parser does not take.
TEST(AlignmentParse, Ifc4x1LayoutsAndTheirMessages) {
  ShapeStep f(kIfc4x1, "IFC4X1");
  ReportCapture reports;
  auto parse = [&](std::uint32_t id) { return AlignmentCurve::parse_with_policy(f.entity(id), f.decoder); };
  auto full = parse(40);
  ASSERT_TRUE(full.has_value()) << error_of(full);
  ASSERT_TRUE(full->has_value());
  // The reference points into the result, so full has to stay alive and unmoved while c is used.
  const AlignmentCurve& c = **full;
  ASSERT_EQ(c.horizontal.size(), 5u);
  // Stations start at 0 whatever the horizontal's StartDistAlong, and run on by the lengths.
  EXPECT_EQ(c.horizontal[0].station, 0.0);
  // The running sum of lengths gives 100 after the line and 100 + 50 = 150 after the arc, where
  // the first transition begins.
  EXPECT_EQ(c.horizontal[1].station, 100.0);
  EXPECT_EQ(c.horizontal[2].station, 150.0);
  EXPECT_TRUE(c.horizontal[1].ccw);
  // The start radius of #12 is unset, which means straight, so the curvature is 0 rather than an
  // error.
  EXPECT_EQ(c.horizontal[2].start_curvature, 0.0);
  // Curvature is signed, positive for a counter-clockwise turn. The end radius of 250 is flagged
  // as not counter-clockwise, giving -1/250 = -0.004.
  EXPECT_EQ(c.horizontal[2].end_curvature, -0.004);
  EXPECT_EQ(c.horizontal[3].transition_kind, TransitionKind::Sine);
  // The unknown curve type .FOO. is read as a clothoid and does not fail the parse.
  EXPECT_EQ(c.horizontal[4].transition_kind, TransitionKind::Clothoid);
  ASSERT_EQ(c.vertical.size(), 4u);
  // Vertical stations count from the start of the alignment, so they share an origin with the
  // horizontal ones: 130 in the data less the starting distance of 100 gives 30.
  EXPECT_EQ(c.vertical[1].start_station, 30.0);
  EXPECT_EQ(c.vertical[1].kind, VerticalSegment::Kind::ParabolicArc);
  EXPECT_TRUE(c.vertical[1].is_convex);
  EXPECT_FALSE(c.vertical[2].is_convex);
  EXPECT_EQ(c.vertical[3].kind, VerticalSegment::Kind::Line);  // the unsupported subtype degrades
  // This has to be an assertion that stops the test, because the next check indexes the first
  // line. The count also shows that the unknown transition type above is not reported.
  ASSERT_EQ(reports.lines.size(), 1u);
  EXPECT_EQ(reports.lines[0],
            "[korvo][alignment] vertical segment #34 has unsupported subtype IfcAlignment2DHorizontalSegment; degrading to a straight "
            "gradient segment");
  EXPECT_TRUE(parse(41).value()->vertical.empty());

  // Polylines: a vertical pair is skipped, the rest is straight and graded.
  auto poly = parse(83);
  ASSERT_TRUE(poly.has_value()) << error_of(poly);
  ASSERT_EQ((*poly)->horizontal.size(), 1u);
  EXPECT_EQ((*poly)->horizontal[0].length, 10.0);
  EXPECT_EQ((*poly)->horizontal[0].start, (Point2{0, 0}));
  EXPECT_EQ((*poly)->vertical[0].start_height, 5.0);
  EXPECT_EQ((*poly)->vertical[0].start_gradient, 0.0);
  // An IfcLine gives a success without a curve, which lets a caller tell "not an alignment" from
  // "a broken alignment".
  auto none = parse(88);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Each row pairs a curve with its full message, including the id of the entity at fault, which
  // is often a nested segment: curve #53 fails on segment geometry #50. Rows 57 and 61 keep a
  // radius of zero apart from an absent one.
  const struct {
    std::uint32_t id;
    std::string message;
  } failures[] = {
      {53, "CurveSegment #50 has negative/non-finite SegmentLength -1"},
      {57, "CircularArcSegment2D #54 has non-positive radius 0"},
      {61, "CircularArcSegment2D #58 missing Radius"},
      {62, "AlignmentCurve.Horizontal #35 is not IfcAlignment2DHorizontal"},
      {63, "IfcAlignmentCurve missing Horizontal"},
      {67, "Unsupported horizontal curve geometry at #64: IfcCircle"},
      {71, "CurveSegment #68 missing StartDirection"},  // a non-finite number counts as missing
      {74, "AlignmentCurve.Horizontal #41 is not IfcAlignment2DHorizontal"},
      {75, "VerticalSegment #72 has negative/non-finite HorizontalLength -5"},
      {78, "CircularVerSeg #76 missing Radius"},
      {84, "IfcPolyline directrix degenerated to zero horizontal length"},
      {85, "IfcPolyline directrix needs ≥ 2 points"},
  };
  // An unexpected success shows up as "(success)" in the comparison, and the curve id identifies
  // the failing row.
  for (const auto& e : failures) EXPECT_EQ(error_of(parse(e.id)), geometry_text(e.message)) << e.id;
}

// #30 lists its segments as 1200, 1000, 1100 to force sorting by start distance. Its base #7 is
// one straight segment 500 long. #31 ends in a parabola and #32 has no base curve.
constexpr const char* kGradient = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCDIRECTION((1.,0.));
#3=IFCVECTOR(#2,1.);
#4=IFCLINE(#1,#3);
#5=IFCAXIS2PLACEMENT2D(#1,#2);
#6=IFCCURVESEGMENT(.CONTINUOUS.,#5,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(500.),#4);
#7=IFCCOMPOSITECURVE((#6),.F.);
#10=IFCCARTESIANPOINT((1000.,20.));
#11=IFCCARTESIANPOINT((1100.,21.));
#12=IFCCARTESIANPOINT((1200.,22.));
#13=IFCDIRECTION((1.,0.01));
#14=IFCAXIS2PLACEMENT2D(#10,#13);
#15=IFCAXIS2PLACEMENT2D(#11,#13);
#16=IFCAXIS2PLACEMENT2D(#12,$);
#17=IFCPOLYNOMIALCURVE(#5,(0.,1.),(0.,0.,1.),$);
#20=IFCCURVESEGMENT(.CONTINUOUS.,#14,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(100.),#4);
#21=IFCCURVESEGMENT(.CONTINUOUS.,#15,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(100.),#17);
#22=IFCCURVESEGMENT(.CONTINUOUS.,#16,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(300.),#4);
#23=IFCCURVESEGMENT(.CONTINUOUS.,#16,IFCLENGTHMEASURE(0.),IFCLENGTHMEASURE(50.),#17);
#30=IFCGRADIENTCURVE((#22,#20,#21),.F.,#7,$);
#31=IFCGRADIENTCURVE((#20,#23),.F.,#7,$);
#32=IFCGRADIENTCURVE((#20,#21,#22),.F.,$,$);
#33=IFCSEGMENTEDREFERENCECURVE((#20),.F.,#30,$);
)";

// The height profile of a gradient curve is kept in its own gradient member and not converted to
// vertical segments, so evaluation follows a separate path here. The numbers below trace that path
// through a line, a parabola and a level line.
TEST(AlignmentParse, GradientCurves) {
  ShapeStep f(kGradient, "IFC4X3");
  auto parse = [&](std::uint32_t id) { return AlignmentCurve::parse_with_policy(f.entity(id), f.decoder); };
  auto sorted = parse(30);
  ASSERT_TRUE(sorted.has_value()) << error_of(sorted);
  ASSERT_TRUE(sorted->has_value());
  const AlignmentCurve& c = **sorted;
  ASSERT_TRUE(c.gradient.has_value());
  ASSERT_EQ(c.gradient->segments.size(), 3u);
  // Start distances stay as the file gives them, 1000 to 1200, after sorting. The shift to
  // stations from 0 shows up in evaluation.
  EXPECT_EQ(c.gradient->segments[0].start_distance, 1000.0);
  EXPECT_EQ(c.gradient->segments[2].start_distance, 1200.0);
  EXPECT_TRUE(c.vertical.empty());
  // The plan line is 500 long, and the gradient segments 100 + 100 + 300 cover the same range.
  EXPECT_DOUBLE_EQ(c.end_station(), 500.0);
  // Station 0 is the first segment's start distance; the parabola bends the gradient from 0.01
  // to 0 over 100 units.
  EXPECT_DOUBLE_EQ(c.evaluate(0.0).position.z, 20.0);
  // Station 50 is distance 1050, on the first segment: 20 + 50 * 0.01 = 20.5.
  EXPECT_DOUBLE_EQ(c.evaluate(50.0).position.z, 20.5);
  // The second-order term comes from the gradients at both ends, (0 - 0.01) / 100 = -1e-4, with
  // the end gradient read from the segment that follows. Halfway along, the height is 21 + 0.5 -
  // 0.125 = 21.375.
  EXPECT_NEAR(c.evaluate(150.0).position.z, 21.0 + 0.01 * 50 - 1e-4 * 50 * 50 / 2, 1e-12);
  // The gradient has fallen to 0.01 - 50 * 1e-4 = 0.005 here. Tangents have unit length, so z is
  // the gradient divided by the length of (1, gradient).
  EXPECT_NEAR(c.evaluate(150.0).tangent.z, 0.005 / std::sqrt(1 + 0.005 * 0.005), 1e-12);
  EXPECT_DOUBLE_EQ(c.evaluate(300.0).position.z, 22.0);
  // A parabola in last place has no following segment to supply its end gradient. Both cases are
  // declined as a success without a curve, not reported as errors.
  for (std::uint32_t none : {31u, 32u}) {  // a trailing parabola; no base curve
    auto r = parse(none);
    ASSERT_TRUE(r.has_value()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
}

// These curves are built in memory, so the expected values depend on evaluation and not on
// parsing. line is used again at the end as the flat case for arc length.
TEST(AlignmentEvaluate, PlanElevationBreaksAndArcLength) {
  AlignmentCurve line;
  line.horizontal.push_back(line_segment({0, 0}, 0.0, 10.0, 0.0));
  const struct {
    double station;
    Point3 position;
  } plan[] = {{5.0, {5, 0, 0}}, {15.0, {15, 0, 0}}, {-3.0, {0, 0, 0}}};
  for (const auto& c : plan) EXPECT_EQ(line.evaluate(c.station).position, c.position) << c.station;
  // Heading along +x, a lateral of -y points to the right of travel.
  EXPECT_EQ(line.evaluate(5.0).lateral.y, -1.0);
  EXPECT_EQ(line.evaluate(5.0).tangent.z, 0.0);

  AlignmentCurve arc;
  // A length of 100π at radius 100 is half a circle. Half of that length turns left by 90 degrees
  // and ends at (100, 100), one radius along and one radius across.
  arc.horizontal.push_back(line_segment({0, 0}, 0.0, 100.0 * kPi, 0.0));
  arc.horizontal[0].kind = HorizontalSegment::Kind::CircularArc;
  arc.horizontal[0].radius = 100.0;
  arc.horizontal[0].ccw = true;
  const AlignmentFrame quarter = arc.evaluate(100.0 * kPi / 2);
  EXPECT_NEAR(quarter.position.x, 100.0, 1e-9);
  EXPECT_NEAR(quarter.position.y, 100.0, 1e-9);
  EXPECT_NEAR(std::atan2(quarter.tangent.y, quarter.tangent.x), kPi / 2, 1e-12);

  // Transitions: the heading at the end of a clothoid is κ1 L / 2; every shape ends on the same
  // heading, with the curvature at its ends matching the neighbours.
  for (TransitionKind kind : {TransitionKind::Clothoid, TransitionKind::Bloss, TransitionKind::Cosine,
                              TransitionKind::Sine, TransitionKind::BiquadraticParabola}) {
    HorizontalSegment t = line_segment({0, 0}, 0.0, 100.0, 0.0);
    t.kind = HorizontalSegment::Kind::Transition;
    t.transition_kind = kind;
    t.end_curvature = 1.0 / 200.0;
    // The heading is the integral of the curvature. From 0 to 1/200 over 100 units the mean is
    // 1/400, so the turn is 100 / 400 = 0.25 radians for each of the five shapes.
    EXPECT_NEAR(h_eval(t, 100.0).heading, 0.25, 1e-12) << int(kind);
    // The sample is taken at station 100, the end of the segment. Positive curvature bends the
    // path left, so y is above 0, and x stays below the length of 100 because the path is not
    // straight.
    const PlanPoint mid = h_eval(t, 100.0);
    EXPECT_GT(mid.y, 0.0);
    EXPECT_LT(mid.x, 100.0);
  }

  // Vertical gaps: the nearer neighbour is extrapolated, a tie goes to the earlier one.
  AlignmentCurve gaps;
  // The gap runs from 100 to 150 with its middle at 125. At 120 and 125 the first segment is
  // extended, giving 12 and 12.5; at 130 the second is extended backwards, 50 + 20 * 0.1 = 52.
  gaps.horizontal.push_back(line_segment({0, 0}, 0.0, 300.0, 0.0));
  gaps.vertical = {vertical_line(0, 100, 0.0, 0.1), vertical_line(150, 100, 50.0, -0.1)};
  // The flag selects how the segment is looked up. Both ways must give the same heights, the tie
  // at 125 included.
  for (bool sorted : {false, true}) {
    gaps.vertical_sorted = sorted;
    EXPECT_NEAR(gaps.evaluate(120).position.z, 12.0, 1e-12);
    EXPECT_NEAR(gaps.evaluate(125).position.z, 12.5, 1e-12);
    EXPECT_NEAR(gaps.evaluate(130).position.z, 52.0, 1e-12);
    EXPECT_NEAR(gaps.evaluate(200).position.z, 45.0, 1e-12);
  }
  // A vanishing radius is a straight gradient.
  AlignmentCurve flat_arc = gaps;
  flat_arc.vertical = {vertical_line(0, 100, 1.0, 0.02)};
  flat_arc.vertical[0].kind = VerticalSegment::Kind::CircularArc;
  EXPECT_DOUBLE_EQ(flat_arc.evaluate(50).position.z, 2.0);

  AlignmentCurve breaks;
  breaks.horizontal.push_back(line_segment({0, 0}, 0.0, 10.0, 0.0));
  // The vertical segment spans -5 to 20, beyond the plan on both sides. Its ends are dropped,
  // leaving the plan's own limits as the breaks.
  breaks.vertical = {vertical_line(-5, 25, 0, 0)};
  EXPECT_EQ(breaks.station_breaks(), (std::vector<double>{0.0, 10.0}));

  // Arc length on a 10 % grade, and the flat identity.
  AlignmentCurve graded;
  graded.horizontal.push_back(line_segment({0, 0}, 0.0, 1000.0, 0.0));
  graded.vertical = {vertical_line(0, 1000, 0, 0.1)};
  const ArcLengthMap map = ArcLengthMap::build(graded);
  // On a grade of 0.1, one unit of station is sqrt(1 + 0.1²) = sqrt(1.01) units along the curve,
  // so the total is 1000 times that.
  EXPECT_NEAR(map.arc_lengths.back(), 1000.0 * std::sqrt(1.01), 1e-9);
  EXPECT_NEAR(map.horizontal_station(500.0 * std::sqrt(1.01)), 500.0, 1e-9);
  // An arc length past the end is carried on at the same grade, not held at station 1000.
  EXPECT_NEAR(map.horizontal_station(2000.0 * std::sqrt(1.01)), 2000.0, 1e-9);
  const ArcLengthMap flat = ArcLengthMap::build(line);
  // Without a grade, arc length and station are equal. That holds for -2 and 25 as well, which lie
  // outside the line; the map itself does not clamp at the start as evaluate does.
  for (double a : {-2.0, 0.0, 3.5, 10.0, 25.0}) EXPECT_NEAR(flat.horizontal_station(a), a, 1e-12) << a;
}

TEST(AlignmentEvaluate, VerticalSegmentsOutOfOrderFindWhatTheListOrderScanFinds) {
  // Overlapping, repeated, touching and separated segments in shuffled order: the index answers
  // every station (boundaries and their 1e-9 margins included) exactly as the scan does.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> start(-20, 200);
  // A length of 0 is included, so some segments start and end at the same station.
  std::uniform_int_distribution<int> length(0, 40);
  // The three values are cast to VerticalSegment::Kind below, so the range has to follow that
  // enumeration.
  std::uniform_int_distribution<int> kind(0, 2);
  for (int round = 0; round < 20; ++round) {
    AlignmentCurve scanned;
    scanned.horizontal.push_back(line_segment({0, 0}, 0.0, 300.0, 0.0));
    for (int i = 0; i < 30; ++i) {
      // Heights rise by 0.5 per segment and grades vary from -0.03 to 0.03, so picking the wrong
      // one of two overlapping segments normally shows in the height. The two random arguments may
      // be drawn in either order; the comparison does not depend on which.
      VerticalSegment v = vertical_line(start(random), length(random), i * 0.5, (i % 7 - 3) * 0.01);
      v.kind = static_cast<VerticalSegment::Kind>(kind(random));
      v.radius = 500.0 + i;
      v.is_convex = i % 2 == 0;
      scanned.vertical.push_back(v);
    }
    // A NaN start compares false with every number, so it has no place in a sorted order. The
    // index has to cope with it and still agree with the scan.
    scanned.vertical.push_back(vertical_line(std::nan(""), 5, 1.0, 0.0));
    // The copy is taken before indexing, so scanned keeps no index and stays the reference answer.
    AlignmentCurve indexed = scanned;
    indexed.index_vertical();
    // If the list happened to count as sorted, the lookup under test might not be used, so the
    // round stops here.
    ASSERT_FALSE(indexed.vertical_sorted);
    ASSERT_NE(indexed.vertical_index, nullptr);
    // Begins with stations far outside the data, infinities and NaN. The loop then adds points
    // just inside, on and just outside the margin at both ends of every segment.
    std::vector<double> stations{-1e9, 1e9, std::nan(""), INFINITY, -INFINITY};
    for (const VerticalSegment& v : scanned.vertical) {
      for (double s : {v.start_station, v.start_station + v.length}) {
        for (double d : {-2e-9, -1e-9, -0.5e-9, 0.0, 0.5e-9, 1e-9, 2e-9, 0.25, -0.25}) stations.push_back(s + d);
      }
    }
    for (const double s : stations) {
      const Point3 a = scanned.evaluate(s).position;
      const Point3 b = indexed.evaluate(s).position;
      // NaN is not equal to itself, so the equality check below would fail even when both lookups
      // agree.
      if (std::isnan(a.z)) {
        EXPECT_TRUE(std::isnan(b.z)) << s;
      } else {
        // Exact equality is intended: once the same segment is chosen the arithmetic is the same,
        // so a tolerance could hide a different choice.
        EXPECT_EQ(a.z, b.z) << round << " at " << s;
        EXPECT_EQ(scanned.evaluate(s).tangent.z, indexed.evaluate(s).tangent.z) << round << " at " << s;
      }
    }
  }
}

// #31 offers a line as its axis and two footprints, #33 a reference curve over #6, and #34 has no
// representation. #45 to #47 use representations named 2D and 3D. The role names vary in letter
// case and are matched all the same.
constexpr const char* kAlignments = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.,0.));
#3=IFCCARTESIANPOINT((12.3,0.,0.));
#4=IFCCARTESIANPOINT((20000.,0.,0.));
#5=IFCPOLYLINE((#1,#2));
#6=IFCPOLYLINE((#1,#3));
#7=IFCPOLYLINE((#1,#4));
#8=IFCDIRECTION((1.,0.,0.));
#9=IFCVECTOR(#8,1.);
#10=IFCLINE(#1,#9);
#11=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,$,$,$);
#12=IFCSHAPEREPRESENTATION(#11,'Axis','Curve3D',(#5));
#13=IFCSHAPEREPRESENTATION(#11,'axis','Curve3D',(#10));
#14=IFCSHAPEREPRESENTATION(#11,'FootPrint','Curve3D',(#6));
#15=IFCSHAPEREPRESENTATION(#11,'footprint','Curve3D',(#7));
#20=IFCPRODUCTDEFINITIONSHAPE($,$,(#12));
#21=IFCPRODUCTDEFINITIONSHAPE($,$,(#13,#15,#14));
#22=IFCPRODUCTDEFINITIONSHAPE($,$,(#13));
#23=IFCPRODUCTDEFINITIONSHAPE($,$,(#16));
#16=IFCSHAPEREPRESENTATION(#11,'Axis','Curve3D',(#17));
#17=IFCSEGMENTEDREFERENCECURVE((),.F.,#6,$);
#30=IFCALIGNMENT('a',$,$,$,$,$,#20,$);
#31=IFCALIGNMENT('a',$,$,$,$,$,#21,$);
#32=IFCALIGNMENT('a',$,$,$,$,$,#22,$);
#33=IFCALIGNMENT('a',$,$,$,$,$,#23,$);
#34=IFCALIGNMENT('a',$,$,$,$,$,$,$);
#40=IFCSHAPEREPRESENTATION(#11,'2D','Curve2D',(#6));
#41=IFCSHAPEREPRESENTATION(#11,'3D','Curve3D',(#5));
#42=IFCPRODUCTDEFINITIONSHAPE($,$,(#40,#41));
#43=IFCPRODUCTDEFINITIONSHAPE($,$,(#40));
#44=IFCPRODUCTDEFINITIONSHAPE($,$,(#41,#14));
#45=IFCALIGNMENT('a',$,$,$,$,$,#42,$);
#46=IFCALIGNMENT('a',$,$,$,$,$,#43,$);
#47=IFCALIGNMENT('a',$,$,$,$,$,#44,$);
)";

// Follows an alignment from finding its axis curve, through sampling, to the ribbon mesh, then
// repeats the simple case through the other entry points.
TEST(AlignmentProcessor, RibbonsAlongTheAxis) {
  ShapeStep f(kAlignments, "IFC4X3");
  EXPECT_EQ(alignment_axis::locate_axis_curve(f.entity(31), f.decoder)->id, 7u);  // the first footprint
  EXPECT_EQ(alignment_axis::locate_axis_curve(f.entity(33), f.decoder)->id, 6u);  // a reference curve's base
  // Curves named after their contexts are found by their representation types, the 3D one first,
  // and only when no representation is named for its role.
  EXPECT_EQ(alignment_axis::locate_axis_curve(f.entity(45), f.decoder).value().id, 5u);
  EXPECT_EQ(alignment_axis::locate_axis_curve(f.entity(46), f.decoder).value().id, 6u);
  // The 3D curve #5 is listed first, but the FootPrint representation is named for its role and
  // wins, giving #6.
  EXPECT_EQ(alignment_axis::locate_axis_curve(f.entity(47), f.decoder).value().id, 6u);

  processors::IfcAlignmentProcessor processor;
  auto ribbon = [&](std::uint32_t id) {
    return processor.process(f.entity(id), f.decoder, core::IfcSchema(), TessellationQuality());
  };
  // A straight axis of length 10: 11 sample pairs, left at y = 0.25, counter-clockwise from above.
  auto straight = ribbon(30);
  ASSERT_TRUE(straight.has_value()) << error_of(straight);
  EXPECT_EQ(straight->vertex_count(), 22u);
  // Eleven pairs of points enclose 10 quads, and 10 quads * 2 triangles * 3 indices = 60.
  EXPECT_EQ(straight->indices.size(), 60u);
  // Positions are packed as x, y, z, with left and right vertices alternating: index 1 is y of the
  // first left vertex, index 4 is y of its right partner, and vertex 20 is the left one of the
  // last pair.
  EXPECT_EQ(straight->positions[1], 0.25f);
  EXPECT_EQ(straight->positions[4], -0.25f);
  EXPECT_EQ(straight->positions[3 * 20], 10.0f);
  const auto& p = straight->positions;
  const auto& i = straight->indices;
  // The z part of the cross product of two edges of the first triangle; a positive value means
  // counter-clockwise seen from above.
  const double cross_z = (p[3 * i[1]] - p[3 * i[0]]) * (p[3 * i[2] + 1] - p[3 * i[0] + 1]) -
                         (p[3 * i[1] + 1] - p[3 * i[0] + 1]) * (p[3 * i[2]] - p[3 * i[0]]);
  EXPECT_GT(cross_z, 0.0);
  // 12.3: 14 samples, the last two at 12 and 12.3; 20000: 5001 samples 4 apart.
  auto odd = ribbon(31);
  // #31 takes its footprint #7 (20000) since its "axis" item is a line.
  EXPECT_EQ(odd->vertex_count(), 2u * 5001u);
  // Steps of 1 would need 20001 samples; the long axis uses 5000 intervals instead, 20000 / 5000 =
  // 4. Vertex 2 is the left one of the second pair.
  EXPECT_EQ(odd->positions[3 * 2], 4.0f);
  // The plan is checked before meshing because it holds doubles: 12.3 compares exactly here but
  // would not after rounding to float.
  const auto short_plan = processors::alignment_plan::lower(f.entity(33), f.decoder);
  ASSERT_TRUE(short_plan.has_value());
  ASSERT_EQ(short_plan->left.size(), 14u);
  EXPECT_EQ(short_plan->left[12].x, 12.0);
  EXPECT_EQ(short_plan->left[13].x, 12.3);

  const std::string missing =
      geometry_text("IfcAlignment missing recognisable Axis curve (expected IfcAlignmentCurve or IfcPolyline)");
  EXPECT_EQ(error_of(ribbon(32)), missing);  // an IfcLine axis is not accepted
  // An alignment without any representation ends in the same message as one whose axis is
  // unsuitable.
  EXPECT_EQ(error_of(ribbon(34)), missing);

  // The program's path: declined with an offset, otherwise the plan; the registry holds it.
  auto declined = processor.lower_owned(f.entity(30), f.decoder, TessellationQuality(), Vector3{1, 2, 3});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
  auto owned = processor.lower_owned(f.entity(30), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  EXPECT_EQ(program::execute::construct(**owned).value().vertex_count(), 22u);
  auto through_registry = mesh_representation_item(f.entity(30), f.decoder, TessellationQuality());
  ASSERT_TRUE(through_registry.has_value()) << error_of(through_registry);
  EXPECT_EQ(through_registry->vertex_count(), 22u);
}

// Here the curve sits directly in the Axis attribute of the alignment. A horizontal without
// segments is a valid, empty input, so the result is a mesh without vertices and not an error.
TEST(AlignmentProcessor, EmptyHorizontalGivesAnEmptyMesh) {
  ShapeStep f(R"(
#1=IFCALIGNMENT2DHORIZONTAL($,());
#2=IFCALIGNMENTCURVE(#1,$,$);
#3=IFCALIGNMENT('a',$,$,$,$,$,$,#2,$);
)",
              "IFC4X1");
  processors::IfcAlignmentProcessor processor;
  auto mesh = processor.process(f.entity(3), f.decoder, core::IfcSchema(), TessellationQuality());
  ASSERT_TRUE(mesh.has_value()) << error_of(mesh);
  EXPECT_EQ(mesh->vertex_count(), 0u);
}

// The captured report lines serve as a parse counter: each parse of #40 reports its unsupported
// segment once, while a cache hit reports nothing.
TEST(AlignmentCache, ParsesOncePerDecoderAndEqualsAFreshParse) {
  const std::string data = std::string(kIfc4x1) + "#90=IFCALIGNMENT('a',$,$,$,$,$,$,#40,$);\n";
  ReportCapture reports;
  ShapeStep f(data, "IFC4X1");
  auto first = alignment_cache::parsed(f.entity(40), f.decoder);
  auto second = alignment_cache::parsed(f.entity(40), f.decoder);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Equal pointers show that the second call returned the same object, not an equal copy.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(reports.lines.size(), 1u);  // the unsupported-subtype line, once
  // This call goes around the cache, so it parses again and adds the second report line.
  auto fresh = AlignmentCurve::parse_with_policy(f.entity(40), f.decoder);
  // Station 160 is 10 units into the first transition, which starts at 150, so the comparison
  // covers curved plan geometry as well.
  EXPECT_EQ((*first)->curve()->evaluate(160.0).position, (*fresh)->evaluate(160.0).position);
  // Errors are kept as they are; another decoder parses afresh.
  EXPECT_EQ(error_of(alignment_cache::parsed(f.entity(53), f.decoder)),
            error_of(AlignmentCurve::parse_with_policy(f.entity(53), f.decoder)));
  ShapeStep g(data, "IFC4X1");
  auto other = alignment_cache::parsed(g.entity(40), g.decoder);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(reports.lines.size(), 3u);  // the fresh parse above, and the other decoder's
}

// Extends the sharing from one decoder to several over the same text, for as long as a store is in
// scope.
TEST(AlignmentCache, RunStoreSharesOneParseBetweenTheDecodersOfOneFile) {
  const std::string data = std::string(kIfc4x1) + "#90=IFCALIGNMENT('a',$,$,$,$,$,$,#40,$);\n";
  ReportCapture reports;
  ShapeStep f(data, "IFC4X1");
  const auto store = alignment_store::make_store(f.decoder);
  // Declared outside the scope so that the curve stays alive to the end. While it does, its
  // address cannot be reused, which keeps the pointer comparisons below meaningful.
  std::shared_ptr<const alignment_cache::ParsedAlignment> first;
  {
    const alignment_store::Scope scope(store);
    auto parsed = alignment_cache::parsed(f.entity(40), f.decoder);
    ASSERT_TRUE(parsed.has_value());
    first = *parsed;
    // A second decoder over the same bytes takes the kept curve: no second parse, no second line.
    core::EntityDecoder job(f.text);
    auto again = alignment_cache::parsed(*job.decode_by_id(40), job);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), first.get());
    EXPECT_EQ(reports.lines.size(), 1u);
    // A decoder with other settings is not served by the store.
    core::EntityDecoder strict(f.text);
    strict.enable_strict_reals();
    auto other = alignment_cache::parsed(*strict.decode_by_id(40), strict);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->get(), first.get());
    // The curve parsed by the strict decoder is not added either, so the store still holds one
    // entry.
    EXPECT_EQ(alignment_store::kept(*store), 1u);
  }
  // Outside the scope every decoder parses for itself again.
  core::EntityDecoder later(f.text);
  auto fresh = alignment_cache::parsed(*later.decode_by_id(40), later);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), first.get());
  EXPECT_EQ((*fresh)->curve()->evaluate(160.0).position, first->curve()->evaluate(160.0).position);
}

}  // namespace
}  // namespace korvo::geometry
