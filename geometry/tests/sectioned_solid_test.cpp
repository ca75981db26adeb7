/*
 * Checks the loft of cross-sections along a directrix in stages, from reading a single station to
 * building a whole mesh. Test bodies append STEP records to the shared kBase text and follow the
 * id convention of two helpers: parse reads a position from #20, and mesh_of meshes an item, #10
 * by default. Frames, blending and interval counts are then tested on hand-built positions without
 * any STEP text. The solid tests compare error texts, exact vertex and triangle counts, closedness
 * and volume, then the ring vertex ceilings. The last test drives the processor directly to see
 * when it yields a plan and when it declines.
 */
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/sectioned.hpp"
#include "processors/sectioned_plan.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using processors::sectioned::PositionAlongDirectrix;
using testing::ShapeStep;
constexpr const char* kSchema = "IFC4X3_ADD2";

// #3 a straight polyline directrix along x (an alignment), #4 a line (not one), #5 a 1x1 square,
// #6 a circle of radius 0.5, #7 a hollow square; #11/#12 distance expressions at 0 and 10.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((100.,0.,0.));
#3=IFCPOLYLINE((#1,#2));
#8=IFCDIRECTION((1.,0.,0.));
#9=IFCVECTOR(#8,2.);
#4=IFCLINE(#1,#9);
#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);
#6=IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.5);
#7=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,$,1.,1.,0.25,$,$);
#11=IFCDISTANCEEXPRESSION(0.,$,$,$,$);
#12=IFCDISTANCEEXPRESSION(10.,$,$,$,$);
)";

// The records must define entity `id` and stay off the ids kBase already uses, #1 to #9, #11 and
// #12. That is why helper entities in the tests start at #13. Errors come back in the Result, so
// callers can check the message text.
Result<Mesh> mesh_of(const std::string& records, std::uint8_t level = 2, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records, kSchema);
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality(level));
}

// The records must define the position as #20. `directrix` is the id that a linear placement's
// BasisCurve is compared with, so a test whose basis curve is not #3 has to pass that curve's id,
// or it gets the "differs from Directrix" error instead of the result it wants.
Result<PositionAlongDirectrix> parse(const std::string& records, std::uint32_t directrix = 3) {
  ShapeStep f(std::string(kBase) + records, kSchema);
  return PositionAlongDirectrix::parse(f.entity(20), f.decoder, directrix);
}

// ---- Positions ----

