// Annotation fill areas: style admission, boundary reading within budgets, polygon validation and
// the flat mesh.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "router/annotation.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using router::annotation::admit_fill;
using router::annotation::evaluate;
using testing::ShapeStep;

// A closed polyline through the points, numbered from `first` (points first, polyline last).
std::string polyline(int first, const std::vector<std::array<double, 2>>& points) {
  // Coordinates are written with three decimals, so finer differences between points are lost.
  // With n points the polyline gets the number first + n: a square from 100 ends in #104, a
  // triangle in #103.
  std::string s;
  std::string refs;
  for (std::size_t i = 0; i < points.size(); ++i) {
    s += fmt::format("#{}=IFCCARTESIANPOINT(({:.3f},{:.3f},0.));\n", first + i, points[i][0], points[i][1]);
    refs += fmt::format("{}#{}", i ? "," : "", first + i);
  }
  // Closes the ring by naming the first point again, not by writing a second point with equal
  // coordinates.
  return s + fmt::format("#{}=IFCPOLYLINE(({},#{}));\n", first + points.size(), refs, first);
}

// Areas are 100 and 4, so the square with this hole covers 96. Both rings run counter-clockwise.
const std::vector<std::array<double, 2>> kSquare{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const std::vector<std::array<double, 2>> kHole{{4, 4}, {6, 4}, {6, 6}, {4, 6}};

// #100 the outer square (polyline #104), #200 the hole (polyline #204).
std::string square_with(const std::vector<std::array<double, 2>>& hole) {
  // The hole needs four points for its polyline to be #204, the number the callers refer to.
  return polyline(100, kSquare) + polyline(200, hole);
}

// Runs admission and then meshing, and returns the first message from either; an empty string
// means both succeeded.
std::string error_of(const std::string& data, std::uint32_t id = 1) {
  ShapeStep f(data);
  auto rings = admit_fill(f.entity(id), f.decoder);
  if (!rings) return rings.error().message();
  auto mesh = evaluate(**rings, 1.0);
  return mesh ? "" : mesh.error().message();
}

TEST(AnnotationFill, SquareWithHole) {
  ShapeStep f(square_with(kHole) + "#1=IFCANNOTATIONFILLAREA(#104,(#204));");
  auto rings = admit_fill(f.entity(1), f.decoder);
  ASSERT_TRUE(rings) << rings.error().message();
  auto mesh = evaluate(**rings, 0.001);
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(mesh->vertex_count(), 8u);
  // A polygon with n vertices and h holes splits into n + 2h - 2 triangles, here 8 + 2 - 2 = 8.
  EXPECT_EQ(mesh->triangle_count(), 8u);
  // Index 3 is x of the second vertex: 10 * 0.001 = 0.01.
  EXPECT_FLOAT_EQ(mesh->positions[3], 0.01f);  // scaled to metres
  // The fill is flat in the xy plane, so its normals lie along z; the check leaves open whether
  // they point up or down.
  for (std::size_t v = 0; v < 8; ++v) EXPECT_EQ(std::abs(mesh->normals[3 * v + 2]), 1.0f);
  EXPECT_EQ(error_of(polyline(100, {{0, 0}, {1, 0}, {0, 1}}) + "#1=IFCANNOTATIONFILLAREA(#103,$);"), "");
  // 2D points lie at z = 0.
  EXPECT_EQ(error_of("#10=IFCCARTESIANPOINT((0.,0.));\n#11=IFCCARTESIANPOINT((1.,0.));\n"
                     "#12=IFCCARTESIANPOINT((0.,1.));\n#13=IFCPOLYLINE((#10,#11,#12,#10));\n"
                     "#1=IFCANNOTATIONFILLAREA(#13,$);"),
            "");
}

// Each case is built to trip one check. The touching hole shares the corner (0, 0) with the outer
// ring, the outside hole crosses nothing, and the backtracking ring turns at (10, 0) and runs back
// over its own edge.
TEST(AnnotationFill, RefusedGeometry) {
  const std::string prefix = "Geometry processing error: ";
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {"#1=IFCANNOTATIONFILLAREA($,$);", "missing outer boundary"},
      {square_with(kHole) + "#1=IFCANNOTATIONFILLAREA(#104,#204);", "invalid inner boundaries"},
      {square_with(kHole) + "#1=IFCANNOTATIONFILLAREA(#100,$);", "only closed IfcPolyline boundaries are supported"},
      {"#10=IFCCARTESIANPOINT((0.,0.,0.));\n#11=IFCCARTESIANPOINT((1.,0.,0.));\n#12=IFCCARTESIANPOINT((0.,1.,0.));\n"
       "#13=IFCCARTESIANPOINT((0.,2.,0.));\n#14=IFCPOLYLINE((#10,#11,#12,#13));\n#1=IFCANNOTATIONFILLAREA(#14,$);",
       "boundary must be explicitly closed"},
      {square_with({{0, 0}, {6, 4}, {6, 6}, {4, 6}}) + "#1=IFCANNOTATIONFILLAREA(#104,(#204));",
       "intersecting or touching boundaries"},
      {square_with({{14, 4}, {16, 4}, {16, 6}, {14, 6}}) + "#1=IFCANNOTATIONFILLAREA(#104,(#204));",
       "hole lies outside outer boundary"},
      {polyline(100, {{0, 0}, {10, 0}, {5, 0}, {5, 5}}) + "#1=IFCANNOTATIONFILLAREA(#104,$);",
       "backtracking adjacent boundary edges"},
      {polyline(100, {{0, 0}, {10, 0}, {20, 0}}) + "#1=IFCANNOTATIONFILLAREA(#103,$);", "collinear boundary"},
      {"#10=IFCCARTESIANPOINT((0.,0.,0.));\n#11=IFCCARTESIANPOINT((1.,0.,0.));\n#12=IFCCARTESIANPOINT((0.,1.,0.));\n"
       "#13=IFCCARTESIANPOINT((1.,1.,1.));\n#14=IFCPOLYLINE((#10,#11,#13,#12,#10));\n#1=IFCANNOTATIONFILLAREA(#14,$);",
       "nonplanar boundaries"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.data), prefix + c.message) << c.data;

  // Ring and vertex budgets.
  std::string holes = "(#204";
  // Makes 64 references to one hole, 65 rings with the outer one. Identical rings also touch, so
  // the budget has to be checked before the geometry for this message to appear.
  for (int i = 1; i < 64; ++i) holes += ",#204";
  EXPECT_EQ(error_of(square_with(kHole) + "#1=IFCANNOTATIONFILLAREA(#104," + holes + "));"),
            prefix + "ring budget exceeded");
  std::string points = "#10=IFCCARTESIANPOINT((0.,0.,0.));\n";
  // Repeats one point n times. The ring counts as closed because its first and last references
  // match, and it needs no further entities in the data.
  const auto ring = [](int n) {
    std::string refs = "(#10";
    for (int i = 1; i < n; ++i) refs += ",#10";
    return refs + ")";
  };
  // The rings hold 1000 + 1049 = 2049 references between them. They have no area, so this message
  // also shows that counting comes before the shape checks.
  EXPECT_EQ(error_of(points + "#11=IFCPOLYLINE(" + ring(1000) + ");\n#12=IFCPOLYLINE(" + ring(1049) +
                     ");\n#1=IFCANNOTATIONFILLAREA(#11,(#12));"),
            prefix + "vertex budget or ring size invalid");
}

