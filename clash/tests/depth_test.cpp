#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "korvo/clash/clash.hpp"
#include "meshes.hpp"
#include "plato/plato.hpp"

namespace korvo::clash {
namespace {

using testing::box;
using testing::MeshArrays;
using testing::turned;
using testing::wedge;

TEST(ClashPlato, SignedGapAndFloor) {
  struct Case {
    Aabb a, b;
    double gap;
  };
  const std::vector<Case> cases = {
      {{{0, 0, 0}, {1, 1, 1}}, {{4, 5, 0}, {5, 6, 1}}, 5.0},        // apart 3 on x and 4 on y
      {{{0, 0, 0}, {4, 4, 4}}, {{2, 3, 1}, {9, 9, 9}}, -1.0},       // overlaps 2, 1, 3
      {{{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}, {2, 1, 1}}, -0.0},       // sharing a face
  };
  for (const Case& c : cases) EXPECT_EQ(plato::Box3::SignedGap(c.a, c.b), c.gap);
  // The floor takes the coordinate scale of the axis of least overlap (z here, scale 100).
  const Aabb a{{0, 0, 99}, {2, 2, 100}};
  const Aabb b{{1, 1, 99.5}, {3, 3, 101}};
  const double eps = 2.384185791015625e-7;
  EXPECT_DOUBLE_EQ(plato::Box3::EstimateFloor(a, b), eps * (2 + 2) + eps * 101);
}

TEST(ClashPlato, TriangleCrossingWithTolerance) {
  using P = plato::Vec3;
  struct Case {
    const char* name;
    std::array<Vec3, 6> v;
    bool crosses;
  };
  const std::vector<Case> cases = {
      {"piercing", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 1}, {1, 0.2, 1}}}, true},
      {"coplanar overlap", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {3, 0.5, 0}, {0.5, 3, 0}}}, false},
      {"edges meet at a point", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, -1, 0}, {1, 1, 0}, {1, 0, 1}}}, false},
      {"apart", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}}, false},
      {"degenerate", {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0.5, -1, -1}, {0.5, 1, -1}, {0.5, 0, 1}}}, false},
      {"nan", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, NAN}, {1, 0.2, 1}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P::TriTriIntersect(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5]), c.crosses) << c.name;
  }
  // A near-parallel edge pair is never a separating axis.
  const std::array<Vec3, 3> a{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}};
  const std::array<Vec3, 3> b{Vec3{0, 0, 5}, Vec3{1, 0, 5}, Vec3{0, 1, 5}};
  EXPECT_FALSE(P::EdgeAxisSeparates({1, 0, 0}, {2, 1e-9, 0}, a, b, {1e-7, 1e-7, 1e-7}));
  EXPECT_TRUE(P::EdgeAxisSeparates({1, 0, 0}, {0, 1, 0}, a, b, {1e-7, 1e-7, 1e-7}));
}

TEST(ClashObb, DetectsBoxesOnly) {
  MeshArrays sliver = box({0, 0, 0}, {1, 2, 3});
  sliver.vertices.insert(sliver.vertices.end(), {0, 0, 0, 1, 0, 0, 0.5, 0, 1e-5});  // sine far below 0.001
  sliver.indices.insert(sliver.indices.end(), {8, 9, 10});
  MeshArrays pulled = box({0, 0, 0}, {1, 1, 1});
  pulled.vertices[21] = 1.01;  // corner 7's z
  struct Case {
    const char* name;
    MeshArrays m;
    bool is_box;
  };
  const std::vector<Case> cases = {
      {"box", box({0, 0, 0}, {1, 2, 3}), true},
      {"turned box", turned(box({0, 0, 0}, {1, 2, 3}), 0.3, 0, 0), true},
      {"wedge", wedge(), false},
      {"box with a sliver", sliver, true},
      {"pulled corner", pulled, false},
      {"flat box", box({0, 0, 0}, {1, 1, 0}), false},
  };
  for (const Case& c : cases) {
    TriMesh m = c.m.mesh();
    const auto& o = m.obb();
    EXPECT_EQ(o.has_value(), c.is_box) << c.name;
    EXPECT_TRUE(m.obb_looked_at());
  }
  TriMesh b = box({0, 0, 0}, {1, 2, 3}).mesh();
  const Obb o = *b.obb();
  EXPECT_NEAR(o.centre[0], 0.5, 1e-12);
  EXPECT_NEAR(o.centre[1], 1.0, 1e-12);
  EXPECT_NEAR(o.centre[2], 1.5, 1e-12);
  double volume = 8 * o.half[0] * o.half[1] * o.half[2];
  EXPECT_NEAR(volume, 6.0, 1e-12);
}