TEST(SectionPositions, Errors) {
  // Rows use 1.E999, which is beyond the range of a double, to show that a number that is not
  // finite is reported with the same "is required" message as a missing one. An omitted offset is
  // accepted, as the Readings test shows, so for offsets this message arises from an unusable
  // value and not from `$`.
  struct Case {
    const char* records;
    const char* message;
  } cases[] = {
      {"#20=IFCAXIS2PLACEMENTLINEAR($,$,$);", "IfcAxis2PlacementLinear missing Location"},
      {"#20=IFCAXIS2PLACEMENTLINEAR(#1,$,$);",
       "IfcAxis2PlacementLinear.Location must be IfcPointByDistanceExpression, got IfcCartesianPoint"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION($,$,$,$,#3);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "IfcPointByDistanceExpression.DistanceAlong is required"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(1.E999,$,$,$,#3);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "IfcPointByDistanceExpression.DistanceAlong is required"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(1.,1.E999,$,$,#3);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "IfcPointByDistanceExpression.OffsetLateral is required"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(1.,$,$,$,$);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "IfcPointByDistanceExpression.BasisCurve is required"},
      // A copy of the directrix under another id is another curve.
      {"#22=IFCPOLYLINE((#1,#2));\n#21=IFCPOINTBYDISTANCEEXPRESSION(1.,$,$,$,#22);\n"
       "#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "CrossSectionPosition BasisCurve differs from Directrix"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(IFCPARAMETERVALUE(0.5),$,$,$,#3);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       "IfcParameterValue station on IfcPolyline is unsupported"},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(1.,$,$,$,#3);\n#22=IFCDIRECTION((0.,0.,0.));\n"
       "#20=IFCAXIS2PLACEMENTLINEAR(#21,#22,$);",
       "IfcAxis2PlacementLinear direction has zero length"},
      {"#20=IFCDISTANCEEXPRESSION($,$,$,$,$);", "IfcDistanceExpression.DistanceAlong is required"},
      {"#20=IFCDISTANCEEXPRESSION(-1.E999,$,$,$,$);", "IfcDistanceExpression.DistanceAlong is required"},
      {"#20=IFCDISTANCEEXPRESSION(1.,1.E999,$,$,$);", "IfcDistanceExpression.OffsetLateral is required"},
      {"#20=IFCDISTANCEEXPRESSION(1.,0.,-1.E999,$,$);", "IfcDistanceExpression.OffsetVertical is required"},
      {"#20=IFCDISTANCEEXPRESSION(1.,0.,0.,1.E999,$);", "IfcDistanceExpression.OffsetLongitudinal is required"},
  };
  // The whole message is compared, including the prefix put before the row's text, so rewording an
  // error in the processor means changing its row here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto p = parse(c.records);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), std::string("Geometry processing error: ") + c.message);
  }
  // Parameter stations on curves that cannot convert them.
  struct Basis {
    // Each row defines the basis curve as #23, and the loop passes 23 as the directrix too. The
    // identity check therefore succeeds, and the failure comes from turning the parameter 0.5 into
    // a distance.
    const char* records;
    const char* message;
  } bases[] = {
      {"#23=IFCCIRCLE(#24,$);\n#24=IFCAXIS2PLACEMENT2D(#25,$);\n#25=IFCCARTESIANPOINT((0.,0.));", "IfcCircle missing Radius"},
      {"#23=IFCLINE(#1,$);", "IfcLine missing Dir"},
      {"#23=IFCLINE(#1,#26);\n#26=IFCVECTOR(#8,$);", "IfcVector missing Magnitude"},
  };
  for (const auto& c : bases) {
    SCOPED_TRACE(c.records);
    auto p = parse(std::string(c.records) + "\n#21=IFCPOINTBYDISTANCEEXPRESSION(IFCPARAMETERVALUE(0.5),$,$,$,#23);\n"
                                            "#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
                   23);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), std::string("Geometry processing error: ") + c.message);
  }
}

