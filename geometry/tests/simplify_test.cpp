/*
 * Exercises the mesh simplification steps one by one and then through simplify_mesh, whose options
 * select among them. The inputs are small meshes built in code: flat grids for clustering, nested
 * cubes for cavity removal and a tetrahedron for boxing. Their triangle counts are small enough
 * for the expected results to be worked out by hand. Clustering and boxing return a new mesh,
 * while cavity removal edits the mesh it is given.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvo/geometry/simplify.hpp"
#include "mesh_test_util.hpp"

namespace korvo::geometry::simplify {
namespace {

using test::unit_cube;

// A flat grid of w x h quads (2 w h triangles) in the z = 0 plane.
Mesh grid(std::uint32_t w, std::uint32_t h) {
  Mesh m;
  for (std::uint32_t y = 0; y <= h; ++y) {
    for (std::uint32_t x = 0; x <= w; ++x) m.positions.insert(m.positions.end(), {float(x), float(y), 0.0F});
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows are w + 1 vertices apart. With w = 2, the quad at x = 1, y = 1 has a = 4, b = 5, c =
      // 7, d = 8, giving triangles 4 5 8 and 4 8 7, both counter-clockwise seen from +z.
      const std::uint32_t a = y * (w + 1) + x, b = a + 1, c = a + w + 1, d = c + 1;
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  }
  return m;
}

Mesh merged(std::initializer_list<Mesh> parts) {
  Mesh out;
  for (const Mesh& p : parts) out.merge(p);
  return out;
}

// Six times the signed volume about the origin.
double volume6(const Mesh& m) {
  double v = 0;
  // Each term is a · (b × c), positive for an outward triangle seen from an origin inside the
  // mesh. Writing the bound as t + 3 <= size avoids the unsigned wrap that size - 3 would give on
  // an empty mesh.
  for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
    const float* a = &m.positions[3 * m.indices[t]];
    const float* b = &m.positions[3 * m.indices[t + 1]];
    const float* c = &m.positions[3 * m.indices[t + 2]];
    v += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return v;
}

TEST(Boxify, OutwardBoxOfTheBounds) {
  const Mesh empty;
  EXPECT_TRUE(boxify::box_from_positions_aabb(empty).positions.empty());
  Mesh input = test::tetrahedron();
  input.origin = {5, 6, 7};
  input.positions.push_back(std::nanf(""));  // a stray value is not a vertex
  const Mesh box = boxify::box_from_positions_aabb(input);
  // Four vertices for each of six faces, not eight shared corners, so each copy of a corner can
  // carry its own face's normal.
  EXPECT_EQ(box.vertex_count(), 24U);
  EXPECT_EQ(box.indices.size(), 36U);
  EXPECT_TRUE(box.has_normals());
  EXPECT_EQ(box.origin, input.origin);
  EXPECT_FALSE(box.placed);
  EXPECT_NEAR(volume6(box), 6.0, 1e-9);  // the unit box, wound outward
  // Each face's triangles face along its normal.
  for (std::size_t t = 0; t < 12; ++t) {
    const std::uint32_t* tri = &box.indices[3 * t];
    const float* a = &box.positions[3 * tri[0]];
    const float* b = &box.positions[3 * tri[1]];
    const float* c = &box.positions[3 * tri[2]];
    // (b - a) × (c - a) points to the side from which the triangle looks counter-clockwise; a
    // positive dot product with the stored normal means the two agree.
    const float n[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                        (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                        (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
    const float* normal = &box.normals[3 * tri[0]];
    EXPECT_GT(n[0] * normal[0] + n[1] * normal[1] + n[2] * normal[2], 0.0F) << t;
  }
}

TEST(RayParity, CubeCentreIsEnclosed) {
  const Mesh cube = unit_cube();
  std::vector<ray_parity::Triangle> tris;
  for (std::size_t t = 0; t < 12; ++t) {
    ray_parity::Triangle tri;
    for (int k = 0; k < 3; ++k) {
      const float* p = &cube.positions[3 * cube.indices[3 * t + k]];
      tri[k] = {p[0], p[1], p[2]};
    }
    tris.push_back(tri);
  }
  const double d = std::sqrt(3.0);
  // Seen along an axis, the centre lies on the diagonal that splits a face into two triangles,
  // where one crossing could count twice. The second point misses both diagonals of every face: no
  // two of its coordinates are equal or add up to 1.
  EXPECT_TRUE(ray_parity::point_enclosed({0.5, 0.5, 0.5}, tris, d));
  EXPECT_TRUE(ray_parity::point_enclosed({0.2, 0.7, 0.4}, tris, d));
  EXPECT_FALSE(ray_parity::point_enclosed({1.5, 0.5, 0.5}, tris, d));
  EXPECT_FALSE(ray_parity::point_enclosed({-3, -3, -3}, tris, d));
  EXPECT_FALSE(ray_parity::point_enclosed({0.5, 0.5, 0.5}, {}, d));
}

struct CavityCase {
  const char* name;
  Mesh mesh;
  std::pair<std::uint32_t, std::uint32_t> expected;
};

TEST(Cavities, EnclosedShellsOnly) {
  Mesh open_outer = unit_cube(10.0F);
  open_outer.indices.resize(30);  // one face missing: a fifth of the edges are open
  // Being inside is not enough to be dropped. The 8-wide cube from 1 to 9 sits wholly within the
  // 10-wide one but is kept, as is the small cube when the outer shell is open.
  const CavityCase cases[] = {
      {"hollow wall", merged({unit_cube(10.0F), unit_cube(1.0F, {4, 4, 4})}), {1, 12}},
      {"two cavities", merged({unit_cube(10.0F), unit_cube(1.0F, {1, 1, 1}), unit_cube(1.0F, {7, 7, 7})}), {2, 24}},
      {"outside", merged({unit_cube(10.0F), unit_cube(1.0F, {20, 4, 4})}), {0, 0}},
      {"too large", merged({unit_cube(10.0F), unit_cube(8.0F, {1, 1, 1})}), {0, 0}},
      {"open outer shell", merged({open_outer, unit_cube(1.0F, {4, 4, 4})}), {0, 0}},
      {"one shell", unit_cube(10.0F), {0, 0}},
  };
  for (const auto& c : cases) {
    // The removal works in place, so it runs on a copy and the case's own mesh stays available for
    // the index count below.
    Mesh m = c.mesh;
    const auto positions = m.positions;
    EXPECT_EQ(cavities::drop_enclosed_cavities(m, 1e-6F), c.expected) << c.name;
    // Vertices of a dropped shell stay in the list unreferenced; only indices go. For the hollow
    // wall, 72 indices become 72 - 3 × 12 = 36.
    EXPECT_EQ(m.positions, positions) << c.name;
    EXPECT_EQ(m.indices.size(), c.mesh.indices.size() - 3 * c.expected.second) << c.name;
  }
}

TEST(Cavities, InvalidTrianglesAreKept) {
  Mesh m = merged({unit_cube(10.0F), unit_cube(1.0F, {4, 4, 4})});
  // Index 999 is past the last vertex. This triangle brings the indices to 75, and dropping the
  // inner cube's 36 leaves 39 with this one still last.
  m.indices.insert(m.indices.end(), {0, 1, 999});
  EXPECT_EQ(cavities::drop_enclosed_cavities(m, 1e-6F), (std::pair<std::uint32_t, std::uint32_t>{1, 12}));
  EXPECT_EQ(m.indices.size(), 39U);
  EXPECT_EQ(m.indices.back(), 999U);
}

TEST(Cluster, TargetsTheRatioWithAFloor) {
  const Mesh g = grid(25, 20);  // 1000 triangles
  ASSERT_EQ(g.triangle_count(), 1000U);
  // The target is the larger of the ratio's share and the floor: 0.5 × 1000 = 500 here, above 32.
  // Further down, a floor of 600 outweighs the same 500.
  const auto [half, half_passes] = cluster::cluster_to_ratio(g, 32, 0.5F);
  EXPECT_LE(half.triangle_count(), 500U);
  EXPECT_GT(half.triangle_count(), 0U);
  EXPECT_GE(half_passes, 1U);
  EXPECT_TRUE(half.normals.empty());
  const auto [floored, floored_passes] = cluster::cluster_to_ratio(g, 600, 0.5F);
  EXPECT_LE(floored.triangle_count(), 600U);
  EXPECT_GE(floored.triangle_count(), half.triangle_count());
  const auto [same, no_passes] = cluster::cluster_to_ratio(g, 32, 1.0F);
  EXPECT_EQ(no_passes, 0U);
  EXPECT_EQ(same.indices, g.indices);
  const auto [nan_ratio, nan_passes] = cluster::cluster_to_ratio(g, 2000, std::nanf(""));
  EXPECT_EQ(nan_passes, 0U);  // the floor of 2000 is above the count
  EXPECT_EQ(nan_ratio.indices, g.indices);
}

TEST(Cluster, CollapsingFirstPassGivesAnUnchangedCopy) {
  // A needle: every vertex falls into one cell at the first pass except the far tip.
  Mesh m;
  m.positions = {0, 0, 0, 1e-6F, 0, 0, 0, 1e-6F, 0, 1000, 0, 0};
  // No triangle uses the tip, vertex 3. Once vertices 0, 1 and 2 share a cell, all three triangles
  // collapse and the pass would leave nothing, so the input comes back with a pass count of 0.
  m.indices = {0, 1, 2, 0, 1, 2, 1, 2, 0};
  const auto [out, passes] = cluster::cluster_to_ratio(m, 1, 0.1F);
  EXPECT_EQ(passes, 0U);
  EXPECT_EQ(out.indices, m.indices);
}

TEST(SimplifyMesh, Modes) {
  const Mesh small = grid(2, 5);  // 20 triangles
  const SimplifyResult skipped = simplify_mesh(small, {.cluster = true, .ratio = 0.5F, .min_triangles = 32});
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.input_triangles, 20U);
  EXPECT_EQ(skipped.output_triangles, 20U);
  EXPECT_EQ(skipped.mesh.indices, small.indices);

  // Boxing ignores the minimum: 20 is far below 1000, yet the flat grid is replaced by the 12
  // triangles of a box.
  const SimplifyResult box = simplify_mesh(small, {.min_triangles = 1000, .boxify = true});
  EXPECT_FALSE(box.skipped);
  EXPECT_EQ(box.output_triangles, 12U);

  const Mesh hollow = merged({unit_cube(10.0F), unit_cube(1.0F, {4, 4, 4})});
  // With 24 triangles the mesh is above the minimum of 8. input_triangles is counted before the
  // cavity goes: 24 = 12 kept + 12 dropped.
  const SimplifyResult dropped = simplify_mesh(hollow, {.min_triangles = 8, .drop_cavities = true});
  EXPECT_EQ(dropped.cavities_dropped, 1U);
  EXPECT_EQ(dropped.cavity_triangles_dropped, 12U);
  EXPECT_EQ(dropped.output_triangles, 12U);
  EXPECT_EQ(dropped.input_triangles, 24U);

  const SimplifyResult clustered = simplify_mesh(grid(25, 20), {.cluster = true, .ratio = 0.25F, .min_triangles = 32});
  EXPECT_LE(clustered.output_triangles, 250U);
  EXPECT_GE(clustered.cluster_passes, 1U);
}

}  // namespace
}  // namespace korvo::geometry::simplify
