// Point and index lists, triangulated and polygonal face sets.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "processors/tessellated/point_lists.hpp"
#include "processors/tessellated/polygonal.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;
// Stands in the expected lists for an index that names no position: a written 0, a negative or
// REAL number, an entry past the PnIndex list, or a corner of a triple that is too short.
constexpr std::uint32_t S = tessellated::kIndexSentinel;

// The double initializer list lets cases mix integer and real literals without narrowing errors.
// The cast gives the nearest float, so the expected lists can be compared exactly with float
// vertex data.
std::vector<float> floats(std::initializer_list<double> v) {
  std::vector<float> out;
  for (const double d : v) out.push_back(static_cast<float>(d));
  return out;
}

// ---- Point lists ----

TEST(PointList, RawTextAndDecodedPaths) {
  // Expected values are one flat x, y, z run, with the offset subtracted: the point (1,0,0) less
  // (10,20,30) becomes -9, -20, -30. The axis follows from the place in that run, not from the
  // point an entry was written in, so the short points 1, 2, 3, 4 less (1,2,3) give 1-1, 2-2, 3-3
  // and 4-1.
  struct Case {
    const char* coords;
    std::optional<Vector3> offset;
    std::vector<float> expected;
  } cases[] = {
      {"((0.,0.,0.),(1.,0.,0.),(0.,1.,0.))", Vector3{10, 20, 30},
       floats({-10, -20, -30, -9, -20, -30, -10, -19, -30})},
      // A comment between two points: read by the comment-aware parser with the same values.
      {"((0.,0.,0.),/* c */(1.,0.,0.),(0.,1.,0.))", Vector3{10, 20, 30},
       floats({-10, -20, -30, -9, -20, -30, -10, -19, -30})},
      // A trailing comma makes the raw text decline; nothing non-finite, so the list is empty.
      {"((1.,2.,3.),)", Vector3{1, 1, 1}, {}},
      // Short points through the raw text with an offset: four values, each less its axis offset.
      {"((1.,2.),(3.,4.))", Vector3{1, 2, 3}, floats({0, 0, 0, 3})},
      {"((1.,2.,3.),(4,5,6))", std::nullopt, floats({1, 2, 3, 4, 5, 6})},
  };
  for (const auto& c : cases) {
    ShapeStep f(std::string("#1=IFCCARTESIANPOINTLIST3D(") + c.coords + ",$);");
    auto points = tessellated::read_point_list(f.decoder, 1, c.offset);
    ASSERT_TRUE(points.has_value()) << c.coords << ": " << points.error().message();
    // Exact comparison is sound here because every value is a small integer, which a float holds
    // without rounding.
    EXPECT_EQ(*points, c.expected) << c.coords;
  }
}

TEST(PointList, ValuesOutsideSinglePrecisionRefuseTheRecord) {
  // The largest finite float is about 3.4E38, so 1.E40 cannot be stored as a vertex coordinate.
  // Reading with and without an offset must end in the same error, so neither route may return an
  // infinite coordinate or a shortened list.
  for (const bool with_offset : {false, true}) {
    ShapeStep f("#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.E40,0.,0.),(0.,1.,0.)),$);");
    const std::optional<Vector3> offset = with_offset ? std::optional(Vector3{1, 1, 1}) : std::nullopt;
    auto points = tessellated::read_point_list(f.decoder, 1, offset);
    ASSERT_FALSE(points.has_value());
    EXPECT_EQ(points.error().message(),
              "Core parser error: Entity #1 holds a REAL outside the double range; refused by input admission");
    // The refusal is also recorded in the decoder under the record's id, so it can be asked for
    // after the failed read.
    EXPECT_TRUE(f.decoder.is_refused(1));
  }
}

