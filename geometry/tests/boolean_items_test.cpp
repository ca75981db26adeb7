// Boolean and clipping items meshed end to end through the exact kernel: walls clipped by
// half-spaces and polygonal bounded half-spaces, nested clippings, unions and intersections, and a
// union with a B-rep that has a cavity. Every result is closed and outward at its hand-computed
// volume, exactly on the 2^-16 grid where every corner is dyadic.
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "kernel/wide_int.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "shape_checks.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using testing::box_shell;
using testing::ShapeStep;

// Frames and the 4 x 0.25 x 3 wall #10; #5 is the identity placement.
std::string wall() {
  return "#1=IFCCARTESIANPOINT((0.,0.,0.));\n#2=IFCDIRECTION((0.,0.,1.));\n#3=IFCDIRECTION((1.,0.,0.));\n"
         "#5=IFCAXIS2PLACEMENT3D(#1,#2,#3);\n#10=IFCBLOCK(#5,4.,0.25,3.);\n";
}

// A block #id of the given size with its corner at `at` (placement #id+1, point #id+2).
std::string block(std::uint32_t id, std::array<double, 3> at, std::array<double, 3> size) {
  return fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}));\n#{}=IFCAXIS2PLACEMENT3D(#{},#2,#3);\n#{}=IFCBLOCK(#{},{},{},{});\n",
                     id + 2, at[0], at[1], at[2], id + 1, id + 2, id, id + 1, size[0], size[1], size[2]);
}

// A plane #id through `point` with the normal `normal` (direction #id+1, point #id+2, placement
// #id+3); the half-space #id+4 with the agreement flag.
std::string half_space(std::uint32_t id, std::array<double, 3> point, std::array<double, 3> normal, bool agreement) {
  return fmt::format(
      "#{}=IFCDIRECTION(({},{},{}));\n#{}=IFCCARTESIANPOINT(({},{},{}));\n#{}=IFCAXIS2PLACEMENT3D(#{},#{},$);\n"
      "#{}=IFCPLANE(#{});\n#{}=IFCHALFSPACESOLID(#{},{});\n",
      id + 1, normal[0], normal[1], normal[2], id + 2, point[0], point[1], point[2], id + 3, id + 2, id + 1, id, id + 3,
      id + 4, id, agreement ? ".T." : ".F.");
}

// A polygonal bounded half-space #id+9 over the plane half-space `base` (a plane id as made by
// half_space), bounded by the polygon in the identity frame's XY plane.
std::string bounded(std::uint32_t id, std::uint32_t base, bool agreement, const std::vector<std::array<double, 2>>& polygon) {
  std::string s;
  std::string refs;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    s += fmt::format("#{}=IFCCARTESIANPOINT(({},{}));\n", id + i, polygon[i][0], polygon[i][1]);
    refs += fmt::format("#{},", id + i);
  }
  return s + fmt::format("#{}=IFCPOLYLINE(({}#{}));\n#{}=IFCPOLYGONALBOUNDEDHALFSPACE(#{},{},#5,#{});\n", id + 8, refs, id,
                         id + 9, base, agreement ? ".T." : ".F.", id + 8);
}

struct Case {
  const char* name;
  std::string lines;  // the item is #1000
  double volume;      // 0: nothing left
  bool dyadic;        // every corner on the grid: the volume is compared exactly
};