TEST(ClashObb, PenetrationAndPiercing) {
  TriMesh a = box({0, 0, 0}, {1, 1, 1}).mesh();
  TriMesh b = box({0.8, 0, 0}, {1.8, 1, 1}).mesh();
  auto p = depth::box_penetration(a, b);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->depth, 0.2, 1e-12);
  EXPECT_NEAR(std::fabs(p->axis[0]), 1.0, 1e-12);
  EXPECT_FALSE(p->pierces);

  TriMesh face = box({1, 0, 0}, {2, 1, 1}).mesh();  // sharing a face exactly
  p = depth::box_penetration(a, face);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->depth, 0.0);

  TriMesh far = box({3, 0, 0}, {4, 1, 1}).mesh();
  EXPECT_FALSE(depth::box_penetration(a, far));

  TriMesh column = box({0, 0, 0}, {0.4, 0.4, 3}).mesh();
  TriMesh slab = box({-2, -2, 1.4}, {2, 2, 1.6}).mesh();
  p = depth::box_penetration(column, slab);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->pierces);
  EXPECT_NEAR(p->depth, 1.6, 1e-12);  // least overlap of the oriented boxes: along the column

  TriMesh w = wedge().mesh();
  EXPECT_FALSE(depth::box_penetration(w, a));
}

TEST(ClashDepth, VerdictNeedsTheBoxDepthAboveTheFloor) {
  const Aabb a{{0, 0, 0}, {1, 1, 1}};
  const Aabb b{{0.5, 0, 0}, {1.5, 1, 1}};
  const Aabb contact{{0.5, 0, 0}, {1, 1, 1}};
  const double f = plato::Box3::EstimateFloor(a, b);
  const BoxPenetration deep{0.5, {1, 0, 0}, false};
  const BoxPenetration shallow{1e-9, {1, 0, 0}, false};
  const BoxPenetration pierce{0.7, {1, 0, 0}, true};
  struct Case {
    const char* name;
    std::optional<BoxPenetration> p;
    double b;
    bool touch;
    std::optional<std::uint8_t> kind;
    double distance;
    bool estimated;
  };
  const std::vector<Case> cases = {
      {"box depth at the floor, touch", deep, f, true, 2, 0.0, false},
      {"box depth at the floor", deep, f, false, std::nullopt, 0, false},
      {"oriented depth", deep, 0.5, false, 0, -0.5, false},
      {"no oriented box", std::nullopt, 0.5, false, 0, -0.5, true},
      {"uncertified oriented depth", shallow, 0.5, true, 2, 0.0, false},
      {"piercing, box depth smaller", pierce, 0.5, false, 0, -0.5, true},
      {"piercing, oriented depth smaller", pierce, 0.9, false, 0, -0.7, true},
  };
  for (const Case& c : cases) {
    const auto hit = depth::depth_clash_result(c.p, std::nullopt, a, b, c.touch, c.b, {0.75, 0.5, 0.5}, contact);
    ASSERT_EQ(hit.has_value(), c.kind.has_value()) << c.name;
    if (!hit) continue;
    EXPECT_EQ(hit->kind, *c.kind) << c.name;
    EXPECT_DOUBLE_EQ(hit->distance, c.distance) << c.name;
    EXPECT_EQ(hit->depth_estimated, c.estimated) << c.name;
    EXPECT_EQ(hit->floor.has_value(), hit->kind == 0) << c.name;
  }
  // A vertex penetration that is not certified blocks the verdict when there is no oriented box.
  const auto blocked = depth::depth_clash_result(std::nullopt, VertexPenetration{1e-12, {1, 0, 0}}, a, b, false, 0.5,
                                                 {0, 0, 0}, contact);
  EXPECT_FALSE(blocked);
}

