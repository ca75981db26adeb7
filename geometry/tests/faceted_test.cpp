// Faceted B-reps: lowering of the outer shell, face triangulation and the merged mesh.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/advanced_face/bounds.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "processors/faceted/faceted.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using processors::FaceData;
using processors::FacetedBrepProcessor;
using testing::ShapeStep;

// A unit cube: points #1-#8, one outward face per side (#21-#26), shell #30, B-rep #31 and a
// B-rep with voids #32 whose void is the same shell.
std::string cube(const std::string& extra = "", const std::string& faces = "#21,#22,#23,#24,#25,#26") {
  std::string s =
      "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,1.,0.));\n"
      "#4=IFCCARTESIANPOINT((0.,1.,0.));\n#5=IFCCARTESIANPOINT((0.,0.,1.));\n#6=IFCCARTESIANPOINT((1.,0.,1.));\n"
      "#7=IFCCARTESIANPOINT((1.,1.,1.));\n#8=IFCCARTESIANPOINT((0.,1.,1.));\n";
  // Each loop runs counter-clockwise seen from outside the cube. The first, #1, #4, #3, #2, goes
  // (0,0,0), (0,1,0), (1,1,0), (1,0,0), so its normal points to -z, away from the solid. The
  // signed volume of +1 below depends on this order; a single flipped loop would spoil it.
  const char* loops[6] = {"#1,#4,#3,#2", "#5,#6,#7,#8", "#1,#2,#6,#5", "#2,#3,#7,#6", "#3,#4,#8,#7", "#4,#1,#5,#8"};
  for (int i = 0; i < 6; ++i) {
    // The ids derive from i so that they never meet: for i = 0 the loop is #11, the bound #41 and
    // the face #21; for i = 5 they are #16, #46 and #26. Points end at #8 and the shell starts at
    // #30.
    s += fmt::format("#{}=IFCPOLYLOOP(({}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n#{}=IFCFACE((#{}));\n", 11 + i, loops[i],
                     41 + i, 11 + i, 21 + i, 41 + i);
  }
  s += "#30=IFCCLOSEDSHELL((" + faces + "));\n#31=IFCFACETEDBREP(#30);\n#32=IFCFACETEDBREPWITHVOIDS(#30,(#30));\n";
  return s + extra;
}

// The records and their decoder live only for this call; the report is returned by value. A
// failure is held in its mesh member, so callers check has_value() before reading the mesh.
ItemMeshReport mesh_of(const std::string& data, std::uint32_t id) {
  ShapeStep f(data);
  return mesh_item_with_report(f.entity(id), f.decoder, TessellationQuality());
}

TEST(FacetedBrep, UnitCubeAndItsVoidsVariant) {
  // Both records must give the same 12 triangles, two for each of the six quads. #32 lists the
  // shell again as its void, so a void that was meshed too would show up as extra triangles.
  for (const std::uint32_t id : {31u, 32u}) {
    auto report = mesh_of(cube(), id);
    ASSERT_TRUE(report.mesh.has_value()) << report.mesh.error().message();
    EXPECT_EQ(report.mesh->triangle_count(), 12u);
    EXPECT_TRUE(report.mesh->normals.empty());
    EXPECT_FALSE(report.mesh->rtc_rebased);
    EXPECT_TRUE(testing::closed(*report.mesh));
    // The sign matters as much as the size: a cube with all its faces wound inwards would give -1.
    EXPECT_NEAR(testing::signed_volume(*report.mesh), 1.0, 1e-12);
    EXPECT_TRUE(report.refused_faces.empty());
  }
}

