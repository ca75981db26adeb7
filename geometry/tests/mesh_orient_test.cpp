/*
 * Checks that orient_mesh_outward_verdict turns closed shells to face outward by swapping triangle
 * corners in place, and that its verdict matches what it did. Boxes are built outward or inward
 * and joined into one mesh, and the indices from before and after the call are compared to find
 * the triangles that changed winding. Since the call edits its argument, that comparison needs a
 * copy taken first. The cases run from single and nested shells to open, one-sided and malformed
 * input, and end with corners that meet only through rounding.
 */
#include "korvo/geometry/mesh_orient.hpp"

#include <gtest/gtest.h>

#include "korvo/geometry/mesh_check.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::reverse_all;
using korvo::geometry::test::unit_cube;

Mesh cube(float size, std::array<float, 3> at, bool inward) {
  Mesh m = unit_cube(size, at);
  if (inward) reverse_all(m);
  return m;
}

// Parts are appended in order and a cube has 12 triangles, so part k owns triangles 12k to 12k +
// 11. The ranges in NestedShells rely on this.
Mesh merged(std::initializer_list<Mesh> parts) {
  Mesh out;
  for (const Mesh& p : parts) out.merge(p);
  return out;
}

// Which triangles changed winding.
std::vector<std::size_t> swapped(const Mesh& before, const Mesh& after) {
  std::vector<std::size_t> out;
  for (std::size_t t = 0; t < before.indices.size() / 3; ++t) {
    // Looking at the second corner is enough: a reversal exchanges the second and third corners,
    // which differ in these meshes. The mesh after the call must have at least as many indices as
    // the one before.
    if (before.indices[3 * t + 1] != after.indices[3 * t + 1]) out.push_back(t);
  }
  return out;
}

TEST(OrientOutward, SingleShells) {
  Mesh inward = cube(1, {0, 0, 0}, true);
  const OrientVerdict v = orient_mesh_outward_verdict(inward);
  EXPECT_EQ(v, (OrientVerdict{1, true, true, true}));
  EXPECT_GT(mesh_check::signed_volume(inward), 0.0);

  Mesh outward = cube(1, {0, 0, 0}, false);
  EXPECT_EQ(orient_mesh_outward_verdict(outward), (OrientVerdict{1, false, true, true}));

  // One side (two triangles) wound the wrong way: exactly those are swapped, wherever the
  // traversal starts.
  for (std::size_t side = 0; side < 6; ++side) {
    Mesh m = unit_cube();
    // A side owns six consecutive indices. Side 2 has indices 12 to 17, which are triangles 4 and
    // 5, so the swaps hit 13 with 14 and 16 with 17.
    std::swap(m.indices[6 * side + 1], m.indices[6 * side + 2]);
    std::swap(m.indices[6 * side + 4], m.indices[6 * side + 5]);
    const Mesh before = m;
    const OrientVerdict vs = orient_mesh_outward_verdict(m);
    EXPECT_TRUE(vs.flipped);
    EXPECT_EQ(swapped(before, m), (std::vector<std::size_t>{2 * side, 2 * side + 1})) << side;
    EXPECT_EQ(m.indices, unit_cube().indices);
  }
}

TEST(OrientOutward, NestedShells) {
  struct Case {
    const char* name;
    Mesh mesh;
    std::vector<std::size_t> want_swapped;  // ranges given as whole shells below
  };
  auto range = [](std::size_t from, std::size_t count) {
    std::vector<std::size_t> r;
    for (std::size_t i = 0; i < count; ++i) r.push_back(from + i);
    return r;
  };
  auto concat = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // What happens to an inner shell depends on the shell around it: the outward unit cube is turned
  // when its box is inward too, but stays as it is inside an outward box. An island within a void
  // is again expected to face outward.
  const Case cases[] = {
      {"hollow box, cavity facing the void", merged({cube(3, {0, 0, 0}, false), cube(1, {1, 1, 1}, true)}), {}},
      {"hollow box, both reversed", merged({cube(3, {0, 0, 0}, true), cube(1, {1, 1, 1}, false)}),
       concat(range(0, 12), range(12, 12))},
      {"hollow box, both outward: void is not turned", merged({cube(3, {0, 0, 0}, false), cube(1, {1, 1, 1}, false)}),
       {}},
      {"two separate cubes, one inward", merged({cube(1, {0, 0, 0}, false), cube(1, {5, 0, 0}, true)}), range(12, 12)},
      {"body, void, island", merged({cube(9, {0, 0, 0}, false), cube(5, {2, 2, 2}, true), cube(1, {4, 4, 4}, false)}),
       {}},
      {"body, void, inward island",
       merged({cube(9, {0, 0, 0}, false), cube(5, {2, 2, 2}, true), cube(1, {4, 4, 4}, true)}), range(24, 12)},
  };
  for (const auto& c : cases) {
    Mesh m = c.mesh;
    const OrientVerdict v = orient_mesh_outward_verdict(m);
    EXPECT_EQ(swapped(c.mesh, m), c.want_swapped) << c.name;
    EXPECT_TRUE(v.all_closed) << c.name;
    EXPECT_TRUE(v.all_consistent) << c.name;
    EXPECT_EQ(v.flipped, !c.want_swapped.empty()) << c.name;
  }
}

