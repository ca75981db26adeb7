/*
 * Checks the order-independent fingerprint that GeometryHasher builds from triangle meshes. Each
 * test feeds small meshes into fresh hashers through add_oriented_mesh, then compares the
 * accumulated sums, counts, bounds and flags, either between two hashers or with fixed numbers.
 * The sums build up across calls on one hasher, so tests that compare meshes use separate
 * instances or take a snapshot between calls. Together they separate what must not affect the
 * result (corner order, mesh order, how a flat area is split) from what must (position, area,
 * winding for the volume).
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "korvo/geometry/geom_hash.hpp"

namespace korvo::geometry::geom_hash {
namespace {

// Serves both as the hasher's own origin and as the origin of a single mesh, so that neither
// shifts the coordinates.
constexpr std::array<double, 3> kZero{0, 0, 0};

// Holds the accumulated results so that one comparison covers them all. The defaulted equality
// compares the volume exactly, with no tolerance; bounds and flags are left out and need their own
// checks.
struct Snapshot {
  std::uint64_t vertex_sum, surface_sum, triangles;
  std::size_t vertices;
  std::uint32_t meshes;
  double volume;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snap(const GeometryHasher& h) {
  // The values are matched to the fields by position, and the first three share a type, so a
  // swapped pair would still compile.
  return {h.vertex_sum(), h.surface_sum(), h.triangle_count(), h.vertex_set().size(), h.mesh_count(), h.volume_sum()};
}

// Unit cube, 12 outward triangles.
const std::vector<float> kCubePositions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
// The winding matters: reversing every triangle would turn the volume sum negative. The first one,
// 0 2 1, lies in the z = 0 face and has its normal along -z, out of the cube.
const std::vector<std::uint32_t> kCubeIndices{0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                              1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};

TEST(GeometryHash, Primitives) {
  // SplitMix64's finalizer: mix(0) is 0, and the known first output of the generator seeded 0.
  EXPECT_EQ(mix(0), 0U);
  // The generator adds this constant to its state before finalizing, so from seed 0 it is the
  // first value to be mixed.
  EXPECT_EQ(mix(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
  // The same numbers on other axes must give another hash, so a plain sum of the coordinates would
  // not do.
  EXPECT_NE(vertex_hash({1, 2, 3}), vertex_hash({3, 2, 1}));
  EXPECT_NE(plane_hash(1, 0, 0, 0), plane_hash(0, 1, 0, 0));
}

TEST(GeometryHash, NothingValidChangesNothing) {
  GeometryHasher h(0.001, kZero);
  const auto before = snap(h);
  const std::vector<float> pos{0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Two indices do not make a whole triangle.
  h.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1}, kZero, {});
  // With three vertices the valid indices are 0 to 2, so 0 1 3 and 9 0 1 each contain one that is
  // out of range. The mesh count is part of the snapshot, so such a mesh is not counted either.
  h.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1, 3, 9, 0, 1}, kZero, {});
  EXPECT_EQ(snap(h), before);
  EXPECT_FALSE(h.world_aabb().has_value());
  // With no mesh counted, the "all" query holds vacuously.
  EXPECT_TRUE(h.all_flag_a());
}

TEST(GeometryHash, CornerOrderDoesNotMatterAndWindingOnlyFlipsVolume) {
  const std::vector<float> pos{0, 0, 0, 1, 0, 0, 0, 1, 0.5F, 3, 3, 3};
  // A reference point off the plane gives the triangle a volume term.
  auto run = [&](std::vector<std::uint32_t> tri) {
    GeometryHasher h(0.001, kZero);
    // The tested triangle has a corner at the origin, so a volume measured from there would be
    // zero. The leading degenerate triple puts (3,3,3) first, which lies off the triangle's plane,
    // and adds nothing to the hash sums.
    std::vector<std::uint32_t> idx{3, 3, 3};
    idx.insert(idx.end(), tri.begin(), tri.end());
    h.add_oriented_mesh(pos, idx, kZero, {});
    return snap(h);
  };
  const auto a = run({0, 1, 2});
  const auto b = run({1, 2, 0});
  const auto c = run({2, 1, 0});
  // Rotating the corners keeps the winding, so even the volume must match exactly; run c reverses
  // the winding and changes its sign.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.vertex_sum, c.vertex_sum);
  EXPECT_EQ(a.surface_sum, c.surface_sum);
  EXPECT_NE(a.volume, 0.0);
  EXPECT_DOUBLE_EQ(a.volume, -c.volume);
}

TEST(GeometryHash, SquareSurfaceIsIndependentOfItsDiagonal) {
  const std::vector<float> pos{0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0};
  GeometryHasher a(0.01, kZero);
  GeometryHasher b(0.01, kZero);
  a.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}, kZero, {});
  b.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1, 3, 1, 2, 3}, kZero, {});
  EXPECT_EQ(a.surface_sum(), b.surface_sum());
  EXPECT_EQ(a.vertex_sum(), b.vertex_sum());
  // A single triangle covering the same area on the same plane: same term as the two halves.
  GeometryHasher big(0.01, kZero);
  // This right triangle has legs 4 and 2 and so area 4. The two below split it at (2,0,0) into
  // areas 2 and 2 with the same winding, so their area-weighted terms must add up to the same sum.
  const std::vector<float> tri{0, 0, 0, 4, 0, 0, 0, 2, 0};
  big.add_oriented_mesh(tri, std::vector<std::uint32_t>{0, 1, 2}, kZero, {});
  GeometryHasher halves(0.01, kZero);
  const std::vector<float> tri2{0, 0, 0, 2, 0, 0, 0, 2, 0, 4, 0, 0};
  halves.add_oriented_mesh(tri2, std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}, kZero, {});
  // Only the surface is compared: the split adds a fourth vertex, which enters the vertex sum.
  EXPECT_EQ(big.surface_sum(), halves.surface_sum());
}

TEST(GeometryHash, SameMeshTwice) {
  GeometryHasher h(0.001, kZero);
  h.add_oriented_mesh(kCubePositions, kCubeIndices, kZero, {});
  const auto once = snap(h);
  h.add_oriented_mesh(kCubePositions, kCubeIndices, kZero, {});
  // Vertices are gathered as a set, so repeated ones add nothing, while surface, triangle count
  // and volume grow with each copy.
  EXPECT_EQ(h.vertex_sum(), once.vertex_sum);
  EXPECT_EQ(h.surface_sum(), once.surface_sum * 2);
  EXPECT_EQ(h.triangle_count(), 24U);
  EXPECT_DOUBLE_EQ(h.volume_sum(), 2 * once.volume);
  EXPECT_EQ(h.mesh_count(), 2U);
}

TEST(GeometryHash, UnitCube) {
  GeometryHasher h(0.001, {10, 0, 0});
  h.add_oriented_mesh(kCubePositions, kCubeIndices, {0, 0, 5}, {1, 0, true, false});
  EXPECT_EQ(h.scale(), 1000.0);
  // The volume sum is six times the enclosed volume, so a unit cube gives 6.
  EXPECT_NEAR(h.volume_sum(), 6.0, 1e-9);
  EXPECT_EQ(h.vertex_set().size(), 8U);
  EXPECT_EQ(h.triangle_count(), 12U);
  const auto box = h.world_aabb();
  ASSERT_TRUE(box.has_value());
  // The hasher origin (10,0,0) and the mesh origin (0,0,5) both add to the local corner (0,0,0),
  // giving (10,0,5).
  EXPECT_EQ(box->first, (std::array<double, 3>{10, 0, 5}));
  EXPECT_EQ(box->second, (std::array<double, 3>{11, 1, 6}));
  EXPECT_TRUE(h.all_flag_a());
  EXPECT_FALSE(h.all_flag_b());
  EXPECT_TRUE(h.all_kind1());
  // The flags and kind cover all meshes so far, so one whose first field is 2 is enough to end
  // all_kind1. This copy spans z 0 to 1 and the first spans 5 to 6, so they share no grid vertex
  // and the set grows from 8 to 16.
  h.add_oriented_mesh(kCubePositions, kCubeIndices, kZero, {2, 0, true, true});
  EXPECT_FALSE(h.all_kind1());
  // The grid vertices of a translated copy are new, so the vertex sum moves.
  EXPECT_EQ(h.vertex_set().size(), 16U);
}

TEST(GeometryHash, MeshOrderDoesNotMatter) {
  // This triangle shares the origin corner with the cube, so the two orders also differ in which
  // mesh brings in that vertex first.
  const std::vector<float> other{0, 0, 0, 3, 0, 1, 0, 3, 2};
  GeometryHasher a(0.001, kZero);
  GeometryHasher b(0.001, kZero);
  a.add_oriented_mesh(kCubePositions, kCubeIndices, kZero, {});
  a.add_oriented_mesh(other, std::vector<std::uint32_t>{0, 1, 2}, kZero, {});
  b.add_oriented_mesh(other, std::vector<std::uint32_t>{0, 1, 2}, kZero, {});
  b.add_oriented_mesh(kCubePositions, kCubeIndices, kZero, {});
  EXPECT_EQ(a.vertex_sum(), b.vertex_sum());
  EXPECT_EQ(a.surface_sum(), b.surface_sum());
}

TEST(GeometryHash, DegenerateTrianglesOnlyWidenBoundsAndAddVolume) {
  GeometryHasher h(0.001, kZero);
  // The three points lie on one line, so the triangle has no area and no normal to hash.
  const std::vector<float> pos{0, 0, 0, 1, 1, 1, 2, 2, 2};
  h.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1, 2}, kZero, {});
  EXPECT_EQ(h.vertex_sum(), 0U);
  EXPECT_EQ(h.surface_sum(), 0U);
  EXPECT_EQ(h.triangle_count(), 0U);
  // Unlike a mesh without valid indices, this one still counts.
  EXPECT_EQ(h.mesh_count(), 1U);
  ASSERT_TRUE(h.world_aabb().has_value());
  EXPECT_EQ(h.world_aabb()->second, (std::array<double, 3>{2, 2, 2}));
}

TEST(GeometryHash, QuantumZeroAndNonFiniteCoordinates) {
  // A quantum of zero has no reciprocal, so the scale falls back to 1e6.
  EXPECT_EQ(GeometryHasher(0.0, kZero).scale(), 1e6);
  GeometryHasher h(0.0, kZero);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Saturated and NaN grid coordinates: the wrapped 128-bit arithmetic must stay defined.
  const std::vector<float> pos{-inf, nan, inf, inf, -inf, 1, 3e38F, -3e38F, nan};
  // The same corners go in with both windings, so the extreme values pass through normals of
  // either sign.
  h.add_oriented_mesh(pos, std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0}, kZero, {});
  EXPECT_EQ(h.mesh_count(), 1U);
  EXPECT_FALSE(h.world_aabb().has_value());
  // Only NaN coordinates: the bounds stay empty on that axis.
  GeometryHasher n(1.0, kZero);
  // Every x is NaN while y and z are finite; one empty axis is enough for there to be no box.
  const std::vector<float> p2{nan, 0, 0, nan, 1, 0, nan, 0, 1};
  n.add_oriented_mesh(p2, std::vector<std::uint32_t>{0, 1, 2}, kZero, {});
  EXPECT_FALSE(n.world_aabb().has_value());
}

// Fingerprints worked out independently from the definition (exact integers reduced modulo 2^128
// and 2^64): they pin the word order of the folds, the reduction and sign of the normal, the plane
// offset and the area weight, including saturated coordinates whose cross products pass 128 bits.
TEST(GeometryHash, FingerprintsMatchWorkedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    double quantum;
    std::vector<float> positions;
    std::vector<std::uint32_t> indices;
    std::uint64_t vertex_sum, surface_sum, triangles;
  };
  // A change that shifts all hashes alike passes the tests that compare two hashers but fails
  // here. In the last case a quantum of 0.5 means a scale of 2, so -3, -1.5 and -2 land exactly on
  // the grid values -6, -3 and -4.
  const Case cases[] = {
      {"two triangles", 0.001, {0, 0, 0, 1, 0, 0, 0, 1, 0.5F, 0.25F, -0.75F, 2}, {0, 1, 2, 1, 3, 2},
       0xe8926c389271ebb3ULL, 0xa9bac51116af8810ULL, 2},
      {"saturated", 0.0, {-inf, 3e38F, 1, inf, -inf, -2, 1e30F, 2.5F, inf}, {0, 1, 2},
       0xd8b0b71a10408f56ULL, 0x12723ef284da05f0ULL, 1},
      {"negative corners", 0.5, {-3, 0, 0, 0, -1.5F, 0, 0, 0, -2}, {0, 1, 2},
       0x52337771fe31a20bULL, 0x3f68516421ef9958ULL, 1},
  };
  for (const auto& c : cases) {
    GeometryHasher h(c.quantum, kZero);
    h.add_oriented_mesh(c.positions, c.indices, kZero, {});
    EXPECT_EQ(h.vertex_sum(), c.vertex_sum) << c.name;
    EXPECT_EQ(h.surface_sum(), c.surface_sum) << c.name;
    EXPECT_EQ(h.triangle_count(), c.triangles) << c.name;
  }
}

}  // namespace
}  // namespace korvo::geometry::geom_hash