TEST(BooleanItems, ClosedAndOutwardAtTheirVolumes) {
  const std::vector<std::array<double, 2>> window{{1, -1}, {2, -1}, {2, 1}, {1, 1}};
  const std::vector<std::array<double, 2>> flush{{1, 0}, {2, 0}, {2, 0.25}, {1, 0.25}};
  const std::vector<std::array<double, 2>> corner{{4, 0.25}, {4, -0.25}, {3.5, -0.25}};
  const std::vector<std::array<double, 2>> all{{-1, -1}, {5, -1}, {5, 1}, {-1, 1}};
  const std::string above = half_space(100, {0, 0, 1.5}, {0, 0, 1}, false);  // z > 1.5 goes
  const Case cases[] = {
      {"half-space: the top third goes", wall() + half_space(100, {0, 0, 2}, {0, 0, 1}, false) +
           "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#104);", 2, true},
      {"half-space flush with the top face removes nothing",
       wall() + half_space(100, {0, 0, 3}, {0, 0, 1}, false) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#104);",
       3, true},
      {"nested clippings", wall() + half_space(100, {0, 0, 2}, {0, 0, 1}, false) +
           half_space(110, {3, 0, 0}, {1, 0, 0}, false) +
           "#999=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#104);\n#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#999,#114);",
       1.5, true},
      {"bounded: a window's head through the wall",
       wall() + above + bounded(200, 100, false, window) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#209);",
       3 - 0.375, true},
      {"bounded: flush with both faces",
       wall() + above + bounded(200, 100, false, flush) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#209);",
       3 - 0.375, true},
      {"bounded: through the wall's corner vertex",
       wall() + above + bounded(200, 100, false, corner) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#209);",
       3 - 0.046875, true},
      {"bounded: on a tilted base", wall() + half_space(100, {0, 0, 2}, {0, 1, 1}, false) +
           bounded(200, 100, false, window) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#209);",
       3 - 0.28125, false},
      {"bounded: removing everything", wall() + half_space(100, {0, 0, -1}, {0, 0, 1}, false) +
           bounded(200, 100, false, all) + "#1000=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#10,#209);",
       0, true},
      {"a block cut from the wall", wall() + block(300, {3, -1, 1}, {2, 2, 1}) +
           "#1000=IFCBOOLEANRESULT(.DIFFERENCE.,#10,#300);", 3 - 0.25, true},
      {"union with an overlapping block", wall() + block(300, {3, 0, 0}, {2, 0.25, 3}) +
           "#1000=IFCBOOLEANRESULT(.UNION.,#10,#300);", 3.75, true},
      {"two abutting blocks", block(300, {0, 0, 0}, {2, 1, 1.5}) + block(310, {2, 0, 0}, {2, 1, 1.5}) +
           wall() + "#1000=IFCBOOLEANRESULT(.UNION.,#300,#310);", 6, true},
      {"intersection", wall() + block(300, {1, -1, 1}, {4, 2, 1}) + "#1000=IFCBOOLEANRESULT(.INTERSECTION.,#10,#300);",
       0.75, true},
      {"a unit block united with a B-rep with a cavity",
       wall() + block(300, {1, 1, 1}, {1, 1, 1}) + box_shell(400, {0, 0, 0}, {2, 2, 2}) +
           box_shell(500, {0.5, 0.25, 0.25}, {1.5, 0.5, 0.5}) +
           "#600=IFCFACETEDBREPWITHVOIDS(#400,(#500));\n#1000=IFCBOOLEANRESULT(.UNION.,#300,#600);",
       7.9375, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShapeStep f(c.lines);
    auto mesh = mesh_representation_item(f.entity(1000), f.decoder, TessellationQuality());
    ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
    if (c.volume == 0) {
      EXPECT_EQ(mesh->triangle_count(), 0u);
      continue;
    }
    EXPECT_TRUE(testing::closed(*mesh));
    EXPECT_NEAR(testing::signed_volume(*mesh), c.volume, 1e-5);
    if (c.dyadic) {
      EXPECT_TRUE(exact_topology::strict_closed_mesh(*mesh));
      const auto grid = exact_topology::kernel_grid::analyze(*mesh, true);
      ASSERT_TRUE(grid.has_value()) << "defect " << int(grid.error());
      const auto six = kernel::Int256::mul(static_cast<__int128>(6.0 * c.volume * 0x1p32), __int128{1} << 16);
      EXPECT_EQ(kernel::to_decimal(grid->six_volume), kernel::to_decimal(six));
    }
  }
}

}  // namespace
}  // namespace korvo::geometry
