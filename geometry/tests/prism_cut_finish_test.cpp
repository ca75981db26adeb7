// The finishing repairs of a prism cut: vertex snapping and seam closing.
#include <gtest/gtest.h>

#include <cmath>

#include "korvo/geometry/mesh_check.hpp"
#include "mesh_test_util.hpp"
#include "router/voids/prism_cut/tjunction_close.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace korvo::geometry {
namespace {

namespace pc = router::voids::prism_cut;
using test::make_mesh;
using test::unit_cube;

float ulps_above(float x, int n) {
  for (int i = 0; i < n; ++i) x = std::nextafter(x, 2.0F * x + 1.0F);
  return x;
}

TEST(PrismVertexDedup, SnapsWithinTheToleranceAndPrefersTheNearest) {
  // tol = 2^-21 for coordinates below 1.
  const float tol = 4.76837158203125e-07F;
  const Mesh host = make_mesh({{1, 0, 0}}, {});
  const Mesh cut = make_mesh({{0.5F, 0, 0},
                              {0.5F + 0.5F * tol, 0, 0},         // merges with the first
                              {0.5F + 2.5F * tol, 0, 0},         // stays
                              {ulps_above(1.0F, 5), 0, 0},       // beyond tol of the host vertex: stays
                              {ulps_above(1.0F, 2), 0, 0},       // nearer the host vertex than the one above
                              {0.25F, 0, 0}},                    // unused: untouched
                             {0, 1, 2, 3, 4, 0});
  const Mesh out = pc::vertex_dedup::dedup_cut_vertices_within(cut, host, false);
  ASSERT_EQ(out.positions.size(), cut.positions.size());
  EXPECT_EQ(out.indices, cut.indices);
  EXPECT_EQ(out.positions[3], 0.5F);
  EXPECT_EQ(out.positions[6], cut.positions[6]);
  EXPECT_EQ(out.positions[9], cut.positions[9]);
  EXPECT_EQ(out.positions[12], 1.0F);
  EXPECT_EQ(out.positions[15], 0.25F);
  // Too short a mesh is copied.
  const Mesh two = make_mesh({}, {});
  EXPECT_TRUE(pc::vertex_dedup::dedup_cut_vertices_within(two, host, false).positions.empty());
}

// The unit cube with the y = 0 face's triangle (0, 1, 4) split at the midpoint of edge 0-1: the
// bottom triangle across that edge is left with a T-junction.
Mesh cube_with_t_junction() {
  Mesh m = unit_cube();
  m.positions.insert(m.positions.end(), {0.5F, 0.0F, 0.0F});  // vertex 8
  // Triangle 4 is (0, 1, 4).
  m.indices[12] = 0;
  m.indices[13] = 8;
  m.indices[14] = 4;
  m.indices.insert(m.indices.end(), {8, 1, 4});
  return m;
}

TEST(PrismSeamClose, SplitsTheTriangleAcrossAnOpenSeam) {
  const Mesh m = cube_with_t_junction();
  ASSERT_FALSE(mesh_check::strictly_paired_at(m, 10000.0));
  const auto closed = pc::tjunction_close::close_seams(m, unit_cube());
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(mesh_check::strictly_paired_at(*closed, 10000.0));
  EXPECT_EQ(closed->triangle_count(), m.triangle_count() + 1);
  // The bottom triangle (0, 2, 1) became the fan (2, 1, 8), (2, 8, 0) in its place.
  EXPECT_EQ(std::vector<std::uint32_t>(closed->indices.begin(), closed->indices.begin() + 6),
            (std::vector<std::uint32_t>{2, 1, 8, 2, 8, 0}));
  EXPECT_NEAR(mesh_check::signed_volume(*closed), 1.0, 1e-6);
  EXPECT_FALSE(closed->plane_tags.has_value());
}

TEST(PrismSeamClose, RefusesWhatItCannotCloseCleanly) {
  // Nothing open.
  EXPECT_FALSE(pc::tjunction_close::close_seams(unit_cube(), unit_cube()).has_value());
  // A T-vertex on two edges of the bottom triangle (0, 2, 1): edge 0-1 as above and edge 2-0,
  // split on the x = 0 face's triangle (0, 4, 2).
  Mesh two = cube_with_t_junction();
  two.positions.insert(two.positions.end(), {0.0F, 0.5F, 0.0F});  // vertex 9
  // Triangle 8 is (0, 4, 2).
  two.indices[24] = 4;
  two.indices[25] = 2;
  two.indices[26] = 9;
  two.indices.insert(two.indices.end(), {4, 9, 0});
  EXPECT_FALSE(pc::tjunction_close::close_seams(two, unit_cube()).has_value());
  // An index out of range.
  Mesh bad = cube_with_t_junction();
  bad.indices.push_back(99);
  bad.indices.push_back(0);
  bad.indices.push_back(1);
  EXPECT_FALSE(pc::tjunction_close::close_seams(bad, unit_cube()).has_value());
  // An open edge without a vertex inside it: a cube missing one triangle.
  Mesh holed = unit_cube();
  holed.indices.resize(33);
  EXPECT_FALSE(pc::tjunction_close::close_seams(holed, unit_cube()).has_value());
}

}  // namespace
}  // namespace korvo::geometry