TEST(SectionPositions, Readings) {
  const double pi = std::numbers::pi;
  // Declares degrees as the project's plane angle unit, so a parameter on the circle of radius 10
  // is an angle in degrees. Parameter 0.5 becomes 0.5 * pi / 180 * 10, about 0.0873 along the arc,
  // while the same 0.5 given as a length measure stays 0.5.
  const char* degrees = R"(
#30=IFCPROJECT('p',$,'P',$,$,$,$,$,#31);
#31=IFCUNITASSIGNMENT((#32));
#32=IFCCONVERSIONBASEDUNIT(#33,.PLANEANGLEUNIT.,'DEGREE',#34);
#34=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.017453292519943295),#35);
#35=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);
#24=IFCAXIS2PLACEMENT2D(#25,$);
#25=IFCCARTESIANPOINT((0.,0.));
#23=IFCCIRCLE(#24,10.);
)";
  // `distance` is the station after conversion: parameter 3 on the line #4, whose vector has
  // magnitude 2, gives 6. `lateral` is the stored value, which for a linear placement is the
  // negated offset: 1 is kept as -1, and an omitted offset as -0.0. A distance expression keeps
  // its sign, so 2 stays 2.
  struct Case {
    std::string records;
    std::uint32_t directrix;
    double distance;
    double lateral;
    bool along_horizontal;
    bool linear;
  } cases[] = {
      {std::string(degrees) + "#21=IFCPOINTBYDISTANCEEXPRESSION(IFCPARAMETERVALUE(0.5),1.,$,$,#23);\n"
                              "#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       23, 0.5 * (pi / 180) * 10, -1.0, false, true},
      {std::string(degrees) + "#21=IFCPOINTBYDISTANCEEXPRESSION(IFCLENGTHMEASURE(0.5),$,$,$,#23);\n"
                              "#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       23, 0.5, -0.0, false, true},
      {"#21=IFCPOINTBYDISTANCEEXPRESSION(IFCPARAMETERVALUE(3.),$,$,$,#4);\n#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);", 4, 6,
       -0.0, false, true},
      {"#22=IFCGRADIENTCURVE((),.F.,#3,$);\n#21=IFCPOINTBYDISTANCEEXPRESSION(7.,$,$,$,#22);\n"
       "#20=IFCAXIS2PLACEMENTLINEAR(#21,$,$);",
       22, 7, -0.0, true, true},
      {"#20=IFCDISTANCEEXPRESSION(4.,2.,$,$,$);", 3, 4, 2, true, false},
      {"#20=IFCDISTANCEEXPRESSION(4.,$,$,$,.F.);", 3, 4, 0, false, false},
      {"#20=IFCDISTANCEEXPRESSION(4.,$,$,$,.T.);", 3, 4, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto p = parse(c.records, c.directrix);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_DOUBLE_EQ(p->distance_along, c.distance);
    EXPECT_EQ(p->offset_lateral, c.lateral);
    // -0.0 compares equal to 0.0, so the line above cannot tell a negated zero from a plain one.
    // The sign bit can.
    EXPECT_EQ(std::signbit(p->offset_lateral), std::signbit(c.lateral));
    // A distance expression counts as along the horizontal unless its last argument is .F., so an
    // omitted flag reads as true. For the linear placements here it is true on the gradient curve
    // and false on the circle and the line.
    EXPECT_EQ(p->along_horizontal, c.along_horizontal);
    EXPECT_EQ(p->linear_placement, c.linear);
  }
}

TEST(SectionPositions, FramesWithoutAlignment) {
  using processors::sectioned::compute_frame;
  PositionAlongDirectrix p;
  p.distance_along = 5;
  // With no alignment the directrix is taken to run along +y from the origin, so distance 5 lands
  // at (0, 5, 0), with the section's x axis to the right of travel and its y axis up.
  auto frame = compute_frame(nullptr, nullptr, p, true);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->origin, (Point3{0, 5, 0}));
  EXPECT_EQ(frame->x_axis, (Vector3{1, 0, 0}));
  EXPECT_EQ(frame->y_axis, (Vector3{0, 0, 1}));
  EXPECT_EQ(frame->normal, (Vector3{0, 1, 0}));
  // OffsetLateral 1: to the right of travel as a distance expression, to the left as a linear
  // placement (which stores minus the offset).
  p.offset_lateral = 1;
  EXPECT_EQ(compute_frame(nullptr, nullptr, p, true)->origin, (Point3{1, 5, 0}));
  p.linear_placement = true;
  // The stored offset is applied along the rightward direction, not along the returned x axis: -1
  // along (1, 0, 0) gives x = -1, whereas -1 along this frame's (-1, 0, 0) would give +1.
  p.offset_lateral = -1;
  frame = compute_frame(nullptr, nullptr, p, true);
  EXPECT_EQ(frame->origin, (Point3{-1, 5, 0}));
  EXPECT_EQ(frame->x_axis, (Vector3{-1, 0, 0}));
  // x cross y points along the normal for a linear placement. For the distance expression above,
  // (1, 0, 0) cross (0, 0, 1) is (0, -1, 0), against the normal, so the two kinds of position have
  // opposite handedness and code that winds faces has to allow for both.
  EXPECT_GT(frame->x_axis.cross(frame->y_axis).dot(frame->normal), 0.0);
  // An axis along the direction of travel with a reference along it too leaves no x axis.
  p.axis = Vector3{1, 0, 0};
  p.ref_direction = Vector3{1, 0, 0};
  frame = compute_frame(nullptr, nullptr, p, true);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message(), "Geometry processing error: IfcAxis2PlacementLinear Axis is parallel to its RefDirection");
  // Opposite axes blend to nothing: the first is kept.
  PositionAlongDirectrix a, b;
  // Halfway between (0, 0, 1) and (0, 0, -1) the blend is the zero vector, which cannot be
  // normalised. The distance is still interpolated as usual, 0 and 10 giving 5.
  a.axis = Vector3{0, 0, 1};
  b.axis = Vector3{0, 0, -1};
  b.distance_along = 10;
  const auto mid = processors::sectioned::lerp_position(a, b, 0.5);
  EXPECT_EQ(mid.axis, a.axis);
  EXPECT_EQ(mid.distance_along, 5.0);
}