TEST(FacetedBrep, LoweringErrors) {
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {"#1=IFCCLOSEDSHELL(());\n#2=IFCFACETEDBREP(#1);", "Geometry processing error: Failed to get faces from ClosedShell"},
      {"#2=IFCFACETEDBREP($);", "Geometry processing error: Expected entity ref for Outer shell"},
      // A loop point with a coordinate beyond the double range fails the whole item.
      {"#1=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,0.,0.));\n#4=IFCCARTESIANPOINT((1.E400,1.,0.));\n"
       "#5=IFCPOLYLOOP((#1,#3,#4));\n#6=IFCFACEOUTERBOUND(#5,.T.);\n#7=IFCFACE((#6));\n#8=IFCCLOSEDSHELL((#7));\n"
       "#2=IFCFACETEDBREP(#8);",
       "Core parser error: Entity #4 holds a REAL outside the double range; refused by input admission"},
  };
  // The B-rep is #2 in each case, so one id serves them all. Messages are compared whole, prefix
  // included, which pins the kind of error as well as its text.
  for (const auto& c : cases) {
    auto report = mesh_of(c.data, 2);
    ASSERT_FALSE(report.mesh.has_value()) << c.data;
    EXPECT_EQ(report.mesh.error().message(), c.error);
  }
}

// The area of a flat mesh in the plane z = 0, by the orientation of its triangles.
double area_xy(const Mesh& m) {
  double area = 0.0;
  for (std::size_t t = 0; t < m.triangle_count(); ++t) {
    const auto a = testing::position(m, m.indices[3 * t]);
    const auto b = testing::position(m, m.indices[3 * t + 1]);
    const auto c = testing::position(m, m.indices[3 * t + 2]);
    // Half the z part of the cross product of two edges: positive for a counter-clockwise
    // triangle, negative for a clockwise one. For (0,0), (4,0), (4,4) it is 0.5 * (4 * 4 - 0 * 4)
    // = 8.
    area += 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
  }
  return area;
}

// One face of a 4x4 square (loop #11) with a 2x2 square (loop #12), bounds given.
std::string holed_face(const std::string& bounds_records, const std::string& bounds) {
  // Loop #11 is counter-clockwise and loop #12 clockwise. With #12 as a hole the area is 16 - 4 =
  // 12. Loop #13 has just two points and encloses nothing; point #9 exists for it alone.
  return "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCCARTESIANPOINT((4.,0.,0.));\n#3=IFCCARTESIANPOINT((4.,4.,0.));\n"
         "#4=IFCCARTESIANPOINT((0.,4.,0.));\n#5=IFCCARTESIANPOINT((1.,1.,0.));\n#6=IFCCARTESIANPOINT((1.,3.,0.));\n"
         "#7=IFCCARTESIANPOINT((3.,3.,0.));\n#8=IFCCARTESIANPOINT((3.,1.,0.));\n#9=IFCCARTESIANPOINT((9.,9.,0.));\n"
         "#11=IFCPOLYLOOP((#1,#2,#3,#4));\n#12=IFCPOLYLOOP((#5,#6,#7,#8));\n#13=IFCPOLYLOOP((#1,#9));\n" +
         bounds_records + "#20=IFCFACE((" + bounds + "));\n#30=IFCCLOSEDSHELL((#20));\n#31=IFCFACETEDBREP(#30);\n";
}

// A hole joined to its ring gives 4 + 4 + 2 - 2 = 8 triangles, a plain square 2. A two-point loop
// is dropped without refusing the face, even when nothing else is left, while a bound or loop that
// can't be found refuses the whole face, valid outer ring included.
TEST(FacetedBrep, BoundRules) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t triangles;
    double area;
    bool refused;
  } cases[] = {
      {"outer after a plain bound",
       holed_face("#14=IFCFACEBOUND(#12,.T.);\n#15=IFCFACEOUTERBOUND(#11,.T.);\n", "#14,#15"), 8, 12.0, false},
      {"two outer bounds: the second is the outer ring",
       holed_face("#14=IFCFACEOUTERBOUND(#12,.T.);\n#15=IFCFACEOUTERBOUND(#11,.T.);\n", "#14,#15"), 8, 12.0, false},
      {"a reversed bound", holed_face("#15=IFCFACEOUTERBOUND(#11,.F.);\n", "#15"), 2, -16.0, false},
      {"a two-point loop among the bounds",
       holed_face("#14=IFCFACEBOUND(#13,.T.);\n#15=IFCFACEOUTERBOUND(#11,.T.);\n", "#14,#15"), 2, 16.0, false},
      {"only a two-point loop", holed_face("#14=IFCFACEBOUND(#13,.T.);\n", "#14"), 0, 0.0, false},
      {"a bound naming a missing record",
       holed_face("#15=IFCFACEOUTERBOUND(#11,.T.);\n", "#15,#99"), 0, 0.0, true},
      {"a bound whose loop is missing",
       holed_face("#15=IFCFACEOUTERBOUND(#11,.T.);\n#16=IFCFACEBOUND(#98,.T.);\n", "#15,#16"), 0, 0.0, true},
  };
  for (const auto& c : cases) {
    auto report = mesh_of(c.data, 31);
    // A refused face does not fail the item: the mesh is still returned, here without triangles,
    // and the refusal is read from refused_faces.
    ASSERT_TRUE(report.mesh.has_value()) << c.name << ": " << report.mesh.error().message();
    EXPECT_EQ(report.mesh->triangle_count(), c.triangles) << c.name;
    EXPECT_NEAR(area_xy(*report.mesh), c.area, 1e-12) << c.name;
    EXPECT_EQ(report.refused_faces, c.refused ? std::vector<core::IfcType>{core::IfcType::IfcFace}
                                              : std::vector<core::IfcType>{})
        << c.name;
  }
}

