// The abutting-cutter merge, the mesh bridge and the n-ary union of meshes.
#include <gtest/gtest.h>

#include "booleans_fixtures.hpp"
#include "exact_topology/exact_topology.hpp"
#include "korvo/geometry/kernel/budget.hpp"
#include "kernel/abutting/merge.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/nary_union.hpp"

namespace korvo::geometry::kernel {
namespace {

using testing::box;
using testing::volume;

Mesh mesh_of(const Soup& s) { return mesh_bridge::tris_to_mesh_impl(s, false); }
Soup soup_of(const Mesh& m) {
  Soup out;
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    Triangle3 t;
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) t[c][k] = m.positions[3 * m.indices[i + c] + k];
    }
    out.push_back(t);
  }
  return out;
}

TEST(AbuttingMerge, Groups) {
  const Soup a = box({0, 0, 0}, {1, 1, 1});
  struct Case {
    const char* name;
    std::vector<Soup> cutters;
    std::size_t out;
    mpq_class first_volume;
  };
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"one", {a}, 1, 1},
      {"side by side", {a, box({1, 0, 0}, {2, 1, 1})}, 1, 2},
      {"hairline gap", {a, box({1 + 0x1p-17, 0, 0}, {2, 1, 1})}, 1, 2},
      {"edge only", {a, box({1, 1, 0}, {2, 2, 1})}, 2, 1},
      {"overlapping, not facing", {a, box({0.5, 0.5, 0.5}, {1.5, 1.5, 1.5})}, 2, 1},
      {"two through a third", {a, box({1, 0, 0}, {2, 1, 1}), box({0, 1, 0}, {1, 2, 1})}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const budget::Counters before = budget::save_counters();
    const auto out = abutting::merge_abutting_components(c.cutters);
    const budget::Counters after = budget::save_counters();
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.incidence_op, before.incidence_op);
    ASSERT_EQ(out.size(), c.out);
    if (c.out == 0) continue;
    EXPECT_EQ(volume(out[0]), c.first_volume);
    EXPECT_TRUE(exact_topology::strict_closed(out[0]));
  }
}

TEST(MeshBridge, Conversions) {
  Mesh m;
  m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0.1f, 0, 0, NAN, 0, 0};
  m.indices = {0, 1, 2, 0, 1, 9, 0, 1, 4, 3, 1, 2, 0};
  const Soup s = mesh_bridge::mesh_to_tris(m);
  ASSERT_EQ(s.size(), 2u);  // the index past the vertices, the NaN and the trailing index are skipped
  EXPECT_EQ(s[1][0][0], 6554.0 / 65536.0);
  const Mesh flat = mesh_bridge::tris_to_mesh_impl(Soup{{{{0, 0, 2}, {1, 1, 2}, {2, 2, 2}}}}, true);
  ASSERT_TRUE(flat.plane_tags);
  EXPECT_EQ((*flat.plane_tags)[0].normal, (Vec3d{0, 0, 1}));
  EXPECT_EQ((*flat.plane_tags)[0].offset, 2.0);
  EXPECT_FALSE(mesh_bridge::tris_to_mesh_impl(s, false).plane_tags);
}

// A kernel result can hold corners that are distinct as exact points but round onto one 32-bit
// point; the triangles joining them have no area, and their zero-length edge made a closed result
// fail the strict audits. Here a unit box carries such a pair of triangles (a double-sided needle
// between a corner and a point 1e-12 beside it): converted, only the box is left.
TEST(MeshBridge, CornersRoundingOntoOnePointAreDropped) {
  const Soup cube = box({0, 0, 0}, {1, 1, 1});
  const Point3 p{1, 0, 0}, q{1 + 1e-12, 0, 0}, r{0.5, 0.5, 0};
  ASSERT_NE(p, q);
  Soup needle = cube;
  needle.push_back({p, q, r});
  needle.push_back({q, p, r});
  for (const bool planes : {false, true}) {
    SCOPED_TRACE(planes);
    const Mesh m = mesh_bridge::tris_to_mesh_impl(needle, planes);
    EXPECT_EQ(m.triangle_count(), cube.size());
    EXPECT_TRUE(exact_topology::strict_closed_mesh(m));
    EXPECT_EQ(volume(soup_of(m)), 1);
    if (planes) {
      ASSERT_TRUE(m.plane_tags);
      EXPECT_EQ(m.plane_tags->size(), cube.size());
    }
  }
  // Corners that stay apart in 32 bits are kept, flat or not.
  const Mesh flat = mesh_of(Soup{{{{0, 0, 0}, {1e-6, 0, 0}, {2e-6, 0, 0}}}});
  EXPECT_EQ(flat.triangle_count(), 1u);
}

