/*
 * Checks how STEP edges become thin flat ribbons. An edge is first lowered to a path of points,
 * following oriented edges to the element they name and edge curves to their polyline; the ribbon
 * then has two vertices beside each path point and two triangles along each segment. The tests
 * look at both stages, and at the exact messages for bad references, coordinates and cycles.
 * Fixtures add their own records to a common base of vertices and one straight edge.
 */
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/structural_edge.hpp"
#include "program/constructor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using processors::structural_edge::ribbon_mesh;
using testing::ShapeStep;

// #3 and #4 vertices at the origin and at (10, 0, 0); #5 the edge between them; #7 a vertex at
// (0, 0, 5).
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.));
#3=IFCVERTEXPOINT(#1);
#4=IFCVERTEXPOINT(#2);
#5=IFCEDGE(#3,#4);
#6=IFCCARTESIANPOINT((0.,0.,5.));
#7=IFCVERTEXPOINT(#6);
)";

// Ribbon vertices come in pairs, one on each side of the path: point k owns 2k and 2k + 1, so
// vertex(m, 3) is the second side of point 1.
Vector3 vertex(const Mesh& m, std::size_t i) {
  return {m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]};
}

TEST(StructuralEdge, Errors) {
  std::string chain64;
  for (int i = 0; i < 64; ++i) {
    // Each oriented edge names the next, and the last, #163, names the plain edge #5. Counting
    // from #10 at depth 0, #100 is at depth 1 and #163 at depth 64, one too deep.
    chain64 += fmt::format("#{}=IFCORIENTEDEDGE(*,*,#{},.T.);\n", 100 + i, i == 63 ? 5 : 101 + i);
  }
  // In every case #10 is the edge being meshed. 1.E999 overflows a double; 1.E300 fits a double
  // but not the float a mesh stores, and is reported in the same way. An edge curve needs both end
  // vertices even when its polyline resolves, and #99 is defined nowhere.
  struct Case {
    std::string records;
    std::string message;
  } cases[] = {
      {"#10=IFCEDGE($,#4);", "IfcEdge #10 missing vertex reference at attribute 0"},
      {"#10=IFCEDGE(#3);", "IfcEdge #10 missing vertex reference at attribute 1"},
      {"#10=IFCEDGE(#1,#4);", "IfcEdge #10 vertex #1 is IfcCartesianPoint, expected IfcVertexPoint"},
      {"#11=IFCVERTEXPOINT($);\n#10=IFCEDGE(#11,#4);", "IfcVertexPoint #11 missing VertexGeometry"},
      {"#11=IFCVERTEXPOINT(#3);\n#10=IFCEDGE(#11,#4);",
       "IfcVertexPoint #11 VertexGeometry #3 is IfcVertexPoint, expected IfcCartesianPoint"},
      {"#12=IFCCARTESIANPOINT($);\n#11=IFCVERTEXPOINT(#12);\n#10=IFCEDGE(#11,#4);",
       "IfcCartesianPoint #12 missing coordinates"},
      {"#12=IFCCARTESIANPOINT((1.,2.,3.,4.));\n#11=IFCVERTEXPOINT(#12);\n#10=IFCEDGE(#11,#4);",
       "IfcCartesianPoint #12 must be 2D or 3D"},
      {"#12=IFCCARTESIANPOINT((1.,'a'));\n#11=IFCVERTEXPOINT(#12);\n#10=IFCEDGE(#11,#4);",
       "IfcCartesianPoint #12 has a non-finite coordinate"},
      {"#12=IFCCARTESIANPOINT((1.,1.E999));\n#11=IFCVERTEXPOINT(#12);\n#10=IFCEDGE(#11,#4);",
       "IfcCartesianPoint #12 has a non-finite coordinate"},
      {"#12=IFCCARTESIANPOINT((1.,1.E300));\n#11=IFCVERTEXPOINT(#12);\n#10=IFCEDGE(#11,#4);",
       "IfcCartesianPoint #12 has a non-finite coordinate"},
      {"#10=IFCORIENTEDEDGE(*,*,$,.T.);", "IfcOrientedEdge #10 missing EdgeElement"},
      {"#10=IFCORIENTEDEDGE(*,*,#1,.T.);", "IfcOrientedEdge #10 EdgeElement #1 is IfcCartesianPoint, expected IfcEdge"},
      // An oriented edge is an edge: naming itself is a cycle.
      {"#10=IFCORIENTEDEDGE(*,*,#10,.T.);", "Ifc edge reference cycle at #10"},
      {chain64 + "#10=IFCORIENTEDEDGE(*,*,#100,.T.);", "Ifc edge reference walk exceeded 64 levels at #163"},
      {"#10=IFCEDGECURVE(#3,$,#20,.T.);\n#20=IFCPOLYLINE((#1,#2));", "IfcEdgeCurve #10 has no resolvable endpoints"},
      {"#10=IFCEDGECURVE(#3,#4,#20,.T.);\n#20=IFCPOLYLINE((#1,#99));",
       "IfcEdgeCurve #10 has a curve whose points do not resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ShapeStep f(std::string(kBase) + c.records);
    auto m = mesh_representation_item(f.entity(10), f.decoder, TessellationQuality());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "Geometry processing error: " + c.message);
    // The failure is returned to the caller without marking the edge itself as refused in the
    // decoder.
    EXPECT_FALSE(f.decoder.is_refused(10));
  }
  // A chain of 63 oriented edges reaches its edge at depth 63.
  std::string chain63;
  // One record fewer, and the walk starts at #100 itself, so the last oriented edge, #162, is at
  // depth 62.
  for (int i = 0; i < 63; ++i) {
    chain63 += fmt::format("#{}=IFCORIENTEDEDGE(*,*,#{},.T.);\n", 100 + i, i == 62 ? 5 : 101 + i);
  }
  ShapeStep f(std::string(kBase) + chain63);
  auto m = mesh_representation_item(f.entity(100), f.decoder, TessellationQuality());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->vertex_count(), 4u);
}