TEST(IndexLists, ConversionRules) {
  // Record #2 holds a triple that is too short, a zero index and a nested list in PnIndex. Record
  // #3 holds a REAL index and a negative PnIndex entry. Together they separate faults that spoil
  // one entry from faults that spoil more.
  ShapeStep f(
      "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)),$);\n"
      "#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3),(4,5),(0,1,2)),(1,(2)));\n"
      "#3=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3.)),(3,1,-2));");
  core::DecodedEntity a = f.entity(2);
  core::DecodedEntity b = f.entity(3);
  // The decoded path (the raw reader answers the same for these texts).
  const auto decoded = [&](const core::DecodedEntity& e) {
    // The ids become 102 and 103, which no record in the text has, so the reader cannot go back to
    // the written bytes and must use the copied attributes.
    core::DecodedEntity copy(e.id + 100, e.ifc_type, *e.attributes);
    return tessellated::indices::read_triangle_coord_index(copy, f.decoder);
  };
  // Written indices count from 1 and results from 0, so (1,2,3) gives 0, 1, 2. The short triple
  // (4,5) fills three sentinels, which keeps later triangles at multiples of three, while the 0 in
  // (0,1,2) costs only its own corner.
  EXPECT_EQ(decoded(a).value(), (std::vector<std::uint32_t>{0, 1, 2, S, S, S, S, 0, 1}));
  EXPECT_EQ(decoded(b).value(), (std::vector<std::uint32_t>{0, 1, S}));
  // The same record under its own id must give the same list, since the outcome may not depend on
  // which reader served it.
  EXPECT_EQ(tessellated::indices::read_triangle_coord_index(a, f.decoder).value(),
            (std::vector<std::uint32_t>{0, 1, 2, S, S, S, S, 0, 1}));
  // The 4 is the zero-based place of PnIndex among the attributes. A nested list such as (2) voids
  // the whole PnIndex, whereas the bare -2 in the next check turns into a sentinel and leaves its
  // neighbours usable.
  EXPECT_FALSE(tessellated::indices::read_pn_index(a, 4).has_value());
  EXPECT_EQ(tessellated::indices::read_pn_index(b, 4).value(), (std::vector<std::uint32_t>{2, 0, S}));
}

TEST(IndexLists, ClosedFlag) {
  struct Case {
    const char* text;
    bool outward;
  } cases[] = {{".T.", true}, {".TRUE.", true}, {"IFCBOOLEAN(.T.)", true},
               {".F.", false}, {".U.", false}, {"$", false}};
  // Only a definite true counts as closed, whether short, spelled out or wrapped in a type name.
  // Unknown and unset both count as not closed, so such sets keep their written winding.
  for (const auto& c : cases) {
    ShapeStep f(std::string("#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)),$);\n#2=IFCTRIANGULATEDFACESET(#1,$,") + c.text +
                ",((1,1,1)),$);");
    EXPECT_EQ(tessellated::orients_outward(f.entity(2).get(2)), c.outward) << c.text;
  }
  // A null attribute pointer is accepted and reads as not closed.
  EXPECT_FALSE(tessellated::orients_outward(nullptr));
}

// ---- Triangulated face sets ----

constexpr const char* kTetraPoints = "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.),(0.,0.,1.)),$);\n";
// The first triangle (1,2,3) has the normal +Z, which points at the fourth corner (0,0,1) and so
// into the solid. Swapping the last two indices of each triple gives the outward list below.
constexpr const char* kInward = "((1,2,3),(1,4,2),(1,3,4),(2,4,3))";
constexpr const char* kOutward = "((1,3,2),(1,2,4),(1,4,3),(2,3,4))";

// Throws on failure instead of returning an empty mesh, so a meshing error ends the calling test
// with its message and cannot pass for a set without triangles.
Mesh face_set(const std::string& data, std::uint32_t id = 2) {
  ShapeStep f(data);
  auto mesh = mesh_representation_item(f.entity(id), f.decoder, TessellationQuality());
  if (!mesh) throw std::runtime_error(mesh.error().message());
  return *mesh;
}

TEST(TriangulatedFaceSet, ClosedSetsTurnOutward) {
  // The tetrahedron has a base of area 1/2 and height 1, hence the volume 1/6. The sign tells the
  // winding: positive when the triangles face outward, negative when they face inward.
  struct Case {
    const char* closed;
    const char* faces;
    double volume;
  } cases[] = {
      {".T.", kInward, 1.0 / 6.0},  // inward and closed: every triangle flipped
      {".T.", kOutward, 1.0 / 6.0},
      {".F.", kInward, -1.0 / 6.0},  // not closed: the written order stays
      {"$", kInward, -1.0 / 6.0},
  };
  for (const auto& c : cases) {
    Mesh m = face_set(std::string(kTetraPoints) + "#2=IFCTRIANGULATEDFACESET(#1,$," + c.closed + "," + c.faces + ",$);");
    EXPECT_EQ(m.triangle_count(), 4u);
    // Four triangles with three corners of their own make 12 vertices, although the set has only
    // four points. Sharing them would force one normal on faces that point different ways.
    EXPECT_EQ(m.vertex_count(), 12u);
    EXPECT_TRUE(testing::closed(m));
    EXPECT_NEAR(testing::signed_volume(m), c.volume, 1e-12) << c.closed << " " << c.faces;
  }
}

