/*
 * Pins down the basic operations of Mesh: adding vertices, merging, bounds, index validation,
 * subdivision and clipping to a box, followed by short checks of SubMeshCollection and PlaneTag.
 * Positions and normals are flat arrays with three floats per vertex, and indices come in threes,
 * so many cases feed lengths that do not divide by three or normals that do not match the
 * positions. Others check which flags and optional blocks survive an operation.
 */
#include "korvo/geometry/mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::unit_cube;

// Float comparison treats -0.0 and 0.0 as equal and NaN as unequal to itself, so exact copies are
// compared through their bits.
std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(Mesh, WithCapacityAndAddVertex) {
  Mesh m = Mesh::with_capacity(4, 6);
  EXPECT_TRUE(m.is_empty());
  EXPECT_GE(m.positions.capacity(), 12u);
  EXPECT_GE(m.indices.capacity(), 6u);
  EXPECT_FALSE(m.placed);
  EXPECT_FALSE(m.rtc_rebased);
  // Coordinates arrive as doubles and are stored as floats. 1e40 is beyond the float range of
  // about 3.4e38 and becomes infinity instead of being rejected.
  m.add_vertex({0.1, 1e40, -2.0}, {0, 0, 1});
  EXPECT_EQ(m.positions, (std::vector<float>{0.1F, INFINITY, -2.0F}));
  EXPECT_EQ(m.normals, (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(m.vertex_count(), 1u);
}

TEST(Mesh, MergeOfEmptyOtherChangesNothing) {
  Mesh r = make_mesh({{1, 2, 3}}, {});
  r.placed = true;
  Mesh o;
  o.origin = {5, 5, 5};
  o.rtc_rebased = true;
  // The other mesh has no vertices, so neither its origin nor its rebased flag may reach the
  // receiver, and the receiver's placed flag stays set.
  r.merge(o);
  EXPECT_TRUE(r.placed);
  EXPECT_FALSE(r.rtc_rebased);
  EXPECT_EQ(r.origin, (Vec3d{0, 0, 0}));
}

TEST(Mesh, MergeIntoEmptyCopiesOriginAndBits) {
  Mesh r;
  r.placed = true;
  Mesh o = make_mesh({{0.1F, -0.0F, 3}, {1, 2, 3}, {4, 5, 6}}, {0, 1, 2});
  o.origin = {100, 200, 300};
  o.world_transform = RowMajorMatrix4{};
  r.merge(o);
  EXPECT_EQ(r.origin, o.origin);
  ASSERT_EQ(r.positions.size(), 9u);
  // The -0.0 in the first vertex is the telling value: adding an offset of 0.0 would turn it into
  // +0.0, so equal bits show that the positions were copied without arithmetic.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(bits(r.positions[i]), bits(o.positions[i]));
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(r.placed);
  EXPECT_FALSE(r.world_transform.has_value());  // the other's optional blocks are not carried over
}

TEST(Mesh, MergeRebasesInDoublePrecision) {
  struct Case {
    Vec3d other_origin;
    float want_x;
  };
  const Case cases[] = {
      {{10, 0, 0}, 10.5F},
      {{1e8, 0, 0}, static_cast<float>(1e8 + 0.5)},
      {{NAN, 0, 0}, NAN},  // a NaN difference takes the rebasing path
  };
  // The receiver's origin is zero, so an appended coordinate becomes its value plus the other
  // origin: 0.5 + 10 gives 10.5. Near 1e8 floats are 8 apart, so there the half is lost when the
  // sum is stored.
  for (const auto& c : cases) {
    Mesh r = make_mesh({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {0, 1, 2});
    r.placed = true;
    Mesh o = make_mesh({{0.5F, 1, 2}, {0, 0, 0}, {0, 0, 0}}, {2, 1, 0});
    o.origin = c.other_origin;
    o.rtc_rebased = true;
    o.normals = {1, 2};  // out of step with positions: appended as is
    r.merge(o);
    ASSERT_EQ(r.positions.size(), 18u);
    if (std::isnan(c.want_x)) {
      // Positions 0 to 8 are the receiver's three vertices, so 9 is the first appended x. Only the
      // x origin is NaN, and y at 10 must come through unharmed.
      EXPECT_TRUE(std::isnan(r.positions[9]));
    } else {
      EXPECT_EQ(r.positions[9], c.want_x);
    }
    EXPECT_EQ(r.positions[10], 1.0F);
    // The appended indices 2, 1, 0 are shifted by the receiver's three vertices to 5, 4, 3.
    EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{0, 1, 2, 5, 4, 3}));
    EXPECT_FALSE(r.placed);
    EXPECT_TRUE(r.rtc_rebased);
    EXPECT_EQ(r.normals.size(), 2u);
    EXPECT_FALSE(r.has_normals());
  }
}

TEST(Mesh, MergeTrimsStrayTrailingValuesSoVerticesStayAligned) {
  Mesh r = make_mesh({{1, 2, 3}}, {});
  r.positions.push_back(99.0F);  // stray value
  Mesh o = make_mesh({{7, 8, 9}}, {0});
  o.positions.push_back(42.0F);  // stray value of the other mesh
  r.merge(o);
  // The receiver has to be trimmed before the append. With 99 left in place, vertex 1 would read
  // (99, 7, 8), although the shifted index still points to it.
  EXPECT_EQ(r.positions, (std::vector<float>{1, 2, 3, 7, 8, 9}));
  EXPECT_EQ(r.indices, (std::vector<std::uint32_t>{1}));
}

TEST(Mesh, Bounds) {
  EXPECT_EQ(Mesh{}.bounds(), (std::pair<Vec3f, Vec3f>{{0, 0, 0}, {0, 0, 0}}));
  Mesh two;
  two.positions = {1, 2};
  constexpr float kMax = std::numeric_limits<float>::max();
  // Two floats are not an empty mesh, but they hold no full vertex either. The result is the
  // inverted start range, with the minimum above the maximum, and not the zero box of an empty
  // mesh.
  EXPECT_EQ(two.bounds(), (std::pair<Vec3f, Vec3f>{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}}));
  Mesh m = make_mesh({{NAN, 1, 2}, {-1, NAN, 5}, {3, 0, NAN}}, {});
  // NaN is skipped per component, not per vertex: the first vertex still supplies y = 1 and z = 2
  // although its x is NaN.
  EXPECT_EQ(m.bounds(), (std::pair<Vec3f, Vec3f>{{-1, 0, 2}, {3, 1, 5}}));
}