TEST(SectionPositions, SubdivisionsAndTilt) {
  using processors::sectioned::subdivisions;
  auto straight = AlignmentCurve::from_points(std::vector<Point3>{{0, 0, 0}, {100, 0, 0}});
  // Both curves are 100 long, so the span from a to b covers either one completely and the
  // differing counts below come from the corner alone.
  auto corner = AlignmentCurve::from_points(std::vector<Point3>{{0, 0, 0}, {50, 0, 0}, {50, 50, 0}});
  ASSERT_TRUE(straight.has_value() && corner.has_value());
  PositionAlongDirectrix a, b;
  b.distance_along = 100;
  // Without an alignment there is no turn to follow, and two equal positions span no length, even
  // on the curve with the corner. Both cases still give one interval, never zero.
  EXPECT_EQ(subdivisions(a, b, nullptr, nullptr, TessellationQuality()), 1u);
  EXPECT_EQ(subdivisions(a, a, &*corner, nullptr, TessellationQuality()), 1u);
  // Indexed by tessellation level. A straight run needs no extra sections up to level 2, yet
  // levels 3 and 4 still split it into 2 and 4.
  const std::uint32_t expected[] = {1, 1, 1, 2, 4};
  for (std::uint8_t level = 0; level <= 4; ++level) {
    EXPECT_EQ(subdivisions(a, b, &*straight, nullptr, TessellationQuality(level)), expected[level]);
  }
  // A quarter turn: ceil((π/2) / 0.0349) intervals.
  EXPECT_EQ(subdivisions(a, b, &*corner, nullptr, TessellationQuality()), 46u);
  // On a climbing alignment the sections stay upright only with the fixed vertical axis.
  auto climb = AlignmentCurve::from_points(std::vector<Point3>{{0, 0, 0}, {100, 0, 10}});
  ASSERT_TRUE(climb.has_value());
  // Halfway along the climb, away from both ends. The slope is 1 in 10, so a section square to the
  // curve has its up axis leaning back to about (-0.0995, 0, 0.995), well past the -0.05 limit.
  a.distance_along = 50;
  const auto upright = processors::sectioned::compute_frame(&*climb, nullptr, a, true);
  const auto tilted = processors::sectioned::compute_frame(&*climb, nullptr, a, false);
  ASSERT_TRUE(upright.has_value() && tilted.has_value());
  EXPECT_EQ(upright->y_axis, (Vector3{0, 0, 1}));
  EXPECT_LT(tilted->y_axis.x, -0.05);
  EXPECT_NEAR(tilted->y_axis.dot(tilted->normal), 0.0, 1e-12);
}

// ---- Solids ----