TEST(TriangulatedFaceSet, UnusableIndicesAndDegenerateTriangles) {
  // A triangle naming a missing point is left out.
  Mesh m = face_set(std::string(kTetraPoints) + "#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3),(1,2,9)),$);");
  ASSERT_EQ(m.vertex_count(), 3u);
  // Index 9 exceeds the four points, so the second triangle adds neither vertices nor indices and
  // the remaining ones stay dense from 0.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<float>(m.normals.begin(), m.normals.begin() + 3)), floats({0, 0, 1}));
  // Collinear corners get the normal (0, 0, 1).
  Mesh line = face_set(
      "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,1.,0.),(2.,2.,0.)),$);\n"
      "#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3)),$);");
  // Corners on one line have a zero cross product, which cannot be normalised, so each of the
  // three vertices takes the fixed normal instead of a NaN.
  EXPECT_EQ(line.normals, floats({0, 0, 1, 0, 0, 1, 0, 0, 1}));
  // Two points are never flipped, whatever the flag.
  Mesh two = face_set(
      "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.)),$);\n"
      "#2=IFCTRIANGULATEDFACESET(#1,$,.T.,((1,2,1)),$);");
  // The indices 1, 2, 1 all name existing points, so the triangle is kept with its three vertices
  // even though it has no area.
  EXPECT_EQ(two.vertex_count(), 3u);
}

TEST(TriangulatedFaceSet, PnIndexIndirection) {
  ShapeStep f(std::string(kTetraPoints) + "#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3),(4,1,2)),(3,2,1));");
  auto plan = processors::triangulated_plan::lower(f.entity(2), f.decoder, std::nullopt);
  ASSERT_TRUE(plan.has_value());
  auto oriented = std::move(*plan).oriented();
  // Each index goes through PnIndex (3,2,1): the corners 1, 2, 3 become points 3, 2, 1, or 2, 1, 0
  // from zero. In (4,1,2) the 4 lies past the three entries and becomes the sentinel.
  EXPECT_EQ(oriented.triangles, (std::vector<std::uint32_t>{2, 1, 0, S, 2, 1}));
  ASSERT_TRUE(oriented.unmapped.has_value());
  // The indices from before the PnIndex step are kept beside the mapped ones, still in triangle
  // order, so corners can be traced back to what was written.
  EXPECT_EQ(*oriented.unmapped, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 1}));
  Mesh m = face_set(std::string(kTetraPoints) + "#2=IFCTRIANGULATEDFACESET(#1,$,$,((1,2,3),(4,1,2)),(3,2,1));");
  // The triangle that holds a sentinel is dropped when the mesh is built, which leaves one of the
  // two.
  EXPECT_EQ(m.triangle_count(), 1u);
  EXPECT_EQ(m.positions[0], 0.0f);  // point 3 (0, 1, 0) first
  EXPECT_EQ(m.positions[1], 1.0f);
}

TEST(TriangulatedFaceSet, LoweringErrorsAndRebasedPlans) {
  struct Case {
    const char* data;
    const char* error;
  } cases[] = {
      {"#2=IFCTRIANGULATEDFACESET($,$,$,((1,2,3)),$);", "Expected entity reference for Coordinates"},
      {"#2=IFCTRIANGULATEDFACESET(#1,$,$,$,$);", "Expected face index list"},
  };
  for (const auto& c : cases) {
    ShapeStep f(std::string(kTetraPoints) + c.data);
    auto m = mesh_representation_item(f.entity(2), f.decoder, TessellationQuality());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), std::string("Geometry processing error: ") + c.error);
  }
  ShapeStep f(std::string(kTetraPoints) + "#2=IFCTRIANGULATEDFACESET(#1,$,$," + kOutward + ",$);");
  processors::TriangulatedFaceSetProcessor processor;
  auto lowered = processor.lower_owned(f.entity(2), f.decoder, TessellationQuality(), Vector3{1, 0, 0});
  // The outer result reports a failure and the inner one whether a plan was made at all, so both
  // must be checked before the double dereference below.
  ASSERT_TRUE(lowered.has_value() && lowered->has_value());
  auto m = program::execute::construct(**lowered);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->rtc_rebased);
  // The smallest x of the tetrahedron is 0, so the offset (1,0,0) moves it to -1, and the flag
  // checked above tells users of the mesh that its positions are shifted.
  EXPECT_EQ(m->bounds().first[0], -1.0f);
}