TEST(StructuralEdge, EdgesAsRibbons) {
  ShapeStep f(std::string(kBase) + "#10=IFCEDGE(#3,#7);\n#11=IFCORIENTEDEDGE(*,*,#5,.F.);\n"
                                   "#12=IFCORIENTEDEDGE(*,*,#5,$);");
  // Along x the ribbon lies flat and faces up.
  auto m = mesh_representation_item(f.entity(5), f.decoder, TessellationQuality());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Each point is moved 0.1 to either side, which makes the ribbon 0.2 wide.
  EXPECT_EQ(m->positions, (std::vector<float>{0, 0.1f, 0, 0, -0.1f, 0, 10, 0.1f, 0, 10, -0.1f, 0}));
  EXPECT_EQ(m->normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  // Both triangles run counter-clockwise seen from +z, in agreement with the normals above.
  EXPECT_EQ(m->indices, (std::vector<std::uint32_t>{0, 1, 3, 0, 3, 2}));
  // Vertical: the side vector is y, the face looks along x.
  m = mesh_representation_item(f.entity(10), f.decoder, TessellationQuality());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->positions, (std::vector<float>{0, -0.1f, 0, 0, 0.1f, 0, 0, -0.1f, 5, 0, 0.1f, 5}));
  EXPECT_EQ(m->normals[0], 1.0f);
  // Reversed by Orientation .F.; a missing Orientation keeps the element's direction.
  processors::IfcEdgeProcessor p;
  ShapeStep curve(std::string(kBase) + "#20=IFCPOLYLINE((#1,#6,#2));\n#21=IFCEDGECURVE(#3,#4,#20,.T.);");
  // The lowered path is compared before any ribbon is made. The middle point (0, 0, 5) can come
  // only from the polyline, since the edge's vertices give just the two ends.
  EXPECT_EQ(*p.lower(curve.entity(21), curve.decoder, TessellationQuality()),
            (std::vector<Point3>{{0, 0, 0}, {0, 0, 5}, {10, 0, 0}}));
  EXPECT_EQ(*p.lower(f.entity(11), f.decoder, TessellationQuality()), (std::vector<Point3>{{10, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(*p.lower(f.entity(12), f.decoder, TessellationQuality()), (std::vector<Point3>{{0, 0, 0}, {10, 0, 0}}));
  auto owned = p.lower_owned(f.entity(11), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  EXPECT_EQ(program::execute::construct(**owned)->vertex_count(), 4u);
  // An offset is declined even when it is zero: the call succeeds but holds no plan, which callers
  // must tell apart from an error. With std::nullopt, above, a plan is made.
  auto declined = p.lower_owned(f.entity(11), f.decoder, TessellationQuality(), Vector3{});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
}

TEST(StructuralEdge, RibbonShapes) {
  // A right-angle bend: the corner is mitred along the bisector, 0.1·√2 out.
  const std::vector<Point3> l{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
  Mesh m = ribbon_mesh(l);
  ASSERT_EQ(m.vertex_count(), 6u);
  const Vector3 w = vertex(m, 3) - Vector3{10, 0, 0};
  // The side vectors of the two segments are (0, 0.1) and (-0.1, 0). Their mitre is (-0.1, 0.1),
  // of length 0.1414, so vertex 3 lies at (10.1, -0.1, 0). An offset of just 0.1 would pinch the
  // ribbon at the bend.
  EXPECT_NEAR(w.norm(), 0.1 * std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(std::fabs(w.x), std::fabs(w.y), 1e-6);
  // A hairpin keeps the previous segment's side vector at the turn.
  m = ribbon_mesh(std::vector<Point3>{{0, 0, 0}, {10, 0, 0}, {5, 0, 0}});
  ASSERT_EQ(m.vertex_count(), 6u);
  // At a half turn the two side vectors cancel out and leave no bisector to scale, so the offset
  // has to stay at 0.1.
  EXPECT_NEAR((vertex(m, 3) - Vector3{10, 0, 0}).norm(), 0.1, 1e-6);
  // A closed square of five points: four points, eight triangles, the last back to 0 and 1.
  m = ribbon_mesh(std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 0}});
  // The repeated end point closes the path instead of adding a pair: 4 × 2 = 8 vertices, where an
  // open path of five points would have 10.
  EXPECT_EQ(m.vertex_count(), 8u);
  EXPECT_EQ(m.triangle_count(), 8u);
  EXPECT_EQ(std::vector<std::uint32_t>(m.indices.end() - 6, m.indices.end()),
            (std::vector<std::uint32_t>{6, 7, 1, 6, 1, 0}));
  // Repeated points are merged; too few distinct points give nothing.
  EXPECT_EQ(ribbon_mesh(std::vector<Point3>{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}).vertex_count(), 4u);
  // Merging leaves a single point here, and a ribbon needs at least one segment.
  EXPECT_TRUE(ribbon_mesh(std::vector<Point3>{{1, 2, 3}, {1, 2, 3}}).is_empty());
  EXPECT_TRUE(ribbon_mesh(std::vector<Point3>{}).is_empty());
  // A segment whose length overflows cannot be scaled: nothing, never infinities.
  EXPECT_TRUE(ribbon_mesh(std::vector<Point3>{{0, 0, 0}, {INFINITY, 0, 0}}).is_empty());
}

}  // namespace
}  // namespace korvo::geometry