TEST(SectionedSolid, Errors) {
  // Rows follow the argument order: directrix, cross-sections, positions, then their lengths and
  // entries. The row with two sections and one position could fail in other ways too, and it pins
  // that unequal lengths are what gets reported.
  struct Case {
    const char* records;
    const char* message;
  } cases[] = {
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL($,(#5,#5),(#11,#12),$);", "IfcSectionedSolidHorizontal missing Directrix"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3);", "IfcSectionedSolidHorizontal missing CrossSections"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,#5,(#11,#12),$);", "CrossSections must be a list"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5));", "IfcSectionedSolidHorizontal missing CrossSectionPositions"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),$,$);", "CrossSectionPositions must be a list"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#11),$);",
       "IfcSectionedSolidHorizontal: CrossSections (2) and CrossSectionPositions (1) must have equal length"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5),(#11),$);",
       "IfcSectionedSolidHorizontal needs at least 2 cross-sections to loft"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,$),(#11,#12),$);", "CrossSection must be an entity reference"},
      {"#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#11,$),$);", "CrossSectionPosition must be an entity reference"},
      // A cross-section without a usable region is dropped, its position never read.
      {"#13=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#3);\n#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#13),(#11,$),$);",
       "IfcSectionedSolidHorizontal: <2 valid stations after filtering degenerate cross-sections — nothing to "
       "loft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto m = mesh_of(c.records);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), std::string("Geometry processing error: ") + c.message);
  }
}

TEST(SectionedSolid, Lofts) {
  // The same stations as #11 and #12, at 0 and 10, written as linear placements. The mesh must
  // come out closed and with positive volume although these frames have the opposite handedness.
  const char* linear = R"(
#21=IFCPOINTBYDISTANCEEXPRESSION(0.,$,$,$,#3);
#22=IFCAXIS2PLACEMENTLINEAR(#21,$,$);
#23=IFCPOINTBYDISTANCEEXPRESSION(10.,$,$,$,#3);
#24=IFCAXIS2PLACEMENTLINEAR(#23,$,$);
)";
  // The first two rows are compared with each other by index after the loop, so they have to stay
  // first.
  struct Case {
    std::string name;
    std::string records;
    std::uint8_t level;
    // Caps and wall quads do not share vertices. Two squares give 2 * 4 cap points plus 4 quads of
    // 4, so 24, and 2 * 2 + 4 * 2 = 12 triangles. In the square to circle row the 36-point circle
    // has caps of 34 triangles, and its 288 wall vertices are two intervals of 36 quads.
    std::size_t vertices, triangles;
    // The hollow square has an outer area of 1 and a 0.5 by 0.5 opening, so 0.75 over a length of
    // 10 gives 7.5.
    double volume;  // NaN: positive only
  } cases[] = {
      // Caps of 4 points and 4 wall quads.
      {"two squares", "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#11,#12),$);", 2, 24, 12, 10},
      {"listed backwards", "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#12,#11),$);", 2, 24, 12, 10},
      {"linear placements", std::string(linear) + "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#22,#24),$);", 2, 24,
       12, 10},
      {"not an alignment", "#10=IFCSECTIONEDSOLIDHORIZONTAL(#4,(#5,#5),(#11,#12),$);", 2, 24, 12, 10},
      {"holes", "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#7,#7),(#11,#12),$);", 2, 16 + 32, 16 + 16, 10 * 0.75},
      // A dropped cross-section between two usable ones.
      {"dropped", "#13=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#3);\n#14=IFCDISTANCEEXPRESSION(5.,$,$,$,$);\n"
                  "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#13,#5),(#11,$,#12),$);",
       2, 24, 12, 10},
      // A straight alignment at level 4: four intervals. The square gives way to the circle at
      // t = 0.5, with a closing and an opening cap.
      {"square to circle", "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#6),(#11,#12),$);", 4, 4 + 16 + 4 + 36 + 288 + 36,
       2 + 8 + 2 + 34 + 144 + 34, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mesh_of(c.records, c.level);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vertex_count(), c.vertices);
    EXPECT_EQ(m->triangle_count(), c.triangles);
    EXPECT_TRUE(testing::closed(*m));
    EXPECT_TRUE(testing::normals_agree_with_winding(*m));
    const double v = testing::signed_volume(*m);
    // NaN is unequal to everything, itself included, so the marker has to be found with isnan.
    // Passed to EXPECT_NEAR it would fail whatever the volume.
    if (std::isnan(c.volume)) {
      EXPECT_GT(v, 0.0);
    } else {
      EXPECT_NEAR(v, c.volume, 1e-4);
    }
  }
  // Sorted by distance: the backwards listing gives the same mesh.
  EXPECT_EQ(mesh_of(cases[0].records)->positions, mesh_of(cases[1].records)->positions);
}

// Holed or multi-profile sections stop at 131072 estimated ring vertices; plain ones do not.
TEST(SectionedSolid, RingVertexLimits) {
  // Joins n copies with commas and no leading comma, ready to go inside a STEP list.
  const auto repeated = [](const char* id, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i ? std::string(",") + id : id;
    return out;
  };
  // 1821 stations of 72 ring points: 131112.
  auto m = mesh_of(fmt::format("#13=IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,$,0.5,0.1);\n"
                               "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,({}),({}),$);",
                               repeated("#13", 1821), repeated("#11", 1821)));
  // 72 is the 36 points of the outer circle plus 36 of the hole. 1820 stations would give 131040
  // and stay under the limit, so 1821 is the smallest count that is refused.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "Geometry processing error: Sweep would place 131112 ring vertices, over 131072, at #10");
  // 3642 stations of 36: the same count, meshed.
  m = mesh_of(fmt::format("#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,({}),({}),$);", repeated("#6", 3642),
                          repeated("#11", 3642)));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // One profile shared by every station of a zigzag directrix: each pair turns enough for 1024
  // intervals at level 4, so the estimate passes the ceiling and the loft is refused before any
  // station is expanded.
  std::string points;
  std::string ids;
  // Integer division makes a staircase of unit steps: (0,0), (1,0), (1,1), (2,1) and so on. It has
  // 1840 edges, hence length 1840, and a right-angle corner at each whole distance between its
  // ends.
  for (int i = 0; i <= 1840; ++i) {
    points += fmt::format("#{}=IFCCARTESIANPOINT(({}.,{}.,0.));\n", 1000 + i, (i + 1) / 2, i / 2);
    ids += fmt::format("{}#{}", i ? "," : "", 1000 + i);
  }
  std::string positions;
  std::string position_ids;
  for (int j = 0; j < 115; ++j) {
    // The half keeps stations in the middle of an edge, off the corners. Neighbours lie 16 apart
    // with 16 corners between them, and the last, 0.5 + 16 * 114 = 1824.5, is still on the curve.
    positions += fmt::format("#{}=IFCDISTANCEEXPRESSION({},$,$,$,$);\n", 5000 + j, 0.5 + 16 * j);
    position_ids += fmt::format("{}#{}", j ? "," : "", 5000 + j);
  }
  m = mesh_of(points + positions + fmt::format("#30=IFCPOLYLINE(({}));\n", ids) +
                  fmt::format("#10=IFCSECTIONEDSOLIDHORIZONTAL(#30,({}),({}),$);", repeated("#6", 115), position_ids),
              4);
  ASSERT_FALSE(m.has_value());
  // Searching from position 0 makes this a test for how the message starts. The estimated count
  // that follows is left open. By the numbers, 114 pairs * 1024 intervals * 36 points is 4202496,
  // just over 4194304, while 113 pairs would stay under it.
  EXPECT_EQ(m.error().message().rfind("Geometry processing error: Sweep would place ", 0), 0u) << m.error().message();
  EXPECT_NE(m.error().message().find("over 4194304, at #10"), std::string::npos) << m.error().message();
}

TEST(SectionedSolid, OwnedPlans) {
  ShapeStep f(std::string(kBase) + "#10=IFCSECTIONEDSOLIDHORIZONTAL(#3,(#5,#5),(#11,#12),.F.);", kSchema);
  processors::SectionedSolidHorizontalProcessor p{core::IfcSchema{}};
  // The result has two layers: the outer one carries an error, and the inner one is empty when the
  // processor declines to make a plan. Both must be checked before the double dereference below.
  auto owned = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value()) << owned.error().message();
  auto m = program::execute::construct(**owned);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(testing::signed_volume(*m), 10.0, 1e-4);
  EXPECT_FALSE(m->rtc_rebased);
  // A present offset makes the processor decline even though its value is zero, so what counts is
  // whether one is given. Declining is not an error: the outer result holds a value and the inner
  // one is empty.
  auto declined = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), Vector3{});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
}

}  // namespace
}  // namespace korvo::geometry
