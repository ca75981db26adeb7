/*
 * Writes small IFC records as text, meshes a swept solid from them and compares the result with
 * hand-computed counts, volumes and extents. Most tests put their own records after kBase and mesh
 * #10 through mesh_of, which runs the public mesh_representation_item. Two tests go beneath that:
 * one calls extrusion_normals with plain points, the other lowers to an owned plan and constructs
 * it. Report lines go through a process-wide receiver, so tests that look at them keep a Reports
 * object alive around the meshing call.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "processors/swept/surface_curve.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// #5 a 2x1 rectangle (x from -1 to 1), #6 a straight directrix along x of length 10, #7 an L,
// #8 the same rectangle as a clockwise arbitrary profile, #9 a hollow rectangle.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.,0.));
#3=IFCCARTESIANPOINT((10.,10.,0.));
#4=IFCAXIS2PLACEMENT2D(#20,$);
#20=IFCCARTESIANPOINT((0.,0.));
#5=IFCRECTANGLEPROFILEDEF(.AREA.,$,#4,2.,1.);
#6=IFCPOLYLINE((#1,#2));
#7=IFCPOLYLINE((#1,#2,#3));
#21=IFCCARTESIANPOINT((-1.,-0.5));
#22=IFCCARTESIANPOINT((-1.,0.5));
#23=IFCCARTESIANPOINT((1.,0.5));
#24=IFCCARTESIANPOINT((1.,-0.5));
#25=IFCPOLYLINE((#21,#22,#23,#24,#21));
#8=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#25);
#9=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#4,2.,1.,0.25,$,$);
#30=IFCDIRECTION((0.,1.,0.));
#31=IFCDIRECTION((1.,0.,0.));
#32=IFCDIRECTION((0.,0.,1.));
)";

// Takes a step the caller owns, so several solids can be meshed from one decoder and compared, as
// ReferenceRules does.
Result<Mesh> mesh_of(ShapeStep& f, std::uint32_t id = 10) {
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality());
}

// The step lives only for this call. The Mesh comes back by value, so callers need nothing from
// the decoder afterwards.
Result<Mesh> mesh_of(const std::string& records, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records);
  return mesh_of(f, id);
}

// Collects the engine's report lines while alive.
struct Reports {
  std::vector<std::string> lines;
  Reports() {
    // The receiver holds this pointer, so a Reports must stay where it was built; a copy or a move
    // would leave the lines going to the first object.
    core::report_sink::set_receiver([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Clearing the receiver comes before lines is destroyed, so no later report can write into a
  // dead vector.
  ~Reports() { core::report_sink::set_receiver({}); }
};

// An attribute absent from the record gives "missing", while one present as $ gives "Failed to
// resolve". Both entity types report under the name SurfaceCurveSweptAreaSolid, and the profile is
// checked before the directrix.
TEST(SurfaceCurveSweep, Errors) {
  struct Case {
    const char* records;
    const char* message;
  } cases[] = {
      {"#10=IFCSURFACECURVESWEPTAREASOLID();", "SurfaceCurveSweptAreaSolid missing SweptArea"},
      {"#10=IFCFIXEDREFERENCESWEPTAREASOLID();", "SurfaceCurveSweptAreaSolid missing SweptArea"},
      {"#10=IFCFIXEDREFERENCESWEPTAREASOLID($,$,#6,$,$,#30);", "Failed to resolve SweptArea"},
      {"#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$);", "SurfaceCurveSweptAreaSolid missing Directrix"},
      {"#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,$,$,$,#30);", "Failed to resolve Directrix"},
      // A Position far out puts the sections beyond single precision.
      {"#11=IFCCARTESIANPOINT((3.E38,0.,0.));\n#12=IFCAXIS2PLACEMENT3D(#11,$,$);\n#13=IFCPOLYLINE((#1,#11));\n"
       "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,#12,#13,$,$,#30);",
       "swept solid vertex is non-finite or beyond f32 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto m = mesh_of(c.records);
    ASSERT_FALSE(m.has_value());
    // The whole message is compared, so the table holds just the part after the common prefix.
    EXPECT_EQ(m.error().message(), std::string("Geometry processing error: ") + c.message);
  }
}

// Straight sweeps close a volume of area × length, outward whatever the winding of the profile.
TEST(SurfaceCurveSweep, StraightSweeps) {
  // The volume is area times swept length: 2 x 1 x 10 = 20 for the plain rectangle. With walls of
  // 0.25 the hole is 1.5 x 0.5 = 0.75, which leaves 1.25 x 10 = 12.5. The extents tell which way
  // the profile is turned: its side of 2 lies along y when the reference is used and along z when
  // it is not.
  struct Case {
    const char* name;
    const char* records;
    double volume;
    double y_extent, z_extent;
  } cases[] = {
      // Rotation-minimising frames along x put the profile's x axis up.
      {"no reference", "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#6,$,$,$);", 20, 1, 2},
      {"fixed reference", "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#6,$,$,#30);", 20, 2, 1},
      {"clockwise arbitrary profile", "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#8,$,#6,$,$,#30);", 20, 2, 1},
      {"holes", "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#9,$,#6,$,$,#30);", 10 * (2 - 0.75), 2, 1},
      // A plane whose normal is y.
      {"plane", "#11=IFCAXIS2PLACEMENT3D(#1,#30,$);\n#12=IFCPLANE(#11);\n"
                "#10=IFCSURFACECURVESWEPTAREASOLID(#5,$,#6,$,$,#12);",
       20, 2, 1},
      // A vertical wall along x: its normal is -y.
      {"extrusion surface",
       "#11=IFCPOLYLINE((#20,#13));\n#13=IFCCARTESIANPOINT((20.,0.));\n#14=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#11);\n"
       "#15=IFCSURFACEOFLINEAREXTRUSION(#14,$,#32,5.);\n#10=IFCSURFACECURVESWEPTAREASOLID(#5,$,#6,$,$,#15);",
       20, 2, 1},
      // Other surfaces give the rotation-minimising frames.
      {"cylinder", "#11=IFCAXIS2PLACEMENT3D(#1,#30,$);\n#12=IFCCYLINDRICALSURFACE(#11,3.);\n"
                   "#10=IFCSURFACECURVESWEPTAREASOLID(#5,$,#6,$,$,#12);",
       20, 1, 2},
      // A B-spline directrix whose control points lie on the x axis.
      {"B-spline directrix",
       "#11=IFCCARTESIANPOINT((5.,0.,0.));\n"
       "#12=IFCBSPLINECURVEWITHKNOTS(2,(#1,#11,#2),.UNSPECIFIED.,.F.,.F.,(3,3),(0.,1.),.UNSPECIFIED.);\n"
       "#10=IFCSURFACECURVESWEPTAREASOLID(#5,$,#12,$,$,$);",
       20, 1, 2},
      // Polyline parameters pass unchanged: half of the first leg.
      {"trimmed", "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#7,0.,0.5,$);", 10, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set up before mesh_of runs, as reports made earlier would be lost. No line at all is
    // expected, even for the cylinder, whose frames fall back without a warning.
    Reports reports;
    auto m = mesh_of(c.records);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_TRUE(reports.lines.empty());
    EXPECT_TRUE(testing::closed(*m));
    EXPECT_TRUE(m->has_normals());
    // The sign counts here: a mesh wound inwards would give -20, so this also checks that the
    // clockwise profile is turned round.
    EXPECT_NEAR(testing::signed_volume(*m), c.volume, 1e-4);
    const auto box = testing::bounds(*m);
    EXPECT_NEAR(box.max[1] - box.min[1], c.y_extent, 1e-6);
    EXPECT_NEAR(box.max[2] - box.min[2], c.z_extent, 1e-6);
  }
}

// Compares pairs of solids that differ only in their reference. Positions must match exactly, not
// within a tolerance, because an ignored reference has to lead to the very same frames.
TEST(SurfaceCurveSweep, ReferenceRules) {
  ShapeStep f(std::string(kBase) + R"(
#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#7,$,$,#30);
#11=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#7,$,$,$);
#12=IFCCIRCLEPROFILEDEF(.AREA.,$,$,0.5);
#13=IFCFIXEDREFERENCESWEPTAREASOLID(#12,$,#6,$,$,#30);
#14=IFCFIXEDREFERENCESWEPTAREASOLID(#12,$,#6,$,$,$);
#15=IFCCARTESIANPOINT((1.,0.));
#16=IFCAXIS2PLACEMENT2D(#15,$);
#17=IFCCIRCLEPROFILEDEF(.AREA.,$,#16,0.5);
#18=IFCFIXEDREFERENCESWEPTAREASOLID(#17,$,#6,$,$,#30);
)");
  // A reference along the tangent at any point (here the second leg) drops it everywhere.
  auto bent = mesh_of(f, 10);
  // #11 is the same sweep as #10 with $ for the reference. The y reference of #10 is usable on the
  // first leg, along x, but parallel to the second, along y.
  auto plain = mesh_of(f, 11);
  ASSERT_TRUE(bent.has_value() && plain.has_value());
  EXPECT_EQ(bent->positions, plain->positions);
  EXPECT_TRUE(testing::closed(*bent));
  EXPECT_GT(testing::signed_volume(*bent), 0.0);
  // A centred circle ignores the reference; an offset one follows it.
  auto round = mesh_of(f, 13);
  auto round_plain = mesh_of(f, 14);
  ASSERT_TRUE(round.has_value() && round_plain.has_value());
  EXPECT_EQ(round->positions, round_plain->positions);
  auto offset = mesh_of(f, 18);
  ASSERT_TRUE(offset.has_value());
  const auto box = testing::bounds(*offset);
  // The circle's centre is at 1 on the profile's x axis and its radius is 0.5. The reference lays
  // that axis along +y, which gives 0.5 to 1.5; a flipped axis would give -1.5 to -0.5.
  EXPECT_NEAR(box.min[1], 0.5, 1e-6);
  EXPECT_NEAR(box.max[1], 1.5, 1e-6);
}

// The plane's position is a point where a placement is expected, so the surface cannot be read.
// That costs the reference, not the solid: the mesh still closes and one report line says why.
TEST(SurfaceCurveSweep, UnreadableReferenceWarnsAndKeepsTheFrames) {
  Reports reports;
  auto m = mesh_of("#12=IFCPLANE(#1);\n#10=IFCSURFACECURVESWEPTAREASOLID(#5,$,#6,$,$,#12);");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(testing::closed(*m));
  // ASSERT rather than EXPECT, since the next check indexes the first line.
  ASSERT_EQ(reports.lines.size(), 1u);
  EXPECT_EQ(reports.lines[0],
            "[korvo][surface_curve] #10: section reference not read (Geometry processing error: #1: unsupported "
            "placement record IfcCartesianPoint); keeping the rotation-minimising frame");
}

TEST(SurfaceCurveSweep, DirectrixCountsAndLimits) {
  // One distinct point: nothing; two: one segment of walls and two caps.
  auto m = mesh_of("#11=IFCPOLYLINE((#1,#1));\n#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#11,$,$,$);");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->is_empty());
  m = mesh_of("#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#6,$,$,$);");
  ASSERT_TRUE(m.has_value());
  // Two rings of 4 corners, shared by walls and caps. The 4 sides give 8 triangles and each cap
  // gives 2.
  EXPECT_EQ(m->vertex_count(), 8u);
  EXPECT_EQ(m->triangle_count(), 8u + 4u);
  // Several profiles over 131072 ring vertices are refused before anything is built.
  std::string list;
  // Writes 1000 references to segment #41, with a comma before each but the first. The L has 3
  // points and its end does not meet its start, so the directrix has 3000 points. Ten hollow
  // rectangles have 10 x 8 = 80 corners, and 80 x 3000 = 240000 passes the limit.
  for (int i = 0; i < 1000; ++i) list += i ? ",#41" : "#41";
  m = mesh_of(fmt::format("#40=IFCCOMPOSITEPROFILEDEF(.AREA.,$,(#9,#9,#9,#9,#9,#9,#9,#9,#9,#9),$);\n"
                          "#41=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#7);\n#42=IFCCOMPOSITECURVE(({}),.F.);\n"
                          "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#40,$,#42,$,$,$);",
                          list));
  ASSERT_FALSE(m.has_value());
  // rfind from position 0 tests for a prefix, so the computed count in the message is left open.
  EXPECT_EQ(m.error().message().rfind("Geometry processing error: Sweep would place ", 0), 0u) << m.error().message();
  EXPECT_NE(m.error().message().find("over 131072, at #10"), std::string::npos);
}

// The nearest-segment search is bounded; real surfaces stay far below the bound.
TEST(SurfaceCurveSweep, ExtrusionNormals) {
  const std::vector<Point3> curve{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  // The first point is nearest the leg along x, the second nearest the leg along y. Each normal is
  // the leg crossed with the direction, at unit length: (10,0,0) x (0,0,2) = (0,-20,0) gives
  // (0,-1,0).
  const std::vector<Point3> directrix{{2, 1, 5}, {11, 6, 0}};
  auto normals = processors::swept::extrusion_normals(curve, {0, 0, 2}, directrix);
  // Two layers: the outer result tells whether the search failed, the inner optional whether there
  // are normals to use.
  ASSERT_TRUE(normals.has_value() && normals->has_value());
  EXPECT_EQ(**normals, (std::vector<Vector3>{{0, -1, 0}, {1, 0, 0}}));
  // A zero direction is not an error: the outer result is dereferenced and the optional inside is
  // empty.
  EXPECT_FALSE(*processors::swept::extrusion_normals(curve, {0, 0, 0}, directrix));
  // Every segment along the direction: none usable.
  EXPECT_FALSE(*processors::swept::extrusion_normals(std::vector<Point3>{{0, 0, 0}, {0, 0, 1}}, {0, 0, 1}, directrix));
  const std::vector<Point3> many(5000, Point3{1, 2, 3});
  std::vector<Point3> long_curve;
  for (int i = 0; i < 5000; ++i) long_curve.push_back({double(i), 0, 0});
  // 4999 segments against 5000 points is about 25 million pairs. Here the outer result itself
  // fails, unlike the two empty answers above.
  EXPECT_FALSE(processors::swept::extrusion_normals(long_curve, {0, 0, 1}, many).has_value());
}

// Lowering and constructing are separate steps, and the constructed mesh must have the same volume
// as the direct route gives.
TEST(SurfaceCurveSweep, OwnedPlans) {
  ShapeStep f(std::string(kBase) + "#10=IFCFIXEDREFERENCESWEPTAREASOLID(#5,$,#6,$,$,#30);\n"
                                   "#11=IFCFIXEDREFERENCESWEPTAREASOLID(#97,#98,#99,$,$,$);");
  processors::SurfaceCurveSweptAreaSolidProcessor p{core::IfcSchema{}};
  auto owned = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  auto m = program::execute::construct(**owned);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(testing::signed_volume(*m), 20.0, 1e-4);
  // An offset is passed here, though a zero one. The answer is a success that holds no plan, not
  // an error, even though #97 to #99 are not defined in the step text.
  auto declined = p.lower_owned(f.entity(11), f.decoder, TessellationQuality(), Vector3{});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
}

}  // namespace
}  // namespace korvo::geometry