TEST(Mesh, ValidateIndices) {
  Mesh m = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 1, 3, 2, 1});
  m.validate_indices();
  // The second triangle goes because vertex 3 does not exist, and the last two indices go because
  // they form no full triangle.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  Mesh tiny;
  tiny.positions = {1, 2};
  tiny.indices = {0, 0, 0};
  tiny.validate_indices();
  // Two floats make zero vertices, so even index 0 is out of range.
  EXPECT_TRUE(tiny.indices.empty());
}

TEST(Mesh, SubdivisionSharesEdgeMidpoints) {
  Mesh tri = make_mesh({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {0, 1, 2});
  tri.plane_tags = std::vector<PlaneTag>{PlaneTag{}};
  tri.instance_source = InstanceSource{};
  tri.placed = true;
  tri.rtc_rebased = true;
  // Subdivision changes the triangles, so per-triangle tags and the instance source are dropped
  // and placed is cleared, while the rebased flag carries over.
  const Mesh once = tri.subdivided(1);
  EXPECT_EQ(once.vertex_count(), 6u);
  EXPECT_EQ(once.triangle_count(), 4u);
  EXPECT_FALSE(once.plane_tags.has_value());
  EXPECT_FALSE(once.instance_source.has_value());
  EXPECT_FALSE(once.placed);
  EXPECT_TRUE(once.rtc_rebased);
  // (a, ab, ca), (ab, b, bc), (ca, bc, c), (ab, bc, ca)
  EXPECT_EQ(once.indices, (std::vector<std::uint32_t>{0, 3, 5, 3, 1, 4, 5, 4, 2, 3, 4, 5}));
  EXPECT_EQ((std::vector<float>(once.positions.begin() + 9, once.positions.end())),
            (std::vector<float>{1, 0, 0, 1, 1, 0, 0, 1, 0}));
  const Mesh twice = tri.subdivided(2);
  // Two levels cut each side into four parts, which gives 5 + 4 + 3 + 2 + 1 = 15 vertices,
  // provided that midpoints are shared between neighbouring triangles.
  EXPECT_EQ(twice.vertex_count(), 15u);
  EXPECT_EQ(twice.triangle_count(), 16u);

  Mesh quad = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3, 0, 1, 9});
  // The five midpoints come from the four sides and the diagonal 0-2, which both good triangles
  // use.
  EXPECT_EQ(quad.subdivided(1).vertex_count(), 4u + 5u);  // one midpoint per edge; bad triangle dropped
  EXPECT_EQ(quad.subdivided(1).triangle_count(), 8u);
  // Zero levels return the indices untouched, so the triangle with index 9 is still there.
  EXPECT_EQ(quad.subdivided(0).indices, quad.indices);
}

