/*
 * Meshes curves swept along a direction into open strips and checks the exact vertices, indices
 * and messages. Most cases append records to kBase and mesh #10 through mesh_representation_item.
 * The others call the curve reader with its own point allowance, or the processor's owned, rebased
 * and first-vertex entry points, which must agree with each other. A curve of n points gives 2n
 * vertices, the curve's row first and the swept row after it, and most of the expected numbers
 * follow from that.
 */
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/surface.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// #1..#4 points of an L in the profile plane, #5 a two-point polyline, #6 a three-point one, #7 an
// open profile on #6, #8 up, #9 along x.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.));
#2=IFCCARTESIANPOINT((4.,0.));
#3=IFCCARTESIANPOINT((4.,3.,0.));
#4=IFCCARTESIANPOINT((0.,0.,0.));
#5=IFCPOLYLINE((#1,#2));
#6=IFCPOLYLINE((#1,#2,#3));
#7=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#6);
#8=IFCDIRECTION((0.,0.,1.));
#9=IFCDIRECTION((1.,0.,0.));
#17=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#5);
)";

// Enough for cases that look at the mesh alone. Errors builds its own step instead, because it
// asks the decoder about #10 afterwards.
Result<Mesh> mesh_of(const std::string& records, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records);
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality());
}

TEST(SurfaceOfLinearExtrusion, Errors) {
  // A composite curve nested 33 deep.
  std::string nested;
  // Curves take the even ids from #100 and their segments the odd ones: #100 holds #101, whose
  // parent is #102, and so on. The last round writes #164 as the 33rd curve and ends the chain on
  // polyline #6, so it is the depth that fails and not a missing curve.
  for (int i = 0; i < 33; ++i) {
    nested += fmt::format("#{}=IFCCOMPOSITECURVE((#{}),.F.);\n#{}=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{});\n",
                          100 + 2 * i, 101 + 2 * i, 101 + 2 * i, i == 32 ? 6 : 102 + 2 * i);
  }
  // Each message names the first thing that fails. The depths cover absent, not a number, zero,
  // negative and infinite, and all of them are stopped before any vertex is made. A depth of 1.E39
  // is a valid double and passes that check, but the swept row then goes beyond single precision.
  struct Case {
    std::string records;
    const char* message;
    // Set for the null direction alone: the decoder must then list #10 as refused. The other
    // failures, a direction of zero length among them, return an error and leave #10 unlisted.
    bool refused = false;
  } cases[] = {
      {"#10=IFCSURFACEOFLINEAREXTRUSION();", "SurfaceOfLinearExtrusion missing SweptCurve"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION($,$,#8,1.);", "Expected entity reference for SweptCurve"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,$,1.);", "SurfaceOfLinearExtrusion missing ExtrudedDirection", true},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8);", "SurfaceOfLinearExtrusion missing Depth"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8,'x');", "SurfaceOfLinearExtrusion missing Depth"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8,0.);", "SurfaceOfLinearExtrusion Depth 0 is not a positive length"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8,-1.5);", "SurfaceOfLinearExtrusion Depth -1.5 is not a positive length"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8,1.E999);", "SurfaceOfLinearExtrusion Depth inf is not a positive length"},
      {"#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$);\n#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Profile missing curve"},
      {"#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,$);\n#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Expected entity reference for curve"},
      {"#12=IFCAXIS2PLACEMENT2D(#1,$);\n#11=IFCRECTANGLEPROFILEDEF(.AREA.,$,#12,1.,1.);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "SurfaceOfLinearExtrusion SweptCurve: unsupported curve IfcAxis2Placement2D"},
      {"#12=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#13);\n#13=IFCCOMPOSITECURVE((#12),.F.);\n"
       "#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#13);\n#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Cyclic curve reference at #13"},
      {nested + "#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#100);\n#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Curve nesting exceeds 32 at #164"},
      {"#13=IFCCOMPOSITECURVE($,.F.);\n#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#13);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Expected segment list"},
      {"#12=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.);\n#13=IFCCOMPOSITECURVE((#12),.F.);\n"
       "#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#13);\n#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Segment missing ParentCurve"},
      {"#12=IFCPOLYLINE((#1,#99));\n#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#12);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Polyline point #99 did not resolve"},
      {"#13=IFCCARTESIANPOINT((1.,1.,0.5));\n#12=IFCPOLYLINE((#1,#13));\n#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#12);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "Polyline point #13 lies off the profile plane (z = 0.5)"},
      {"#12=IFCPOLYLINE((#1));\n#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#12);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "SurfaceOfLinearExtrusion SweptCurve has 1 point(s)"},
      {"#11=IFCDIRECTION((0.,0.,0.));\n#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#11,1.);",
       "SurfaceOfLinearExtrusion ExtrudedDirection has zero length"},
      // Swept along its only edge: no area.
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#17,$,#9,1.);", "SurfaceOfLinearExtrusion sweeps no area"},
      {"#13=IFCCARTESIANPOINT((1.E300,0.));\n#12=IFCPOLYLINE((#1,#13));\n#11=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#12);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#11,$,#8,1.);",
       "curve coordinate is non-finite or beyond f32 range"},
      {"#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#8,1.E39);", "curve coordinate is non-finite or beyond f32 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The step has to outlive the meshing call, since is_refused reads what that call left in the
    // decoder.
    ShapeStep f(std::string(kBase) + c.records);
    auto m = mesh_representation_item(f.entity(10), f.decoder, TessellationQuality());
    // Stops the test before error() is read from a result that holds a mesh.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), std::string("Geometry processing error: ") + c.message);
    EXPECT_EQ(f.decoder.is_refused(10), c.refused);
  }
}

// Every reading counts the points it gathers: one polyline named by many segments of a composite
// curve cannot make a small file ask for unbounded memory.
TEST(SurfaceOfLinearExtrusion, PointAllowance) {
  // Four uses of a three-point polyline make 12 points. Its end (4,3) is away from its start
  // (0,0), so no joint is dropped. Naming one segment again is allowed and is not taken for a
  // cycle.
  ShapeStep f(std::string(kBase) +
              "#11=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#6);\n#12=IFCCOMPOSITECURVE((#11,#11,#11,#11),.F.);");
  processors::surface::CurveGuard guard;
  // Lowers the allowance so that the limit can be met with a tiny curve.
  guard.points_left = 12;
  // The 12 passed here is the id of the composite curve and has nothing to do with the allowance
  // of 12.
  auto points = processors::surface::curve_points_guarded(12, f.decoder, 0, guard);
  ASSERT_TRUE(points.has_value()) << points.error().message();
  EXPECT_EQ(points->size(), 12u);
  // Using up the allowance exactly is still a success; the failure starts at one point more.
  EXPECT_EQ(guard.points_left, 0u);
  // Resets the whole guard, so that nothing the first reading left in it affects the second.
  guard = {};
  guard.points_left = 11;
  points = processors::surface::curve_points_guarded(12, f.decoder, 0, guard);
  ASSERT_FALSE(points.has_value());
  // The message quotes the standing limit, not the 11 set here.
  EXPECT_EQ(points.error().message(), "Geometry processing error: Curve sampling exceeded 4194304 points");
}

// Covers how points are joined and counted. The reversed composite reads (4,0), (0,0), drops the
// joint 1e-10 away and goes on to (0,-1): 3 points, 6 vertices. The kept joint gives 4 points and
// 8 vertices.
TEST(SurfaceOfLinearExtrusion, Strips) {
  struct Case {
    const char* name;
    const char* records;
    // Three floats a vertex, compared exactly. For two points and depth 2 that is (0,0,0), (4,0,0)
    // and then the same pair at z = 2.
    std::vector<float> positions;  // empty: not checked
    std::size_t vertices;
  } cases[] = {
      {"two points", "#10=IFCSURFACEOFLINEAREXTRUSION(#17,$,#8,2.);",
       {0, 0, 0, 4, 0, 0, 0, 0, 2, 4, 0, 2}, 4},
      {"typed depth, placed",
       "#11=IFCCARTESIANPOINT((1.,2.,3.));\n#12=IFCAXIS2PLACEMENT3D(#11,$,$);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#17,#12,#8,IFCPOSITIVELENGTHMEASURE(2.));",
       {1, 2, 3, 5, 2, 3, 1, 2, 5, 5, 2, 5}, 4},
      // The direction's length does not scale the depth.
      {"three points", "#11=IFCDIRECTION((0.,0.,4.));\n#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#11,1.);",
       {0, 0, 0, 4, 0, 0, 4, 3, 0, 0, 0, 1, 4, 0, 1, 4, 3, 1}, 6},
      // An edge along the direction sweeps nothing, the other does.
      {"one edge out of line", "#10=IFCSURFACEOFLINEAREXTRUSION(#7,$,#9,1.);", {}, 6},
      // A reversed segment, a joint within 1e-9 dropped, one 2e-9 away kept.
      {"composite",
       "#11=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.F.,#5);\n#12=IFCCARTESIANPOINT((1.E-10,0.));\n"
       "#13=IFCCARTESIANPOINT((0.,-1.));\n#14=IFCPOLYLINE((#12,#13));\n#15=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#14);\n"
       "#16=IFCCOMPOSITECURVE((#11,#15),.F.);\n#18=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#16);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#18,$,#8,1.);",
       {4, 0, 0, 0, 0, 0, 0, -1, 0, 4, 0, 1, 0, 0, 1, 0, -1, 1}, 6},
      {"joint kept",
       "#12=IFCCARTESIANPOINT((4.000000002,0.));\n#13=IFCCARTESIANPOINT((4.,-1.));\n#14=IFCPOLYLINE((#12,#13));\n"
       "#15=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#14);\n#11=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#5);\n"
       "#16=IFC2DCOMPOSITECURVE((#11,#15),.F.);\n#18=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#16);\n"
       "#10=IFCSURFACEOFLINEAREXTRUSION(#18,$,#8,1.);",
       {}, 8},
      // The same polyline twice, and a closed band whose seam vertices coincide.
      {"repeated",
       "#11=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#5);\n#16=IFCCOMPOSITECURVE((#11,#11),.F.);\n"
       "#18=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#16);\n#10=IFCSURFACEOFLINEAREXTRUSION(#18,$,#8,1.);",
       {}, 8},
      {"closed", "#11=IFCPOLYLINE((#1,#2,#3,#1));\n#18=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#11);\n"
                 "#10=IFCSURFACEOFLINEAREXTRUSION(#18,$,#8,1.);",
       {}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mesh_of(c.records);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vertex_count(), c.vertices);
    // n points have n - 1 edges of two triangles each, 2n - 2 in all, which is the vertex count
    // less 2. The edge that runs along the direction counts too: its triangles stay in the mesh
    // with no area.
    EXPECT_EQ(m->triangle_count(), c.vertices - 2);
    EXPECT_TRUE(m->normals.empty());
    // No offset is given on this route, so positions are absolute.
    EXPECT_FALSE(m->rtc_rebased);
    if (!c.positions.empty()) {
      EXPECT_EQ(m->positions, c.positions);
    }
  }
  auto two = mesh_of("#10=IFCSURFACEOFLINEAREXTRUSION(#17,$,#8,2.);");
  ASSERT_TRUE(two.has_value());
  // Vertices 0 and 1 are the curve's row, 2 and 3 the swept row. Both triangles are wound alike
  // and face -y: (4,0,0) x (0,0,2) = (0,-8,0). Swapping two indices in one of them would make the
  // strip's faces disagree.
  EXPECT_EQ(two->indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
}

TEST(SurfaceOfLinearExtrusion, RelativeToCentreAndFirstVertex) {
  ShapeStep f(std::string(kBase) + R"(
#11=IFCCARTESIANPOINT((100.,0.,0.));
#12=IFCAXIS2PLACEMENT3D(#11,$,$);
#10=IFCSURFACEOFLINEAREXTRUSION(#17,#12,#8,2.);
#13=IFCSURFACEOFLINEAREXTRUSION(#14,#12,#8,2.);
#14=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#15);
#15=IFCTRIMMEDCURVE(#5,(),(),.T.,.PARAMETER.);
)");
  processors::SurfaceOfLinearExtrusionProcessor p;
  // The placement moves the strip to x = 100 and the offset takes the same 100 away, so the
  // positions equal those of the unplaced strip.
  auto owned = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), Vector3{100, 0, 0});
  ASSERT_TRUE(owned.has_value() && owned->has_value()) << owned.error().message();
  auto m = program::execute::construct(**owned);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->rtc_rebased);
  EXPECT_EQ(m->positions, (std::vector<float>{0, 0, 0, 4, 0, 0, 0, 0, 2, 4, 0, 2}));
  // A static entry that skips the plan; it must place the vertices exactly as the plan does.
  auto rebased = processors::SurfaceOfLinearExtrusionProcessor::process_rebased(f.entity(10), f.decoder,
                                                                               Vector3{100, 0, 0});
  ASSERT_TRUE(rebased.has_value());
  EXPECT_EQ(rebased->positions, m->positions);
  // This point is absolute, with the placement applied and no offset taken off.
  EXPECT_EQ(processors::SurfaceOfLinearExtrusionProcessor::first_vertex(f.entity(10), f.decoder),
            (Point3{100, 0, 0}));
  // #13 sweeps a trimmed curve with empty trim lists. The answer is an empty optional, which
  // callers have to handle.
  EXPECT_FALSE(processors::SurfaceOfLinearExtrusionProcessor::first_vertex(f.entity(13), f.decoder));
}

}  // namespace
}  // namespace korvo::geometry