// ---- Polygonal face sets ----

std::string polygonal(const std::string& points, const std::string& faces_records, const std::string& face_refs,
                      const char* closed = "$", const char* pn = "") {
  // An empty pn leaves out the attribute together with its comma, giving a record of three
  // attributes. The face set is always #2, the id that both mesh helpers read by default or
  // directly.
  return "#1=IFCCARTESIANPOINTLIST3D(" + points + ",$);\n" + faces_records + "#2=IFCPOLYGONALFACESET(#1," + closed +
         ",(" + face_refs + ")" + (std::string(pn).empty() ? "" : std::string(",") + pn) + ");";
}

constexpr const char* kSquare = "((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.))";

// Returns the whole report, because a refused face does not fail the item and would go unnoticed
// in the mesh alone.
ItemMeshReport face_set_report(const std::string& data) {
  ShapeStep f(data);
  return mesh_item_with_report(f.entity(2), f.decoder, TessellationQuality());
}

TEST(PolygonalFaceSet, FacesOfDifferentShapes) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t triangles;
    // Lists one type per refused face. In the huge-entry case 3 * 1431655766 + 2 is 4294967300,
    // which wraps to 4 in 32 bits and would look like a valid offset into the square's 12
    // coordinates.
    std::vector<core::IfcType> refused;
  } cases[] = {
      {"square", polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2,3,4));\n", "#10"), 2, {}},
      {"pentagon",
       polygonal("((0.,0.,0.),(2.,0.,0.),(3.,1.,0.),(1.,2.,0.),(-1.,1.,0.))",
                 "#10=IFCINDEXEDPOLYGONALFACE((1,2,3,4,5));\n", "#10"),
       3, {}},
      {"two entries", polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2));\n", "#10"), 0, {}},
      {"zero entry",
       polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2,0));\n#11=IFCINDEXEDPOLYGONALFACE((1,3,4));\n", "#10,#11"),
       1, {core::IfcType::IfcIndexedPolygonalFace}},
      {"beyond the points", polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2,9));\n", "#10"), 0,
       {core::IfcType::IfcIndexedPolygonalFace}},
      {"dangling face", polygonal(kSquare, "#11=IFCINDEXEDPOLYGONALFACE((1,3,4));\n", "#99,#11"), 1,
       {core::IfcType::IfcIndexedPolygonalFace}},
      // The 32-bit overflow of 3(v - 1) + 2 must not let a huge entry through.
      {"huge entry", polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2,1431655767));\n", "#10"), 0,
       {core::IfcType::IfcIndexedPolygonalFace}},
  };
  for (const auto& c : cases) {
    auto report = face_set_report(c.data);
    ASSERT_TRUE(report.mesh.has_value()) << c.name;
    // A ring of n corners gives n - 2 triangles: 2 for the square and 3 for the pentagon. A face
    // of two entries gives none without being refused, and faces beside a refused one are still
    // meshed.
    EXPECT_EQ(report.mesh->triangle_count(), c.triangles) << c.name;
    EXPECT_EQ(report.refused_faces, c.refused) << c.name;
  }
}

TEST(PolygonalFaceSet, LoweringErrors) {
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {polygonal(kSquare, "", "$"), "Expected entity reference for face"},
      {"#1=IFCCARTESIANPOINTLIST3D(" + std::string(kSquare) + ",$);\n#2=IFCPOLYGONALFACESET(#1,$,$);",
       "Expected faces list"},
      {polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE($);\n", "#10"), "Expected coord index list"},
  };
  // These faults lie in the structure of the set or of a face record, and they fail the whole
  // item, unlike the bad indices and dangling faces above, which cost one face each.
  for (const auto& c : cases) {
    ShapeStep f(c.data);
    auto m = mesh_representation_item(f.entity(2), f.decoder, TessellationQuality());
    ASSERT_FALSE(m.has_value()) << c.data;
    EXPECT_EQ(m.error().message(), std::string("Geometry processing error: ") + c.error);
  }
  // An empty point list gives an empty mesh even with malformed faces.
  Mesh empty = face_set("#1=IFCCARTESIANPOINTLIST3D((),$);\n#2=IFCPOLYGONALFACESET(#1,$,$);");
  EXPECT_TRUE(empty.positions.empty());
}