TEST(ClashDepth, BuriedSolidsAndClearances) {
  const MeshArrays outer_m = box({0, 0, 0}, {10, 10, 10});
  const TriMesh outer = outer_m.mesh();
  const Aabb ob = outer_m.bounds();
  const MeshArrays inner_m = box({4, 4, 4}, {5, 5, 5});
  EXPECT_TRUE(depth::contained_solid_is_buried(inner_m.mesh(), outer, inner_m.bounds(), ob));
  const MeshArrays flush = box({0, 4, 4}, {1, 5, 5});  // touching the inner face of the outer box
  (void)depth::contained_solid_is_buried(flush.mesh(), outer, flush.bounds(), ob);  // decided, not crashed
  const MeshArrays outside = box({20, 4, 4}, {21, 5, 5});
  EXPECT_FALSE(depth::contained_solid_is_buried(outside.mesh(), outer, outside.bounds(), ob));
  EXPECT_FALSE(depth::contained_solid_is_buried(TriMesh({}, {}), outer, ob, ob));

  EXPECT_TRUE(depth::clearly_inside(outer, {5, 5, 5}, ob, ob));
  EXPECT_FALSE(depth::clearly_inside(outer, {10, 5, 5}, ob, ob));  // on the surface: clearance 0
  EXPECT_FALSE(depth::clearly_inside(outer, {NAN, 5, 5}, ob, ob));
  const auto [certified, d] = depth::surface_clearance(outer, {5, 5, 9.5}, ob, ob);
  EXPECT_TRUE(certified);
  EXPECT_DOUBLE_EQ(d, 0.5);
}

// Every triangle with vertices of its own, as meshes often arrive: the same corner repeated bit for
// bit once per triangle that meets it.
MeshArrays split(const MeshArrays& m) {
  MeshArrays out;
  for (const std::uint32_t i : m.indices) {
    for (int k = 0; k < 3; ++k) out.vertices.push_back(m.vertices[3 * i + k]);
    out.indices.push_back(static_cast<std::uint32_t>(out.indices.size()));
  }
  return out;
}

TEST(ClashDepth, BuriedVerdictsWithKeptFirstVertices) {
  const MeshArrays outer_m = box({-10, -10, -10}, {10, 10, 10});
  const TriMesh outer = outer_m.mesh();
  // A box about the origin plus a degenerate triangle at its centre: the centroid of the vertices
  // is the origin bit for bit, the same point as three of the vertices.
  MeshArrays centred = box({-1, -1, -1}, {1, 1, 1});
  centred.vertices.insert(centred.vertices.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0});
  centred.indices.insert(centred.indices.end(), {8, 9, 10});
  struct Case {
    const char* name;
    MeshArrays inner;
    bool buried;
  };
  const Case cases[] = {
      {"shared corners, buried", box({1, 1, 1}, {2, 2, 3}), true},
      {"corners repeated per triangle, buried", split(box({1, 1, 1}, {2, 2, 3})), true},
      {"corners repeated per triangle, outside", split(box({20, 1, 1}, {21, 2, 3})), false},
      {"a vertex at the centroid", centred, true},
      {"a vertex at the centroid, repeated per triangle", split(centred), true},
  };
  for (const Case& c : cases) {
    const Aabb ib = c.inner.bounds();
    const TriMesh plain = c.inner.mesh();
    TriMesh kept = c.inner.mesh();
    const std::vector<std::uint32_t> firsts = kept.kept_first_vertices();
    EXPECT_EQ(firsts, plain.first_vertices()) << c.name;
    // Each listed vertex differs from every earlier one, and every vertex repeats a listed one.
    for (std::size_t v = 0; v < plain.vertex_count(); ++v) {
      const bool listed = std::binary_search(firsts.begin(), firsts.end(), static_cast<std::uint32_t>(v));
      std::size_t earlier_same = 0;
      for (std::size_t w = 0; w < v; ++w) earlier_same += plain.vertex(w) == plain.vertex(v) ? 1 : 0;
      EXPECT_EQ(listed, earlier_same == 0) << c.name << " vertex " << v;
    }
    EXPECT_EQ(depth::contained_solid_is_buried(plain, outer, ib, outer_m.bounds()), c.buried) << c.name;
    EXPECT_EQ(depth::contained_solid_is_buried(kept, outer, ib, outer_m.bounds()), c.buried) << c.name;
  }
}

