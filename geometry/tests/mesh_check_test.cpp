/*
 * Checks how a triangle mesh is judged closed, how nearly closed ones are tolerated, and how thin
 * triangles and volume are measured. The ledger tests count how often each edge is used in either
 * direction, with vertices identified by index, by exact bits or by grid cell. Edges whose two
 * directions do not balance become open edges, and the hairline tests decide whether those leave
 * only a negligible gap. Small hand-built meshes break one property at a time, so the stricter and
 * looser checks can be seen to disagree.
 */
#include "korvo/geometry/mesh_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::mesh_check;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::reverse_all;
using korvo::geometry::test::tetrahedron;
using korvo::geometry::test::unit_cube;

// The defect count of a mesh without edges. It differs from 0 so that an empty mesh cannot pass
// for one without defects.
constexpr std::size_t kAllOnes = std::numeric_limits<std::size_t>::max();

TEST(EdgeLedger, ClosedTetrahedron) {
  const Mesh t = tetrahedron();
  const auto l = EdgeLedger::build(t, LedgerKey::quantum(1e-4), CollapsePolicy::Skip);
  // Four triangles have twelve sides, and each of the six edges takes two of them, one in each
  // direction.
  EXPECT_EQ(l.edges.size(), 6u);
  for (const auto& [e, c] : l.edges) {
    EXPECT_EQ(c.forward, 1u);
    EXPECT_EQ(c.backward, 1u);
  }
  EXPECT_TRUE(strictly_paired_at(t, 1000.0));
  EXPECT_TRUE(directed_closed_exact(t));
  EXPECT_EQ(undirected_defect_count(t), 0u);
  const auto v = ClosureVerdict::for_mesh(t);
  EXPECT_TRUE(v.has_edges);
  EXPECT_TRUE(v.open_edges.empty());
  EXPECT_TRUE(v.closed());
}

TEST(EdgeLedger, OneFaceReversed) {
  Mesh t = tetrahedron();
  // Swapping two corners reverses the first triangle. Its three edges now run twice the same way
  // and never back, hence a surplus of 2 each. The undirected count still sees two uses per edge
  // and finds no defect.
  std::swap(t.indices[1], t.indices[2]);
  const auto open = EdgeLedger::build(t, LedgerKey::bits(), CollapsePolicy::Stop).unbalanced();
  ASSERT_EQ(open.size(), 3u);
  for (const auto& e : open) EXPECT_EQ(e.surplus, 2);
  EXPECT_EQ(undirected_defect_count(t), 0u);
  EXPECT_FALSE(directed_closed_exact(t));
  EXPECT_FALSE(strictly_paired_at(t, 1.0));
}

TEST(EdgeLedger, KeysDecideWhichVerticesAreOne) {
  // A tetrahedron whose vertex 0 is written twice, once with x = -0.0.
  Mesh t = tetrahedron();
  t.positions.insert(t.positions.end(), {-0.0F, 0, 0});
  // Only one corner of one triangle moves to the copy; the other triangles keep naming vertex 0.
  // Whether the surface is closed now depends on the key treating the two as one point.
  t.indices[0] = 4;
  EXPECT_FALSE(directed_closed_exact(t));  // bits: two different points
  EXPECT_TRUE(ClosureVerdict::for_mesh(t).closed());  // quantised: one point
  // Two triangles back to back use each edge once in each direction, so they count as closed
  // although they enclose no volume.
  EXPECT_TRUE(directed_closed_exact(make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 1})));
  // Index keys look at connectivity only.
  EXPECT_FALSE(EdgeLedger::build(t, LedgerKey::index(), CollapsePolicy::Stop).unbalanced().empty());
}

TEST(EdgeLedger, CollapsePolicies) {
  // A sliver whose two corners fall into one 1e-4 cell.
  const Mesh sliver = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 0.00001F, 0}}, {0, 1, 2});
  EXPECT_TRUE(EdgeLedger::build(sliver, LedgerKey::quantum(1e-4), CollapsePolicy::Skip).edges.empty());
  // With corners 1 and 2 merged, the triangle runs 0 to 1, 1 to 1 and 1 to 0. Keep drops the side
  // of no length and records the other two as one edge used both ways.
  const auto kept = EdgeLedger::build(sliver, LedgerKey::quantum(1e-4), CollapsePolicy::Keep);
  ASSERT_EQ(kept.edges.size(), 1u);
  EXPECT_EQ((*kept.edges.begin()).second.forward, 1u);
  EXPECT_EQ((*kept.edges.begin()).second.backward, 1u);
  // Bits and Stop: building ends at the repeated vertex.
  const Mesh repeated = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 0, 1, 0, 2, 1});
  const auto stopped = EdgeLedger::build(repeated, LedgerKey::bits(), CollapsePolicy::Stop);
  EXPECT_TRUE(stopped.collapsed);
  EXPECT_EQ(stopped.edges.size(), 3u);
  // Without the degenerate middle triangle the other two would close the surface back to back, so
  // the refusal comes from the collapse alone.
  EXPECT_FALSE(directed_closed_exact(repeated));
}