// Real files carry boundaries with points on a straight edge and repeated points; a hole whose
// points all lie on one line has no area and is left out. Each fill covers its area exactly, with no
// triangle of zero area.
TEST(AnnotationFill, CollinearAndRepeatedPoints) {
  // The expected area is 100 - 4 = 96 where the hole is real, and the full 100 where the hole
  // collapses to a line or a point and is left out.
  struct Case {
    const char* name;
    std::vector<std::array<double, 2>> outer;
    std::vector<std::array<double, 2>> hole;
    double area;
  } cases[] = {
      {"collinear in outer loop", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 5}}, kHole, 96},
      {"collinear in hole", kSquare, {{4, 4}, {5, 4}, {6, 4}, {6, 6}, {4, 6}}, 96},
      {"collinear all round the hole", kSquare, {{4, 4}, {5, 4}, {6, 4}, {6, 5}, {6, 6}, {5, 6}, {4, 6}, {4, 5}}, 96},
      {"hole's first point mid-edge", kSquare, {{5, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}, 96},
      {"repeated points", {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, {{4, 4}, {4, 4}, {6, 4}, {6, 6}, {4, 6}}, 96},
      {"repeated collinear point", kSquare, {{4, 4}, {5, 4}, {5, 4}, {6, 4}, {6, 6}, {4, 6}}, 96},
      {"hole on one line", kSquare, {{4, 5}, {5, 5}, {6, 5}}, 100},
      {"hole on one line, back and forth", kSquare, {{4, 5}, {6, 5}, {5, 5}, {6, 5}}, 100},
      {"hole of one repeated point", kSquare, {{4, 5}, {4, 5}, {4, 5}}, 100},
  };
  for (const Case& c : cases) {
    // The polyline numbers depend on how many points a case has, so they are computed. Outer rings
    // must stay below 100 points or their numbers would run into those of the hole.
    ShapeStep f(polyline(100, c.outer) + polyline(200, c.hole) +
                fmt::format("#1=IFCANNOTATIONFILLAREA(#{},(#{}));", 100 + c.outer.size(), 200 + c.hole.size()));
    auto rings = admit_fill(f.entity(1), f.decoder);
    ASSERT_TRUE(rings) << c.name << ": " << rings.error().message();
    auto mesh = evaluate(**rings, 1.0);
    if (!mesh) {
      // Records the failure and moves on, so one bad case does not keep the later ones from
      // running.
      ADD_FAILURE() << c.name << ": " << mesh.error().message();
      continue;
    }
    double area = 0.0;
    for (std::size_t t = 0; t + 3 <= mesh->indices.size(); t += 3) {
      // Returns the k-th corner of triangle t, dropping z because the fill is flat.
      const auto at = [&](std::size_t k) {
        const std::uint32_t i = mesh->indices[t + k];
        return std::array<double, 2>{mesh->positions[3 * i], mesh->positions[3 * i + 1]};
      };
      const auto a = at(0), b = at(1), d = at(2);
      // Twice the signed area of the triangle; it is zero exactly when the three corners lie on
      // one line.
      const double doubled = (b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0]);
      EXPECT_NE(doubled, 0.0) << c.name << ": triangle " << t / 3;
      area += std::abs(doubled) / 2.0;
    }
    // The areas are summed without sign, so a gap lowers the total and an overlap raises it. Small
    // whole coordinates are exact in float, which allows the tight comparison.
    EXPECT_DOUBLE_EQ(area, c.area) << c.name;
  }
}