// The buried verdict one sample at a time, as it reads: the samples are the vertices' centroid when
// the inner mesh holds it, then the vertices that repeat no earlier sample bit for bit; buried when
// some sample lies inside the outer solid and clear of its surface, not when some other sample is
// clear of it, else as the sample farthest from it (the first of equally far ones).
bool buried_one_by_one(const TriMesh& inner, const TriMesh& outer, const Aabb& a, const Aabb& b) {
  if (inner.tri_count() == 0) return false;
  const std::size_t nv = inner.vertex_count();
  Vec3 c{0.0, 0.0, 0.0};
  for (std::size_t v = 0; v < nv; ++v) {
    for (int i = 0; i < 3; ++i) c[i] = c[i] + inner.vertex(v)[i];
  }
  for (int i = 0; i < 3; ++i) c[i] = c[i] * (1.0 / static_cast<double>(nv));
  std::vector<Vec3> samples;
  if (inner.contains_point(c)) samples.push_back(c);
  for (std::size_t v = 0; v < nv; ++v) {
    const Vec3 p = inner.vertex(v);
    const bool repeat = std::any_of(samples.begin(), samples.end(),
                                    [&](const Vec3& q) { return std::memcmp(p.data(), q.data(), sizeof p) == 0; });
    if (!repeat) samples.push_back(p);
  }
  for (const Vec3& p : samples) {
    if (outer.contains_point(p) && depth::surface_clearance(outer, p, a, b).first) return true;
  }
  double best_d = -std::numeric_limits<double>::infinity();
  std::optional<Vec3> best;
  for (const Vec3& p : samples) {
    const auto [certified, d] = depth::surface_clearance(outer, p, a, b);
    if (certified) return false;
    if (d > best_d) {
      best_d = d;
      best = p;
    }
  }
  return best && outer.contains_point(*best);
}

// Many small boxes from `lo` on, one every `step` along x.
MeshArrays row_of_boxes(int count, Vec3 lo, Vec3 size, double step) {
  MeshArrays m;
  for (int k = 0; k < count; ++k) {
    const Vec3 at{lo[0] + step * k, lo[1], lo[2]};
    m.append(box(at, {at[0] + size[0], at[1] + size[1], at[2] + size[2]}));
  }
  return m;
}

// Inner meshes with hundreds of samples: the one that decides far down their list (past the first
// ones taken together), or none; and thin plates far from the origin, within the error bound of a
// large ground everywhere, whose verdict is that of the sample farthest from it (their nearest
// ground points found among the few triangles near them). Each verdict is the one-by-one one.
TEST(ClashDepth, BuriedVerdictsOfManySamplesAreTheOneByOneOnes) {
  const MeshArrays cube = box({-10, -10, -10}, {10, 10, 10});
  constexpr double kFar = 1e5;  // the error bound there is some centimetres
  const MeshArrays field = testing::ground(40, {kFar, kFar, 0});
  // Samples 1 to 320 outside, then the buried box's, then more outside.
  MeshArrays late_buried = row_of_boxes(40, {12, 0, 0}, {1, 1, 1}, 2);
  late_buried.append(box({1, 1, 1}, {2, 2, 2}));
  late_buried.append(row_of_boxes(20, {12, 4, 0}, {1, 1, 1}, 2));
  // Twelve plates a micrometre thick a micrometre under the ground (inside it, none of their
  // samples clear of it: the error bound upwards is some twenty micrometres), then a box from
  // (x, kFar + 20.5, box_z) (the ground spans kFar to kFar + 40 across; a point off it is outside).
  const auto plates_then = [&](double x, double box_z) {
    MeshArrays m = row_of_boxes(12, {kFar + 3.5, kFar + 3.5, -2e-6}, {1, 1, 1e-6}, 2.5);
    m.append(box({x, kFar + 20.5, box_z}, {x + 1, kFar + 21.5, box_z + 1}));
    return m;
  };
  // Plates a centimetre under the ground (z from `z`), over few of its triangles or thousands: the
  // nearest ground points of the samples are looked for among the triangles near all of them only
  // when those are few enough, and by a search of the whole ground otherwise.
  const auto plates = [&](int count, double z) {
    return row_of_boxes(count, {kFar + 3.5, kFar + 3.5, z}, {1, 1, 0.005}, 2.5);
  };
  const auto two_rows_of_plates = [&](double z) {
    MeshArrays m = plates(14, z);
    m.append(row_of_boxes(14, {kFar + 3.5, kFar + 33.5, z}, {1, 1, 0.005}, 2.5));
    return m;
  };
  // Nine boxes resting on the cube's top face, then a box from height `box_z`.
  const auto resting_then = [&](double box_z) {
    MeshArrays m = row_of_boxes(9, {-9, -9, 10}, {1, 1, 1}, 2);
    m.append(box({1, 1, box_z}, {2, 2, box_z + 1}));
    return m;
  };
  struct Case {
    const char* name;
    const MeshArrays& outer;
    MeshArrays inner;
    bool buried;
  };
  const Case cases[] = {
      {"the buried box far down the list", cube, late_buried, true},
      {"every box outside", cube, row_of_boxes(60, {12, 0, 0}, {1, 1, 1}, 2), false},
      {"every box resting on the top face", cube, row_of_boxes(9, {-9, -9, 10}, {1, 1, 1}, 2), false},
      {"thin plates just under the ground", field, row_of_boxes(12, {kFar + 3.5, kFar + 3.5, -0.01}, {1, 1, 0.005}, 2.5),
       true},
      {"thin plates on the ground", field, row_of_boxes(12, {kFar + 3.5, kFar + 3.5, 0}, {1, 1, 0.005}, 2.5), false},
      {"two plates just under the ground", field, plates(2, -0.01), true},
      {"two plates on the ground", field, plates(2, 0), false},
      {"six plates just under the ground", field, plates(6, -0.01), true},
      {"six plates on the ground", field, plates(6, 0), false},
      {"two rows of plates just under the ground", field, two_rows_of_plates(-0.01), true},
      {"two rows of plates on the ground", field, two_rows_of_plates(0), false},
      // Samples inside but not clear of the surface decide nothing whatever their inside flags; a
      // later clear one decides by its own flag, inside or not.
      {"plates barely under the ground", field, row_of_boxes(12, {kFar + 3.5, kFar + 3.5, -2e-6}, {1, 1, 1e-6}, 2.5),
       true},
      {"plates barely under the ground, then a box deep under it", field, plates_then(kFar + 20.5, -5.0), true},
      {"plates barely under the ground, then a box clear off it", field, plates_then(kFar - 5.0, -0.5), false},
      {"boxes resting on the top face, then one deep inside", cube, resting_then(-5.0), true},
      {"boxes resting on the top face, then one clear above it", cube, resting_then(12.0), false},
  };
  for (const Case& c : cases) {
    const TriMesh outer = c.outer.mesh();
    const Aabb ib = c.inner.bounds();
    const Aabb ob = c.outer.bounds();
    const TriMesh plain = c.inner.mesh();
    TriMesh kept = c.inner.mesh();
    (void)kept.kept_first_vertices();
    const bool expected = buried_one_by_one(plain, outer, ib, ob);
    EXPECT_EQ(expected, c.buried) << c.name;
    EXPECT_EQ(depth::contained_solid_is_buried(plain, outer, ib, ob), expected) << c.name;
    EXPECT_EQ(depth::contained_solid_is_buried(kept, outer, ib, ob), expected) << c.name;
  }
}