TEST(PolygonalFaceSet, FaceWithVoids) {
  auto report = face_set_report(polygonal(
      "((0.,0.,0.),(4.,0.,0.),(4.,4.,0.),(0.,4.,0.),(1.,1.,0.),(3.,1.,0.),(3.,3.,0.),(1.,3.,0.))",
      "#10=IFCINDEXEDPOLYGONALFACEWITHVOIDS((1,2,3,4),((5,6,7,8),(5,6)));\n", "#10"));
  ASSERT_TRUE(report.mesh.has_value());
  const Mesh& m = *report.mesh;
  // Eight ring points with one hole need 8 + 2 - 2 = 8 triangles. The second void has only two
  // entries, so it adds no points and is passed over without a refusal.
  EXPECT_EQ(m.triangle_count(), 8u);
  double area = 0.0;
  for (std::size_t t = 0; t < m.triangle_count(); ++t) {
    const auto a = testing::position(m, m.indices[3 * t]);
    const auto b = testing::position(m, m.indices[3 * t + 1]);
    const auto c = testing::position(m, m.indices[3 * t + 2]);
    // Sums signed areas in the XY plane, where all the points lie. A triangle wound backwards
    // would lower the total, so reaching 16 - 4 = 12 also confirms a uniform winding.
    area += 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
  }
  EXPECT_NEAR(area, 12.0, 1e-9);  // the hole stays open
  EXPECT_TRUE(report.refused_faces.empty());
}

TEST(PolygonalFaceSet, EachFaceTurnsLikeItsOuterLoop) {
  // Two squares, one written counter-clockwise and one clockwise, in an open set.
  Mesh m = face_set(polygonal("((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.),(2.,0.,0.),(3.,0.,0.),(3.,1.,0.),(2.,1.,0.))",
                              "#10=IFCINDEXEDPOLYGONALFACE((1,2,3,4));\n#11=IFCINDEXEDPOLYGONALFACE((8,7,6,5));\n",
                              "#10,#11"));
  ASSERT_EQ(m.triangle_count(), 4u);
  // Each triangle owns three vertices of three normal values, so 9 * t + 2 is the z of its first
  // normal. Triangles follow the order of the faces: 0 and 1 come from #10, 2 and 3 from #11.
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(m.normals[9 * t + 2], t < 2 ? 1.0f : -1.0f) << t;
}

TEST(PolygonalFaceSet, PnIndexAndStraightCorners) {
  // PnIndex (4,3,2,1): the face (1,2,3) uses points 4, 3, 2.
  Mesh m = face_set(polygonal(kSquare, "#10=IFCINDEXEDPOLYGONALFACE((1,2,3));\n", "#10", "$", "(4,3,2,1)"));
  ASSERT_EQ(m.triangle_count(), 1u);
  EXPECT_EQ(testing::position(m, m.indices[0]), (std::array<float, 3>{0, 1, 0}));
  // A corner on a straight edge of a five-corner ring is dropped: the rest is one quad.
  Mesh quad = face_set(polygonal("((0.,0.,0.),(1.,0.,0.),(2.,0.,0.),(2.,1.,0.),(0.,1.,0.))",
                                 "#10=IFCINDEXEDPOLYGONALFACE((1,2,3,4,5));\n", "#10"));
  // Point 2 lies midway between points 1 and 3. Keeping it would give five corners and three
  // triangles, so a count of 2 shows that it was dropped.
  EXPECT_EQ(quad.triangle_count(), 2u);
}

TEST(PolygonalFaceSet, ClosedCubeTurnsOutward) {
  // A unit cube written with every face turned inward.
  const std::string cube = polygonal(
      "((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.),(0.,0.,1.),(1.,0.,1.),(1.,1.,1.),(0.,1.,1.))",
      "#10=IFCINDEXEDPOLYGONALFACE((1,2,3,4));\n#11=IFCINDEXEDPOLYGONALFACE((5,8,7,6));\n"
      "#12=IFCINDEXEDPOLYGONALFACE((1,5,6,2));\n#13=IFCINDEXEDPOLYGONALFACE((2,6,7,3));\n"
      "#14=IFCINDEXEDPOLYGONALFACE((3,7,8,4));\n#15=IFCINDEXEDPOLYGONALFACE((4,8,5,1));\n",
      "#10,#11,#12,#13,#14,#15", ".T.");
  Mesh m = face_set(cube);
  EXPECT_EQ(m.triangle_count(), 12u);
  EXPECT_TRUE(testing::closed(m));
  // Closedness alone would not reveal the direction of the faces. Left as written, the cube would
  // measure -1.
  EXPECT_NEAR(testing::signed_volume(m), 1.0, 1e-12);
}

}  // namespace
}  // namespace korvo::geometry