TEST(Mesh, SubdivisionInterpolatesNormals) {
  Mesh tri = make_mesh({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {0, 1, 2});
  tri.normals = {0, 0, 1, 1, 0, 0, 0, 0, -1};
  const Mesh s = tri.subdivided(1);
  ASSERT_TRUE(s.has_normals());
  const float h = static_cast<float>(std::sqrt(0.5));
  // ab: (0,0,1)+(1,0,0) normalised; ca: (0,0,-1)+(0,0,1) has zero length, so c's own normal.
  EXPECT_NEAR(s.normals[9], h, 1e-7);
  // Entries 9 and 11 are x and z of vertex 3, the midpoint of ab. The sum (1, 0, 1) has length
  // sqrt(2), so each becomes about 0.7071.
  EXPECT_NEAR(s.normals[11], h, 1e-7);
  EXPECT_EQ((std::vector<float>(s.normals.begin() + 15, s.normals.end())), (std::vector<float>{0, 0, -1}));
}

TEST(Mesh, ClipTrianglesToAabb) {
  // Two triangles, one inside [0,1]^3, one far outside.
  auto make = [] {
    Mesh m = make_mesh({{5, 5, 5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {6, 5, 5}, {5, 6, 5}}, {4, 0, 5, 1, 2, 3});
    m.normals.assign(18, 0.5F);
    return m;
  };
  Mesh m = make();
  // The return value counts dropped triangles. The vertices are compacted as well: old vertices 1,
  // 2, 3 become 0, 1, 2, and their normals move with them.
  EXPECT_EQ(m.clip_triangles_to_aabb({0, 0, 0}, {1, 1, 1}, 0.0F), 1u);
  EXPECT_EQ(m.positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(m.normals.size(), 9u);

  Mesh outside = make();
  // No triangle meets this box, and the mesh is then kept whole with a count of 0 instead of being
  // emptied. A caller cannot tell this from the case below, where everything lies inside.
  EXPECT_EQ(outside.clip_triangles_to_aabb({-9, -9, -9}, {-8, -8, -8}, 0.0F), 0u);
  EXPECT_EQ(outside.indices.size(), 6u);
  Mesh inside = make();
  EXPECT_EQ(inside.clip_triangles_to_aabb({-9, -9, -9}, {9, 9, 9}, 0.0F), 0u);
  EXPECT_EQ(inside.positions.size(), 18u);

  Mesh mismatched = make();
  mismatched.normals.pop_back();
  EXPECT_EQ(mismatched.clip_triangles_to_aabb({0, 0, 0}, {0.5F, 0.5F, 0.5F}, 0.5F), 1u);
  // 17 normal values cannot be matched to six vertices, so they are cleared when the vertices are
  // compacted.
  EXPECT_TRUE(mismatched.normals.empty());
}

TEST(SubMeshCollection, EmptyMeshesAreDropped) {
  SubMeshCollection c;
  c.add(7, Mesh{});
  c.add_textured(8, Mesh{}, {0, 1}, TextureAttachment{});
  EXPECT_TRUE(c.empty());
  c.add(7, unit_cube());
  // Texture coordinates come in pairs, so the cube's 8 vertices need 16 values.
  c.add_textured(8, unit_cube(), std::vector<float>(16, 0.0F), TextureAttachment{});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.sub_meshes[0].item_id, 7u);
  EXPECT_FALSE(c.sub_meshes[0].uvs.has_value());
  EXPECT_TRUE(c.sub_meshes[1].texture.has_value());
  EXPECT_EQ(c.id_kind, SubMeshCollection::kGeometryItemIds);
}

TEST(PlaneTag, ListsCompareAsFloats) {
  const std::vector<PlaneTag> a{{{0, 0, 1}, 2.0}}, b{{{0, 0, 1}, 2.0}}, n{{{0, 0, NAN}, 2.0}};
  EXPECT_EQ(a, b);
  // NaN differs from itself, so a list that holds one is unequal even to itself. Equality
  // therefore cannot prove that such a list is unchanged.
  EXPECT_NE(n, n);
}

}  // namespace