TEST(MeshBridge, SubtractMany) {
  const Mesh host = mesh_of(box({0, 0, 0}, {4, 1, 1}));
  mesh_bridge::start_operation();
  // Cutters that miss: unchanged, exact, and the host's mesh on request.
  {
    const std::vector<Mesh> miss{mesh_of(box({10, 0, 0}, {11, 1, 1}))};
    auto r = mesh_bridge::subtract_many_with_conformity(host, miss, true, true);
    EXPECT_EQ(r.result, mesh_bridge::ManyResult::Unchanged);
    EXPECT_TRUE(r.exact);
    ASSERT_TRUE(r.unchanged_mesh);
    EXPECT_EQ(volume(soup_of(*r.unchanged_mesh)), 4);
    r = mesh_bridge::subtract_many_with_conformity(host, miss, true, false);
    EXPECT_FALSE(r.unchanged_mesh);
  }
  // Three slots, two of them overlapping: two batches, 11/4 left, closed.
  {
    const std::vector<Mesh> slots{mesh_of(box({0.5, -1, -1}, {1, 2, 2})), mesh_of(box({2, -1, -1}, {2.5, 2, 2})),
                                  mesh_of(box({2.25, -1, -1}, {2.75, 2, 2}))};
    const auto r = mesh_bridge::subtract_many_with_conformity(host, slots, true, false);
    ASSERT_EQ(r.result, mesh_bridge::ManyResult::Difference);
    EXPECT_TRUE(r.exact);
    EXPECT_EQ(r.batches, 2u);
    const Soup s = soup_of(r.difference);
    EXPECT_EQ(volume(s), mpq_class(11, 4));
    EXPECT_TRUE(testing::soup_closed(s));
  }
  // Two abutting cutters merge into one component, and the shared wall leaves nothing behind.
  {
    const std::vector<Mesh> pair{mesh_of(box({1, 0.25, 0.25}, {2, 0.75, 0.75})),
                                 mesh_of(box({2, 0.25, 0.25}, {3, 0.75, 0.75}))};
    const auto r = mesh_bridge::subtract_many_with_conformity(host, pair, true, false);
    ASSERT_EQ(r.result, mesh_bridge::ManyResult::Difference);
    EXPECT_EQ(r.components, 1u);
    const Soup s = soup_of(r.difference);
    EXPECT_EQ(volume(s), mpq_class(7, 2));
    EXPECT_TRUE(exact_topology::strict_closed(s));
    EXPECT_FALSE(testing::any_in_plane(s, 0, 2.0));
  }
}

TEST(MeshBridge, EntriesAndBudget) {
  const Mesh a = mesh_of(box({0, 0, 0}, {1, 1, 1}));
  const Mesh b = mesh_of(box({0.5, 0, 0}, {1.5, 1, 1}));
  mesh_bridge::start_operation();
  const auto d = mesh_bridge::subtract_with_change(a, b, true);
  EXPECT_TRUE(d.changed && d.complete);
  EXPECT_EQ(volume(soup_of(d.mesh)), mpq_class(1, 2));
  const auto u = mesh_bridge::union_with_conformity(a, b);
  EXPECT_TRUE(u.complete);
  EXPECT_TRUE(u.mesh.plane_tags);
  EXPECT_EQ(volume(soup_of(u.mesh)), mpq_class(3, 2));
  const auto i = mesh_bridge::intersection_tris(a, b);
  EXPECT_TRUE(i.complete);
  EXPECT_EQ(volume(i.soup), mpq_class(1, 2));

  const budget::Counters saved = budget::save_counters();
  budget::op_cap() = 1;
  budget::count() = 1;
  const auto refused = mesh_bridge::subtract_with_change(a, b, true);
  EXPECT_TRUE(refused.mesh.is_empty());
  EXPECT_FALSE(refused.changed || refused.complete);
  const std::vector<Mesh> one{b};
  EXPECT_EQ(mesh_bridge::subtract_many_with_conformity(a, one, true, false).result, mesh_bridge::ManyResult::Refused);
  budget::load_counters(saved);
}

TEST(NaryUnion, ArrangeMeshes) {
  const std::vector<Mesh> three{mesh_of(box({0, 0, 0}, {1, 1, 1})), mesh_of(box({1, 0, 0}, {2, 1, 1})),
                                mesh_of(box({0, 1, 0}, {1, 2, 1}))};
  const Mesh u = nary_union::arrange(three, true);
  const Soup s = soup_of(u);
  EXPECT_EQ(volume(s), 3);
  EXPECT_TRUE(testing::soup_closed(s));
  EXPECT_TRUE(nary_union::survives_consolidation_closed(u));
  EXPECT_FALSE(nary_union::survives_consolidation_closed(Mesh{}));
  // An exhausted element budget: an empty mesh, the meshes unread.
  const budget::Counters saved = budget::save_counters();
  budget::elem_cap() = 1;
  budget::elem_count() = 1;
  EXPECT_TRUE(nary_union::arrange(three, true).is_empty());
  budget::load_counters(saved);
}

}  // namespace
}  // namespace korvo::geometry::kernel