// The first occurrence of each point, bit for bit: signed zeros and NaNs with different bits are
// different points, repeats of either are not.
TEST(ClashDepth, FirstVerticesByBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double other_nan = -nan;
  struct Case {
    const char* name;
    std::vector<double> vertices;
  };
  std::vector<double> many;  // a small grid of points, each repeated in a scrambled order
  for (int k = 0; k < 3000; ++k) {
    const int p = (k * 7919) % 1000;
    many.insert(many.end(), {static_cast<double>(p % 10), static_cast<double>(p / 10 % 10), static_cast<double>(p / 100)});
  }
  const std::vector<Case> cases = {
      {"all distinct", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
      {"all the same", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
      {"signed zeros", {0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -0.0, 0.0, 0.0}},
      {"NaNs", {nan, 0, 0, other_nan, 0, 0, nan, 0, 0, 1, 1, 1}},
      {"repeats scattered", many},
  };
  for (const Case& c : cases) {
    const std::size_t n = c.vertices.size() / 3;
    std::vector<std::uint32_t> indices;
    for (std::uint32_t v = 0; v + 2 < n; v += 3) indices.insert(indices.end(), {v, v + 1, v + 2});
    const TriMesh mesh(c.vertices, indices);
    std::vector<std::uint32_t> expected;
    for (std::size_t v = 0; v < n; ++v) {
      bool earlier = false;
      for (std::size_t w = 0; w < v && !earlier; ++w) {
        earlier = std::memcmp(&c.vertices[3 * w], &c.vertices[3 * v], 3 * sizeof(double)) == 0;
      }
      if (!earlier) expected.push_back(static_cast<std::uint32_t>(v));
    }
    EXPECT_EQ(mesh.first_vertices(), expected) << c.name;
  }
}

}  // namespace
}  // namespace korvo::clash