TEST(AnnotationFill, Styles) {
  const std::string prefix = "Geometry processing error: ";
  const std::string geometry = polyline(100, {{0, 0}, {1, 0}, {0, 1}}) + "#1=IFCANNOTATIONFILLAREA(#103,$);\n";
  // The colour takes the given id and the fill style the next one, so styled items refer to #21 or
  // #23 and calls must be at least two ids apart.
  const auto style = [](int id, const std::string& rgb) {
    return fmt::format("#{}=IFCCOLOURRGB($,{});\n#{}=IFCFILLAREASTYLE($,(#{}),$);\n", id, rgb, id + 1, id);
  };
  // An empty message marks the accepted case, where the integer 1 is read as a colour component.
  // Two differing styles are refused whether they come from two styled items or from one
  // assignment. A bare colour is not a style, and an empty style list is refused too.
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {style(20, "1,0.5,0.") + "#30=IFCSTYLEDITEM(#1,(#21),$);", ""},
      {style(20, "1.5,0.5,0.") + "#30=IFCSTYLEDITEM(#1,(#21),$);", "invalid RGB fill component"},
      {style(20, "'a',0.5,0.") + "#30=IFCSTYLEDITEM(#1,(#21),$);", "invalid RGB fill component"},
      {style(20, "1.,0.,0.") + style(22, "0.,0.,1.") + "#30=IFCSTYLEDITEM(#1,(#21),$);\n#31=IFCSTYLEDITEM(#1,(#23),$);",
       "multiple fill styles are unsupported"},
      {style(20, "1.,0.,0.") + style(22, "0.,0.,1.") +
           "#29=IFCPRESENTATIONSTYLEASSIGNMENT((#21,#23));\n#30=IFCSTYLEDITEM(#1,(#29),$);",
       "multiple fill styles are unsupported"},
      {"#20=IFCCOLOURRGB($,1.,0.,0.);\n#30=IFCSTYLEDITEM(#1,(#20),$);", "unsupported annotation presentation style"},
      {"#30=IFCSTYLEDITEM(#1,(),$);", "presentation reference budget or cardinality invalid"},
  };
  for (const Case& c : cases) {
    // The prefix is added to real messages alone, since success is an empty string without it.
    EXPECT_EQ(error_of(geometry + c.data), c.message.empty() ? "" : prefix + c.message) << c.data;
  }
}

TEST(AnnotationFill, StorageRange) {
  ShapeStep f(polyline(100, kSquare) + "#1=IFCANNOTATIONFILLAREA(#104,$);");
  auto rings = admit_fill(f.entity(1), f.decoder);
  ASSERT_TRUE(rings);
  // Admission works on unscaled coordinates and succeeds. Scaling gives 10 * 1e38 = 1e39, which a
  // double holds but a float, limited to about 3.4e38, does not, so meshing returns an error
  // instead of storing infinity.
  auto mesh = evaluate(**rings, 1e38);
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error().message(), "Geometry processing error: coordinates exceed mesh storage range");
}

}  // namespace
}  // namespace korvo::geometry