// Points keep the order given, so the expected indices below count corners of this list from zero.
FaceData ring(std::initializer_list<std::array<double, 2>> xy) {
  FaceData face;
  for (const auto& p : xy) face.outer.push_back({p[0], p[1], 0.0});
  return face;
}

TEST(FacetedBrep, FaceTriangulationPaths) {
  struct Case {
    const char* name;
    FaceData face;
    std::vector<std::uint32_t> indices;  // empty: the general path (only the area is checked)
    // Zero switches the area check off, as for the collinear points and the nine-point ring.
    double area;
  } cases[] = {
      {"triangle", ring({{0, 0}, {1, 0}, {0, 1}}), {0, 1, 2}, 0.5},
      {"convex quad", ring({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), {0, 1, 2, 0, 2, 3}, 1.0},
      // Corners p1 and p3 turn opposite ways: the split runs from p1 to p3.
      {"dart", ring({{0, 0}, {2, 1}, {4, 0}, {2, 3}}), {1, 2, 3, 1, 3, 0}, 4.0},
      {"pentagon with collinear corners", ring({{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}),
       {0, 1, 2, 0, 2, 3, 0, 3, 4}, 4.0},
      {"six collinear points", ring({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}),
       {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5}, 0.0},
      {"concave hexagon", ring({{0, 0}, {4, 0}, {4, 4}, {2, 1}, {0, 4}, {0, 2}}), {}, 10.0},
      {"nine-point convex ring", ring({{3, 0}, {2.3, 1.9}, {0.5, 3}, {-1.5, 2.6}, {-2.8, 1}, {-2.8, -1}, {-1.5, -2.6},
                                       {0.5, -3}, {2.3, -1.9}}),
       {}, 0.0},
  };
  for (const auto& c : cases) {
    const auto result = FacetedBrepProcessor::triangulate_face(c.face, Vector3{});
    ASSERT_FALSE(result.refused) << c.name;
    if (!c.indices.empty()) {
      // The exact order is compared, including which corner starts each triangle, so another valid
      // split of the same face would fail here.
      EXPECT_EQ(result.indices, c.indices) << c.name;
    } else {
      // A ring of n corners without holes splits into n - 2 triangles: 12 indices for the hexagon,
      // 21 for the nine-point ring.
      EXPECT_EQ(result.indices.size(), 3 * (c.face.outer.size() - 2)) << c.name;
    }
    Mesh m;
    m.positions = result.positions;
    m.indices = result.indices;
    if (c.area != 0.0) {
      EXPECT_NEAR(area_xy(m), c.area, 1e-5) << c.name;
    }
  }
}

TEST(FacetedBrep, OffsetPlansAreRebased) {
  ShapeStep f(cube());
  FacetedBrepProcessor processor;
  auto lowered = processor.lower_owned(f.entity(31), f.decoder, TessellationQuality(), Vector3{100, 200, 300});
  // The result is wrapped twice, and both layers must be filled before the double dereference
  // below.
  ASSERT_TRUE(lowered.has_value() && lowered->has_value());
  auto m = program::execute::construct(**lowered);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->rtc_rebased);
  const auto [lo, hi] = m->bounds();
  // The offset is subtracted from each corner: 0 - 100 = -100 and 1 - 100 = -99 in x. These whole
  // numbers are exact in float, so plain equality holds.
  EXPECT_EQ(lo, (Vec3f{-100, -200, -300}));
  EXPECT_EQ(hi, (Vec3f{-99, -199, -299}));
}

// The plan's own evaluation must match a simple loop over the faces in both vertex order and index
// numbering, not merely in shape.
TEST(FacetedBrep, ManyFacesGiveTheSequentialMesh) {
  processors::FacetedBrepPlan plan;
  for (int i = 0; i < 80; ++i) {
    const double x = i;
    FaceData face = ring({{x, 0}, {x + 1, 0}, {x + 1, 1}, {x + 0.5, 2}, {x, 1}, {x, 0.5}, {x + 0.5, 0.6}});
    // Every third face gets a triangular hole inside its ring, so faces of 10 and 7 corners
    // alternate unevenly and a wrong vertex offset between faces can't cancel out.
    if (i % 3 == 0) face.holes.push_back({{x + 0.4, 0.7, 0}, {x + 0.4, 0.8, 0}, {x + 0.6, 0.8, 0}});
    plan.faces.push_back(std::move(face));
  }
  const Mesh parallel = plan.evaluate_mesh();
  Mesh sequential;
  for (const FaceData& face : plan.faces) {
    const auto r = FacetedBrepProcessor::triangulate_face(face, Vector3{});
    // The base is taken before this face's positions are appended; taken afterwards, its indices
    // would point past its own vertices. With 7 vertices already stored, index 2 becomes 9.
    const auto base = static_cast<std::uint32_t>(sequential.positions.size() / 3);
    sequential.positions.insert(sequential.positions.end(), r.positions.begin(), r.positions.end());
    for (const std::uint32_t i : r.indices) sequential.indices.push_back(i + base);
  }
  EXPECT_EQ(parallel.positions, sequential.positions);
  EXPECT_EQ(parallel.indices, sequential.indices);
}

}  // namespace
}  // namespace korvo::geometry