TEST(OrientOutward, OpenAndInconsistentComponentsAreLeftAlone) {
  Mesh open = cube(1, {0, 0, 0}, true);
  // 30 indices keep 10 of the 12 triangles and leave the x = 1 side open. The rest is still wound
  // inward, yet must not be turned.
  open.indices.resize(30);
  const Mesh before = open;
  const OrientVerdict v = orient_mesh_outward_verdict(open);
  EXPECT_EQ(open.indices, before.indices);
  EXPECT_FALSE(v.all_closed);
  EXPECT_FALSE(v.flipped);

  // A Mobius strip: three squares, the last joined with a twist.
  Mesh mobius = make_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 1}, {2, 1, 0}},
                          {0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4, 2, 3, 0, 2, 0, 5});
  const Mesh mb = mobius;
  const OrientVerdict vm = orient_mesh_outward_verdict(mobius);
  // Triangles 1 (0, 4, 3) and 4 (2, 3, 0) both run the edge between 0 and 3 from 3 to 0, while
  // neighbours that agree run it in opposite directions. Reversing triangles only moves the clash
  // to another edge.
  EXPECT_FALSE(vm.all_consistent);
  EXPECT_EQ(mobius.indices, mb.indices);

  // An edge shared by three triangles makes its component open.
  Mesh fin = unit_cube();
  // The cube uses vertices 0 to 7, so the new one is 8. Edge 0-1 already belongs to the z = 0 and
  // y = 0 sides, and the fin is its third user.
  fin.positions.insert(fin.positions.end(), {0.5F, -1, 0});
  fin.indices.insert(fin.indices.end(), {0, 1, 8});
  EXPECT_FALSE(orient_mesh_outward_verdict(fin).all_closed);

  // Two inward cubes that touch along one edge: used four times, it pairs nothing, so neither
  // cube closes and neither is turned.
  Mesh touching = merged({cube(1, {0, 0, 0}, true), cube(1, {1, 1, 0}, true)});
  const Mesh tb = touching;
  const OrientVerdict vt = orient_mesh_outward_verdict(touching);
  // Each cube has its own vertices after the merge, so the common edge is seen only because
  // corners are matched by position. By index alone both cubes would be closed.
  EXPECT_FALSE(vt.all_closed);
  EXPECT_EQ(vt.components, 2u);
  EXPECT_EQ(touching.indices, tb.indices);
}

TEST(OrientOutward, RejectsUnusableInput) {
  Mesh five = unit_cube();
  five.indices.resize(5);
  Mesh stray = unit_cube();
  stray.positions.push_back(0);
  Mesh bad = unit_cube();
  bad.indices[3] = 8;
  Mesh trailing_bad = unit_cube();
  trailing_bad.indices.push_back(8);
  for (Mesh* m : {&five, &stray, &bad, &trailing_bad}) {
    const Mesh before = *m;
    // One bad value rejects the whole mesh, even the last case, where the out-of-range index 8 is
    // a leftover that belongs to no full triangle.
    EXPECT_EQ(orient_mesh_outward_verdict(*m), OrientVerdict{});
    EXPECT_EQ(m->indices, before.indices);
  }
}

TEST(OrientOutward, WeldsByRounding) {
  // Two triangles that share an edge only through the 1e-5 weld: x = 1.2e-5 and 1.4e-5 weld
  // (key 1), 1.4e-5 and 1.6e-5 do not (keys 1 and 2).
  struct Case {
    float x0, x1;
    bool shared;
  };
  // Both pairs lie 2e-6 apart, so it is the rounded key that decides and not the distance. In the
  // second case the triangles still share the corner (1, 1, 0), but one common corner does not
  // join components.
  for (const Case c : {Case{1.2e-5F, 1.4e-5F, true}, Case{1.4e-5F, 1.6e-5F, false}}) {
    Mesh m = make_mesh({{c.x0, 0, 0}, {1, 1, 0}, {0, 1, 0}, {c.x1, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(orient_mesh_outward_verdict(m).components, c.shared ? 1u : 2u);
  }
}

}  // namespace