TEST(EdgeLedger, TwoBodiesTouchingAlongAnEdge) {
  Mesh a = unit_cube();
  Mesh b = unit_cube(1.0F, {1, 1, 0});  // shares the edge x = 1, y = 1
  a.merge(b);
  // The shared edge is used twice in each direction. That balances, so the directed check passes,
  // but strict pairing allows just one use each way and the undirected count wants two uses in
  // total, not four.
  EXPECT_TRUE(directed_closed_exact(a));
  EXPECT_FALSE(strictly_paired_at(a, 1.0));
  EXPECT_EQ(undirected_defect_count(a), 1u);
}

TEST(EdgeLedger, EmptyAndTrailingAndOutOfRange) {
  Mesh empty;
  EXPECT_EQ(undirected_defect_count(empty), kAllOnes);
  EXPECT_FALSE(directed_closed_exact(empty));
  // No whole triangle, or only triangles naming missing vertices: nothing counted, nothing closed.
  for (const std::vector<std::uint32_t>& indices : {std::vector<std::uint32_t>{0}, {0, 1}, {0, 1, 7}, {5, 6, 7, 8, 9, 10}}) {
    Mesh partial = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {});
    partial.indices = indices;
    EXPECT_FALSE(directed_closed_exact(partial)) << indices.size();
  }
  EXPECT_FALSE(strictly_paired_at(empty, 1.0));
  EXPECT_FALSE(ClosureVerdict::for_mesh(empty).has_edges);
  Mesh t = tetrahedron();
  t.indices.push_back(0);  // the seventh-style trailing index is ignored
  EXPECT_TRUE(ClosureVerdict::for_mesh(t).closed());
  // The stray 0 pushed above becomes the first corner, so these two indices complete the triangle
  // (0, 1, 99).
  t.indices.insert(t.indices.end(), {1, 99});  // a triangle naming a missing vertex is skipped
  EXPECT_TRUE(ClosureVerdict::for_mesh(t).closed());
}

TEST(EdgeLedger, PhysicalGridFollowsUnits) {
  // Two vertices 0.05 apart merge on a 0.1 grid (millimetre model) but not on 1e-4.
  Mesh m = tetrahedron();
  for (float& c : m.positions) c *= 1000.0F;
  // The new vertex lies 0.04 from vertex 0: within one cell of a 0.1 grid, but 400 cells away on a
  // 1e-4 grid.
  m.positions.insert(m.positions.end(), {0.04F, 0, 0});
  m.indices[0] = 4;
  EXPECT_TRUE(ClosureVerdict::for_mesh_in_units(m, 0.001).closed());
  EXPECT_FALSE(ClosureVerdict::for_mesh(m).closed());
  // A unit scale that is zero, negative or not finite gives "not closed", even for this mesh,
  // which passes with 0.001.
  for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) EXPECT_FALSE(ClosureVerdict::for_mesh_in_units(m, bad).closed());
}

// Builds an open edge between two points given in whole grid steps, by default with one unmatched
// use in the direction from first to second.
OpenEdge oe(std::array<std::int64_t, 3> from, std::array<std::int64_t, 3> to, std::int64_t surplus = 1) {
  return {from, to, surplus};
}

TEST(Hairline, Cases) {
  // In the seam, the edge from 0 to 100 is answered by two edges coming back through 40, so
  // nothing is left open. A middle point 1 step off the line is tolerated and one 3 steps off is
  // not. A lone edge passes at length 2 and fails at length 5.
  struct Case {
    const char* name;
    std::vector<OpenEdge> edges;
    bool want;
  };
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"T-junction seam", {oe({0, 0, 0}, {100, 0, 0}), oe({100, 0, 0}, {40, 0, 0}), oe({40, 0, 0}, {0, 0, 0})}, true},
      {"seam with Q 3 units off", {oe({0, 0, 0}, {100, 0, 0}), oe({100, 0, 0}, {40, 3, 0}), oe({40, 3, 0}, {0, 0, 0})},
       false},
      {"thin hole 1 unit", {oe({0, 0, 0}, {100, 0, 0}), oe({100, 0, 0}, {50, 1, 0}), oe({50, 1, 0}, {0, 0, 0})}, true},
      {"thin hole 3 units", {oe({0, 0, 0}, {100, 0, 0}), oe({100, 0, 0}, {50, 3, 0}), oe({50, 3, 0}, {0, 0, 0})}, false},
      {"lone short edge 2 units", {oe({0, 0, 0}, {2, 0, 0})}, true},
      {"lone edge 2.5 units", {oe({0, 0, 0}, {5, 0, 0})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hairline_closed(c.edges), c.want) << c.name;

  std::vector<OpenEdge> many;
  for (int i = 0; i < 65; ++i) many.push_back(oe({0, 0, 10 * i}, {100, 0, 10 * i}));
  // Each edge has its exact reverse, so no gap remains; this case is about the number of open
  // edges, 130 in all.
  for (int i = 0; i < 65; ++i) many.push_back(oe({100, 0, 10 * i}, {0, 0, 10 * i}));
  EXPECT_FALSE(hairline_closed(many));
}