namespace korvo::geometry {
namespace {

TEST(FaceBounds, ResolvingABoundRefusesTheFaceOnFailure) {
  // Points #2 to #4 have no records, yet the first case must succeed: resolving a bound reaches
  // the loop without needing its points.
  ShapeStep f("#1=IFCPOLYLOOP((#2,#3,#4));\n#5=IFCFACEOUTERBOUND(#1,.T.);\n#6=IFCFACEBOUND($,.T.);\n"
              "#7=IFCFACEBOUND(3.,.T.);\n#8=IFCADVANCEDFACE((#5),$,.T.);");
  const core::DecodedEntity face = f.entity(8);
  // The bound is passed in by hand, so face #8 serves all the cases. Integer 5 fails although
  // reference 5 resolves: the kind of value decides, not the number.
  struct Case {
    core::AttributeValue bound;
    const char* error;  // null: resolved
  } cases[] = {
      {core::attr::EntityRef{5}, nullptr},
      {core::attr::Integer{5}, "face #8 has a bound that is not a reference (D14)"},
      {core::attr::EntityRef{6}, "Failed to resolve FaceBound loop"},
      {core::attr::EntityRef{7}, "Failed to resolve FaceBound loop"},
  };
  for (const auto& c : cases) {
    // Refusals are kept outside the returned result and outlast a call, so each case starts by
    // clearing them; otherwise an earlier refusal could be taken for its own.
    advanced_face::bounds::clear_face_refused();
    auto resolved = advanced_face::bounds::resolve_bound_loop(face, c.bound, f.decoder);
    if (c.error == nullptr) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
      EXPECT_EQ(resolved->loop.id, 1u);
      EXPECT_TRUE(advanced_face::bounds::face_refused().empty());
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().message(), std::string("Geometry processing error: ") + c.error);
      // The recorded type is that of the face passed in, not of the bound or loop that failed.
      EXPECT_EQ(advanced_face::bounds::take_face_refused(), std::vector{core::IfcType::IfcAdvancedFace});
    }
  }
}

}  // namespace
}  // namespace korvo::geometry
