#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/item_mesh.hpp"
#include "processors/swept/disk.hpp"
#include "program/constructor.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"
#include "swept_disk_range.hpp"

namespace korvo::geometry {
namespace {

using testing::ShapeStep;

// #1..#4 points along x, #5 a straight directrix of length 10, #6 an L of two legs.
constexpr const char* kBase = R"(
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCCARTESIANPOINT((10.,0.,0.));
#3=IFCCARTESIANPOINT((10.,10.,0.));
#4=IFCCARTESIANPOINT((5.,0.,0.));
#5=IFCPOLYLINE((#1,#2));
#6=IFCPOLYLINE((#1,#2,#3));
#7=IFCCARTESIANPOINT((20.,0.,0.));
#8=IFCPOLYLINE((#1,#2,#7));
)";

Result<Mesh> mesh_of(const std::string& records, std::uint8_t level = 2, std::uint32_t id = 10) {
  ShapeStep f(std::string(kBase) + records);
  return mesh_representation_item(f.entity(id), f.decoder, TessellationQuality(level));
}

// The inscribed regular n-gon's area.
double polygon_area(double r, int n) { return 0.5 * n * r * r * std::sin(2.0 * std::numbers::pi / n); }

TEST(SweptDisk, Errors) {
  struct Case {
    const char* records;
    const char* message;
  } cases[] = {
      {"#10=IFCSWEPTDISKSOLID();", "Geometry processing error: SweptDiskSolid missing Directrix"},
      {"#10=IFCSWEPTDISKSOLID(#5,$,$,$,$);", "Geometry processing error: SweptDiskSolid missing Radius"},
      {"#10=IFCSWEPTDISKSOLID(#5,'x',$,$,$);", "Geometry processing error: SweptDiskSolid missing Radius"},
      // An out-of-range REAL reads as infinity: no tube to give.
      {"#10=IFCSWEPTDISKSOLID(#5,1.E999,$,$,$);", "Geometry processing error: SweptDiskSolid missing Radius"},
      {"#10=IFCSWEPTDISKSOLID(#5,-1.E999,$,$,$);", "Geometry processing error: SweptDiskSolid missing Radius"},
      {"#10=IFCSWEPTDISKSOLID($,1.,$,$,$);", "Geometry processing error: Failed to resolve Directrix"},
      // A radius that is finite in double but puts vertices beyond single precision.
      {"#10=IFCSWEPTDISKSOLID(#5,1.E300,$,$,$);",
       "Geometry processing error: swept solid vertex is non-finite or beyond f32 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    auto m = mesh_of(c.records);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(SweptDisk, TubesAndTheirCounts) {
  struct Case {
    const char* name;
    const char* records;
    std::uint8_t level;
    std::size_t vertices, triangles;
    double volume;  // NaN: only positive
  } cases[] = {
      // A level-2 tube of n points: 24n + 2 vertices, 48(n - 1) + 48 triangles.
      {"straight", "#10=IFCSWEPTDISKSOLID(#5,0.5,$,$,$);", 2, 24 * 2 + 2, 48 + 48, polygon_area(0.5, 24) * 10},
      {"bent", "#10=IFCSWEPTDISKSOLID(#6,0.5,$,$,$);", 2, 24 * 3 + 2, 48 * 2 + 48, NAN},
      {"hollow", "#10=IFCSWEPTDISKSOLID(#5,0.5,0.25,$,$);", 2, 24 * 4, 4 * 48,
       (polygon_area(0.5, 24) - polygon_area(0.25, 24)) * 10},
      // Unusable inner radii give a solid tube.
      {"inner equal", "#10=IFCSWEPTDISKSOLID(#5,0.5,0.5,$,$);", 2, 50, 96, polygon_area(0.5, 24) * 10},
      {"inner zero", "#10=IFCSWEPTDISKSOLID(#5,0.5,0.,$,$);", 2, 50, 96, polygon_area(0.5, 24) * 10},
      {"inner negative", "#10=IFCSWEPTDISKSOLID(#5,0.5,-0.1,$,$);", 2, 50, 96, polygon_area(0.5, 24) * 10},
      // Thin bars get fewer segments at the coarse levels (lengths in metres here).
      {"thin level 0", "#10=IFCSWEPTDISKSOLID(#5,0.015,$,$,$);", 0, 4 * 2 + 2, 8 + 8, polygon_area(0.015, 4) * 10},
      {"level 0", "#10=IFCSWEPTDISKSOLID(#5,0.05,$,$,$);", 0, 6 * 2 + 2, 12 + 12, polygon_area(0.05, 6) * 10},
      {"level 4", "#10=IFCSWEPTDISKSOLID(#5,0.5,$,$,$);", 4, 96 * 2 + 2, 192 + 192, polygon_area(0.5, 96) * 10},
      // Trimmed by vertex parameters: the first half of the first leg.
      {"trimmed", "#10=IFCSWEPTDISKSOLID(#6,0.5,$,0.,0.5);", 2, 50, 96, polygon_area(0.5, 24) * 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mesh_of(c.records, c.level);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->vertex_count(), c.vertices);
    EXPECT_EQ(m->triangle_count(), c.triangles);
    EXPECT_TRUE(m->has_normals());
    EXPECT_TRUE(testing::closed(*m));
    const double v = testing::signed_volume(*m);
    if (std::isnan(c.volume)) {
      EXPECT_GT(v, 0.0);
    } else {
      EXPECT_NEAR(v, c.volume, 1e-4 * c.volume);
    }
  }
}

TEST(SweptDisk, DegenerateDirectrices) {
  // Every point within 1e-9 of the first: nothing to sweep, no error.
  auto m = mesh_of("#11=IFCCARTESIANPOINT((0.,0.,1.E-10));\n#12=IFCPOLYLINE((#1,#11,#1));\n"
                   "#10=IFCSWEPTDISKSOLID(#12,0.5,$,$,$);");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->is_empty());
  // A hairpin that runs back to its start keeps finite frames at the turn.
  m = mesh_of("#12=IFCPOLYLINE((#1,#2,#1));\n#10=IFCSWEPTDISKSOLID(#12,0.5,$,$,$);");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  for (float v : m->positions) ASSERT_TRUE(std::isfinite(v));
  for (float v : m->normals) ASSERT_TRUE(std::isfinite(v));
}

TEST(SweptDisk, RotationMinimisingFrames) {
  // The first frame's reference axis: y for a directrix along x, x otherwise.
  for (const auto& [end, normal] : {std::pair{Point3{1, 0, 0}, Vector3{0, 0, 1}},
                                    std::pair{Point3{0, 1, 0}, Vector3{0, 0, -1}},
                                    std::pair{Point3{0, 0, 1}, Vector3{0, 1, 0}}}) {
    const std::vector<Point3> pts{{0, 0, 0}, end};
    const auto frames = processors::swept::build_tube_rmf(pts);
    EXPECT_EQ(frames.normals[0], normal);
    EXPECT_EQ(frames.normals[1], normal);
    EXPECT_NEAR(frames.binormals[0].dot(frames.tangents[0].cross(frames.normals[0])), 1.0, 1e-12);
  }
  // Around a right-angle bend the normal stays at right angles to the tangent, without twist about
  // the bend's axis.
  const std::vector<Point3> bend{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {10, 20, 0}};
  const auto frames = processors::swept::build_tube_rmf(bend);
  for (std::size_t i = 0; i < bend.size(); ++i) {
    EXPECT_NEAR(frames.normals[i].dot(frames.tangents[i]), 0.0, 1e-12);
    EXPECT_NEAR(frames.normals[i].norm(), 1.0, 1e-12);
    EXPECT_NEAR(frames.normals[i].z, 1.0, 1e-12);
  }
}

// Polyline directrices trimmed by 0 and 1 are swept whole in files of one CAD application.
TEST(SweptDisk, WholeDirectrixForOneApplication) {
  struct Case {
    const char* full_name;
    const char* identifier;
    const char* end;
    double length;
  } cases[] = {
      {"Other", "ALLPLAN", "1.", 20.0},
      {"Allplan", "x", "1.", 20.0},
      {"Allplan 2024", "Allplan 2024", "1.", 10.0},
      {"Allplan", "Allplan", "1.5", 15.0},
      {"Other", "Other", "1.", 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.full_name, c.identifier, c.end));
    const std::string records = fmt::format(R"(
#20=IFCPROJECT('p',#21,'P',$,$,$,$,$,$);
#21=IFCOWNERHISTORY(#22,#23,$,.ADDED.,$,$,$,0);
#22=IFCPERSONANDORGANIZATION($,$,$);
#23=IFCAPPLICATION($,'1','{}','{}');
#10=IFCSWEPTDISKSOLID(#8,0.5,$,0.,{});)",
                                            c.full_name, c.identifier, c.end);
    auto m = mesh_of(records);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    const auto box = testing::bounds(*m);
    EXPECT_NEAR(box.max[0] - box.min[0], c.length, 1e-5);
  }
  // Other directrix types always pass their parameters on.
  ShapeStep f(std::string(kBase) + "#20=IFCPROJECT('p',#21,'P',$,$,$,$,$,$);\n#21=IFCOWNERHISTORY(#22,#23,$,.ADDED.,$,$,$,0);\n"
                                   "#22=IFCPERSONANDORGANIZATION($,$,$);\n#23=IFCAPPLICATION($,'1','Allplan','Allplan');");
  const auto range = swept_disk_range::effective_range(core::IfcType::IfcTrimmedCurve, 0.0, 1.0, f.decoder);
  EXPECT_EQ(range.first, 0.0);
  EXPECT_EQ(range.second, 1.0);
  const auto whole = swept_disk_range::effective_range(core::IfcType::IfcPolyline, 0.0, 1.0, f.decoder);
  EXPECT_FALSE(whole.first || whole.second);
}

// One short composite curve naming the same polyline a thousand times would ask for millions of
// ring vertices; it is refused before anything is reserved.
TEST(SweptDisk, RingVertexCeiling) {
  std::string list;
  for (int i = 0; i < 1000; ++i) list += i ? ",#13" : "#13";
  std::string points;
  std::string ids;
  for (int i = 0; i < 50; ++i) {
    points += fmt::format("#{}=IFCCARTESIANPOINT(({}.,0.,0.));\n", 100 + i, i);
    ids += fmt::format("{}#{}", i ? "," : "", 100 + i);
  }
  const std::string records = points + fmt::format("#12=IFCPOLYLINE(({}));\n", ids) +
                              "#13=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#12);\n" +
                              fmt::format("#14=IFCCOMPOSITECURVE(({}),.F.);\n", list) +
                              "#10=IFCSWEPTDISKSOLID(#14,0.5,$,$,$);";
  auto m = mesh_of(records, 4);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message().rfind("Geometry processing error: Sweep would place ", 0), 0u) << m.error().message();
  EXPECT_NE(m.error().message().find(", over 4194304, at #10"), std::string::npos) << m.error().message();
}

TEST(SweptDisk, OwnedPlans) {
  ShapeStep f(std::string(kBase) + "#10=IFCSWEPTDISKSOLID(#5,0.5,$,$,$);\n#11=IFCSWEPTDISKSOLID(#99,$,$,$,$);\n"
                                   "#12=IFCPOLYLINE((#1,#1));\n#13=IFCSWEPTDISKSOLID(#12,0.5,$,$,$);");
  processors::SweptDiskSolidProcessor p{core::IfcSchema{}};
  auto owned = p.lower_owned(f.entity(10), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(owned.has_value() && owned->has_value());
  auto m = program::execute::construct(**owned);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vertex_count(), 50u);
  auto empty = p.lower_owned(f.entity(13), f.decoder, TessellationQuality(), std::nullopt);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE(std::holds_alternative<processors::SweptDiskPlan>((*empty)->plan));
  EXPECT_TRUE(program::execute::construct(**empty)->is_empty());
  auto declined = p.lower_owned(f.entity(11), f.decoder, TessellationQuality(), Vector3{});
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
}

}  // namespace
}  // namespace korvo::geometry