TEST(Hairline, ClosedEnoughToEmit) {
  EXPECT_FALSE(closed_enough_to_emit(Mesh{}));
  EXPECT_TRUE(closed_enough_to_emit(unit_cube()));
  // A box whose +y face is split at a mid-edge vertex that the top face does not have.
  Mesh cube = unit_cube();
  cube.positions.insert(cube.positions.end(), {0.5F, 1, 1});  // vertex 8 on edge 6-7
  // y = 1 face was (2,6,3), (3,6,7); rebuild it with the extra vertex 8 on edge 6-7.
  cube.indices[18] = 2;
  // The face becomes (2, 6, 8), (3, 2, 8) and (3, 8, 7). It now runs 6 to 8 to 7 while the top
  // face still runs 7 to 6, which leaves three open edges lying on one line: not closed, but a
  // hairline seam.
  cube.indices[19] = 6;
  cube.indices[20] = 8;
  cube.indices[21] = 3;
  cube.indices[22] = 2;
  cube.indices[23] = 8;
  cube.indices.insert(cube.indices.end(), {3, 8, 7});
  EXPECT_FALSE(ClosureVerdict::for_mesh(cube).closed());
  EXPECT_TRUE(closed_enough_to_emit(cube));
  Mesh holed = unit_cube();
  // 33 indices are eleven triangles, one short of the cube, and the hole is far too wide for a
  // hairline.
  holed.indices.resize(33);
  EXPECT_FALSE(closed_enough_to_emit(holed));
}

TEST(TriangleShape, RatiosAndSkips) {
  struct Case {
    const char* name;
    Mesh mesh;
    std::size_t count;
    double worst;
  };
  // The ratio is the longest side over the height on it: for the right isosceles triangle, 1.414
  // over 0.707 gives 2. A ratio of exactly 50 is not counted, only larger ones. Triangles with
  // coinciding or missing corners are skipped and leave the worst ratio at 0.
  const Case cases[] = {
      {"right isosceles", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}), 0, 2.0},
      {"base 100 height 1", make_mesh({{0, 0, 0}, {100, 0, 0}, {50, 1, 0}}, {0, 1, 2}), 1, 100.0},
      {"ratio exactly 50", make_mesh({{0, 0, 0}, {50, 0, 0}, {25, 1, 0}}, {0, 1, 2}), 0, 50.0},
      {"two identical corners", make_mesh({{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}, {0, 1, 2}), 0, 0.0},
      {"missing corner", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3}), 0, 0.0},
      {"empty", Mesh{}, 0, 0.0},
  };
  for (const auto& c : cases) {
    const auto [count, worst] = triangle_shape(c.mesh);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_NEAR(worst, c.worst, 1e-12) << c.name;
  }
}

TEST(SignedVolume, CubeAndOpenBox) {
  Mesh cube = unit_cube();
  EXPECT_EQ(signed_volume(cube), 1.0);
  // For a closed surface the reference point cancels out, inside or outside the cube. With two
  // triangles removed below it no longer does, so the two results differ.
  for (const Vec3d r : {Vec3d{0, 0, 0}, Vec3d{5, -3, 2}, Vec3d{0.5, 0.5, 0.5}}) {
    EXPECT_NEAR(signed_volume_about(cube, r), 1.0, 1e-12);
  }
  reverse_all(cube);
  EXPECT_EQ(signed_volume(cube), -1.0);
  Mesh open = unit_cube();
  open.indices.resize(30);
  EXPECT_NE(signed_volume_about(open, {0, 0, 0}), signed_volume_about(open, {5, 5, 5}));
  const double empty = signed_volume(Mesh{});
  EXPECT_EQ(empty, 0.0);
  // The sum over no triangles is -0.0. The equality above accepts either zero, so only the sign
  // bit shows it.
  EXPECT_TRUE(std::signbit(empty));
  Mesh bad = unit_cube();
  bad.indices.insert(bad.indices.end(), {0, 1, 99});  // skipped, not read
  EXPECT_EQ(signed_volume(bad), 1.0);
}

}  // namespace
