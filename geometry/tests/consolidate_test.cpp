// The coplanar consolidation: plane buckets, ring operations, plans, emission, the candidate
// checks and the driver on fragmented closed solids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "csg/consolidate/buckets.hpp"
#include "csg/consolidate/candidates.hpp"
#include "csg/consolidate/driver.hpp"
#include "csg/consolidate/emit.hpp"
#include "csg/consolidate/plans.hpp"
#include "csg/consolidate/point_grid.hpp"
#include "csg/consolidate/preservation.hpp"
#include "csg/consolidate/ring_ops.hpp"
#include "csg/consolidate/source_boundary.hpp"
#include "csg/consolidate/supported_cells.hpp"
#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::csg::consolidate;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::unit_cube;

// ---- Fixtures: closed solids made of voxels, fragmented on purpose ----

// The boundary of a set of unit voxels scaled by `size`: every face between a filled and an
// empty voxel as two triangles, outward. Strictly closed for sets without edge-only contacts.
Mesh voxels(const std::set<std::array<int, 3>>& filled, float size = 1.0F) {
  Mesh m;
  auto filled_at = [&](int x, int y, int z) { return filled.contains({x, y, z}); };
  auto quad = [&](std::array<std::array<float, 3>, 4> q) {
    const auto base = static_cast<std::uint32_t>(m.vertex_count());
    for (const auto& p : q) m.positions.insert(m.positions.end(), {p[0] * size, p[1] * size, p[2] * size});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  };
  for (const auto& [x, y, z] : filled) {
    const float X = static_cast<float>(x), Y = static_cast<float>(y), Z = static_cast<float>(z);
    if (!filled_at(x - 1, y, z)) quad({{{X, Y, Z}, {X, Y, Z + 1}, {X, Y + 1, Z + 1}, {X, Y + 1, Z}}});
    if (!filled_at(x + 1, y, z)) quad({{{X + 1, Y, Z}, {X + 1, Y + 1, Z}, {X + 1, Y + 1, Z + 1}, {X + 1, Y, Z + 1}}});
    if (!filled_at(x, y - 1, z)) quad({{{X, Y, Z}, {X + 1, Y, Z}, {X + 1, Y, Z + 1}, {X, Y, Z + 1}}});
    if (!filled_at(x, y + 1, z)) quad({{{X, Y + 1, Z}, {X, Y + 1, Z + 1}, {X + 1, Y + 1, Z + 1}, {X + 1, Y + 1, Z}}});
    if (!filled_at(x, y, z - 1)) quad({{{X, Y, Z}, {X, Y + 1, Z}, {X + 1, Y + 1, Z}, {X + 1, Y, Z}}});
    if (!filled_at(x, y, z + 1)) quad({{{X, Y, Z + 1}, {X + 1, Y, Z + 1}, {X + 1, Y + 1, Z + 1}, {X, Y + 1, Z + 1}}});
  }
  return m;
}

std::set<std::array<int, 3>> block(int nx, int ny, int nz) {
  std::set<std::array<int, 3>> s;
  for (int x = 0; x < nx; ++x) {
    for (int y = 0; y < ny; ++y) {
      for (int z = 0; z < nz; ++z) s.insert({x, y, z});
    }
  }
  return s;
}

// Each triangle split k times into four at its edge midpoints (the midpoints of a shared edge
// coincide, so a closed mesh stays closed).
Mesh subdivided(const Mesh& in, int k) {
  Mesh m = in;
  for (int level = 0; level < k; ++level) {
    Mesh out;
    for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
      std::array<std::array<float, 3>, 3> p;
      for (int c = 0; c < 3; ++c) {
        const float* q = &m.positions[3 * std::size_t{m.indices[t + static_cast<std::size_t>(c)]}];
        p[c] = {q[0], q[1], q[2]};
      }
      auto mid = [&](int a, int b) {
        return std::array<float, 3>{(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2};
      };
      const auto m01 = mid(0, 1), m12 = mid(1, 2), m20 = mid(2, 0);
      for (const auto& tri : {std::array{p[0], m01, m20}, std::array{m01, p[1], m12}, std::array{m20, m12, p[2]},
                              std::array{m01, m12, m20}}) {
        const auto base = static_cast<std::uint32_t>(out.vertex_count());
        for (const auto& v : tri) out.positions.insert(out.positions.end(), v.begin(), v.end());
        out.indices.insert(out.indices.end(), {base, base + 1, base + 2});
      }
    }
    m = std::move(out);
  }
  return m;
}

double mesh_volume(const Mesh& m) {
  double v = 0.0;
  for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
    const float* a = &m.positions[3 * std::size_t{m.indices[t]}];
    const float* b = &m.positions[3 * std::size_t{m.indices[t + 1]}];
    const float* c = &m.positions[3 * std::size_t{m.indices[t + 2]}];
    v += static_cast<double>(a[0]) * (static_cast<double>(b[1]) * c[2] - static_cast<double>(b[2]) * c[1]) -
         static_cast<double>(a[1]) * (static_cast<double>(b[0]) * c[2] - static_cast<double>(b[2]) * c[0]) +
         static_cast<double>(a[2]) * (static_cast<double>(b[0]) * c[1] - static_cast<double>(b[1]) * c[0]);
  }
  return v / 6.0;
}

std::string grid_volume(const Mesh& m) {
  const auto g = exact_topology::kernel_grid::analyze(m, true);
  return g ? kernel::to_decimal(g->six_volume) : std::string("defect ") + std::string(to_string(g.error()));
}

// ---- Buckets ----

TEST(ConsolidateBuckets, KeysTagsAndRoundingSplitMerge) {
  // A triangle on z = 0.5 and one 2^-19 away from the tag's plane.
  Mesh m = make_mesh({{0, 0, 0.5F}, {1, 0, 0.5F}, {0, 1, 0.5F}, {0, 0, 0.5F + 0x1p-19F}, {1, 0, 0.5F + 0x1p-19F},
                      {0, 1, 0.5F + 0x1p-19F}},
                     {0, 1, 2, 3, 4, 5});
  m.plane_tags = std::vector<PlaneTag>{{{0, 0, 1}, 0.5}, {{0, 0, 1}, 0.5}};
  auto b = buckets::build(m);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.begin()->first, (PlaneKey{0, 0, 1000, 500000}));
  EXPECT_TRUE(b.begin()->second.front().source_plane.has_value());
  EXPECT_FALSE(std::next(b.begin())->second.front().source_plane.has_value());  // off its tag

  Mesh wrong_count = m;
  wrong_count.plane_tags->pop_back();
  for (const auto& [k, tris] : buckets::build(wrong_count)) EXPECT_FALSE(tris.front().source_plane) << k[3];

  // Offsets rounding to kd and kd + 1 from one tagged plane merge; at coordinates of 128 or
  // untagged they stay apart.
  // Offsets 0.6e-6 and 0.4e-6 round to keys 1 and 0; the tag's plane lies between.
  const float z = 0.0000006F, z2 = 0.0000004F;
  auto pair_at = [&](float at, bool tag) {
    Mesh p = make_mesh({{at, 0, z}, {at + 1, 0, z}, {at, 1, z}, {at, 0, z2}, {at + 1, 0, z2}, {at, 1, z2}},
                       {0, 1, 2, 3, 4, 5});
    if (tag) p.plane_tags = std::vector<PlaneTag>{{{0, 0, 1}, 0.0000005}, {{0, 0, 1}, 0.0000005}};
    return p;
  };
  struct Case {
    const char* name;
    Mesh mesh;
    std::size_t buckets_after;
    std::size_t merged;
  };
  const Case cases[] = {{"tagged near the origin", pair_at(0, true), 1, 1},
                        {"tagged at 128", pair_at(128, true), 2, 0},
                        {"untagged", pair_at(0, false), 2, 0}};
  for (const auto& c : cases) {
    auto bk = buckets::build(c.mesh);
    ASSERT_EQ(bk.size(), 2u) << c.name;
    const auto merged = plane_merge::merge_rounding_split_buckets(bk);
    EXPECT_EQ(bk.size(), c.buckets_after) << c.name;
    EXPECT_EQ(merged.size(), c.merged) << c.name;
  }
  // Short meshes, out-of-range indices and tiny triangles are left out.
  EXPECT_TRUE(buckets::build(make_mesh({{0, 0, 0}, {1, 0, 0}}, {0, 1})).empty());
  EXPECT_TRUE(buckets::build(make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3})).empty());
  EXPECT_TRUE(buckets::build(make_mesh({{0, 0, 0}, {1e-6F, 0, 0}, {0, 1e-6F, 0}}, {0, 1, 2})).empty());
}

// ---- Ring operations ----

TEST(ConsolidateRings, WeldRecords) {
  // Extent 1: tolerance 2^-13. A point 1e-5 on is merged without a record; 2e-4 on is kept.
  const auto w = ring_ops::weld_near_coincident_2d_tracked({{0, 0}, {1e-5, 0}, {2e-4 + 1e-5, 0}, {1, 0}, {1, 1}, {0, 1}});
  EXPECT_EQ(w.ring.size(), 5u);
  EXPECT_TRUE(w.welds.empty());
  // Across the seam (extent 2: tolerance 2^-12): the last kept point is merged into the first,
  // recorded as removed before it; the point merged into it moves along, invisible at 1e-4.
  const auto seam = ring_ops::weld_near_coincident_2d_tracked({{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 2e-4}, {0, 1e-4}});
  ASSERT_EQ(seam.ring.size(), 4u);
  ASSERT_EQ(seam.welds.size(), 1u);
  EXPECT_TRUE(seam.welds[0].removed_before);
  EXPECT_EQ(seam.welds[0].kept, (P2{0, 0}));
  EXPECT_EQ(seam.welds[0].removed, (P2{0, 2e-4}));
  // Triangles are never welded.
  EXPECT_EQ(ring_ops::weld_near_coincident_2d_tracked({{0, 0}, {1e-9, 0}, {0, 1}}).ring.size(), 3u);
}

TEST(ConsolidateRings, SimplifyAndNoise) {
  // A midpoint on a side goes, even when a hole touches it.
  const std::vector<Ring> rings{{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, {{1, 0}, {1.5, 1}, {0.5, 1}}};
  const std::vector<bool> keep{true, true};
  EXPECT_EQ(ring_ops::simplify_with_guard(0, rings, rings, keep), (Ring{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
  // A nearly collinear point is kept when another ring's point lies in the triangle it cuts off.
  const std::vector<Ring> guarded{{{0, 0}, {1, -1e-5}, {2, 0}, {2, 2}, {0, 2}}, {{1, -0.5e-5}, {1.1, -3}, {0.9, -3}}};
  EXPECT_EQ(ring_ops::simplify_with_guard(0, guarded, guarded, keep).size(), 5u);

  struct Case {
    const char* name;
    Ring ring;
    double unit_scale;
    bool noise;
  };
  const Case cases[] = {
      {"1 x 0.001 at unit scale 1", {{0, 0}, {1, 0}, {1, 0.001}, {0, 0.001}}, 1.0, false},
      {"1 x 0.001 at unit scale 0.1", {{0, 0}, {1, 0}, {1, 0.001}, {0, 0.001}}, 0.1, true},
      {"1 x 1e-5", {{0, 0}, {1, 0}, {1, 1e-5}, {0, 1e-5}}, 1.0, true},
      {"two points", {{0, 0}, {1, 0}}, 1.0, true},
      {"NaN area", {{0, 0}, {NAN, 0}, {1, 1}}, 1.0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ring_ops::ring_is_noise(c.ring, 0.01, c.unit_scale), c.noise) << c.name;
  // A noisy outer ring drops its shape with every hole.
  const auto clean = ring_ops::regions::clean_shapes({{{{0, 0}, {1, 0}, {1, 1e-5}, {0, 1e-5}}, {{0.2, 0}, {0.3, 0}, {0.3, 1e-6}}},
                                                      {{{0, 1}, {1, 1}, {1, 2}, {0, 2}}}},
                                                     100.0, 1.0);
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_EQ(clean[0].outer.size(), 4u);
}

TEST(ConsolidateRings, RingsWithoutARemovablePointComeBackAsTheyAre) {
  // A plane none of whose rings has a point near its neighbours' line is left as it is, at one
  // guard test per point of each ring the removal would have passed over; one such point anywhere
  // in the plane (a hole, another shape) and the removal runs on every ring.
  const Ring square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Ring hole{{0.25, 0.25}, {0.25, 0.75}, {0.75, 0.75}, {0.75, 0.25}};
  const Ring bent_hole{{0.25, 0.25}, {0.25, 0.75}, {0.5, 0.75 + 1e-7}, {0.75, 0.75}, {0.75, 0.25}};
  const Ring far_square{{2, 0}, {3, 0}, {3, 1}, {2, 1}};
  const Ring bent_far_square{{2, 0}, {2.5, -1e-7}, {3, 0}, {3, 1}, {2, 1}};
  const Ring thin{{0, 0}, {1, 0}, {1, 1e-5}, {0, 1e-5}};
  struct Case {
    const char* name;
    std::vector<std::vector<Ring>> shapes;
    std::vector<std::size_t> outer_sizes;  // per kept shape
    std::vector<std::size_t> hole_sizes;   // every kept hole, in order
    long long guard_tests;                 // -1: not checked
  };
  const Case cases[] = {
      {"a square with a hole", {{square, hole}}, {4}, {4}, 8},
      {"two squares", {{square}, {far_square}}, {4, 4}, {}, 8},
      {"a triangle is never simplified", {{{{0, 0}, {1, 0}, {0, 1}}}}, {3}, {}, 0},
      {"a noisy outer drops its holes untested", {{thin, hole}, {far_square}}, {4}, {}, 8},
      {"a removable point on the hole", {{square, bent_hole}}, {4}, {4}, -1},
      {"a removable point on another shape", {{square, hole}, {bent_far_square}}, {4, 4}, {4}, -1},
  };
  for (const Case& c : cases) {
    const ring_ops::GuardScope scope;
    const auto clean = ring_ops::regions::clean_shapes(c.shapes, 3.0, 1.0);
    std::vector<std::size_t> outer_sizes, hole_sizes;
    for (const auto& shape : clean) {
      outer_sizes.push_back(shape.outer.size());
      for (const Ring& h : shape.holes) hole_sizes.push_back(h.size());
    }
    EXPECT_EQ(outer_sizes, c.outer_sizes) << c.name;
    EXPECT_EQ(hole_sizes, c.hole_sizes) << c.name;
    if (c.guard_tests >= 0) {
      EXPECT_EQ(ring_ops::GuardScope::tests(), static_cast<std::uint64_t>(c.guard_tests)) << c.name;
    }
  }
  // Untouched rings keep their points and order.
  const auto clean = ring_ops::regions::clean_shapes({{square, hole}}, 3.0, 1.0);
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_EQ(clean[0].outer, square);
  EXPECT_EQ(clean[0].holes, std::vector<Ring>{hole});
}

TEST(ConsolidateRings, LongNearlyCollinearRunsGoEntirely) {
  // Sides carrying long runs of points 1e-3 apart (beyond the weld's reach), alternately 1e-9 off
  // the line: every point but the corners is removable, each removal tested against a chord
  // from the start of its run. The guard's work has to stay proportional to the run, or its
  // allowance runs out part way and leaves the rest of the run behind.
  struct Case {
    const char* name;
    int side;
    bool diagonal;  // the square turned by 45 degrees
    double hole;    // side of a square hole in the middle (0: none)
    double far;     // one run only, at the foot of a square this wide (0: runs on all four sides)
  };
  const Case cases[] = {{"axis-aligned sides", 12500, false, 0.0, 0.0},
                        {"turned sides", 12500, true, 0.0, 0.0},
                        {"sides around a hole", 12500, false, 1.0, 0.0},
                        // The run is a tiny part of the ring's box: its points crowd into a
                        // few cells of any grid sized by the point count.
                        {"one run in the corner of a wide ring", 20000, false, 0.0, 4096.0}};
  for (const Case& c : cases) {
    Ring ring;
    const double len = c.side * 1e-3;
    for (int s = 0; s < (c.far > 0 ? 1 : 4); ++s) {
      for (int i = 0; i < c.side; ++i) {
        const double t = len * i / c.side, off = (i % 2) * 1e-9;
        P2 p;
        switch (s) {
          case 0: p = {t, off}; break;
          case 1: p = {len - off, t}; break;
          case 2: p = {len - t, len - off}; break;
          default: p = {off, len - t}; break;
        }
        if (c.diagonal) p = {p[0] - p[1], p[0] + p[1]};
        ring.push_back(p);
      }
    }
    if (c.far > 0) ring.insert(ring.end(), {{c.far, 0}, {c.far, c.far}, {0, c.far}});
    std::vector<Ring> shape{ring};
    if (c.hole > 0) {
      const double a = len / 2 - c.hole / 2, b = len / 2 + c.hole / 2;
      shape.push_back({{a, a}, {a, b}, {b, b}, {b, a}});
    }
    const ring_ops::GuardScope scope;
    const auto clean = ring_ops::regions::clean_shapes({shape}, len * len, 1.0);
    ASSERT_EQ(clean.size(), 1u) << c.name;
    EXPECT_EQ(clean[0].outer.size(), 4u) << c.name;
    EXPECT_EQ(clean[0].holes.size(), c.hole > 0 ? 1u : 0u) << c.name;
    EXPECT_LT(ring_ops::GuardScope::tests(), ring_ops::kGuardTestLimit) << c.name;
  }
}

TEST(ConsolidateSeams, PointSearchReportsTheBoxAndStaysLocal) {
  // Every point in the box comes back, once, in ascending order; and a search around one point
  // reports a handful, however the points crowd: the seam points of a finely divided opening in
  // one corner of a wide plane all fall in a speck of its box.
  struct Case {
    const char* name;
    std::vector<PointGrid2::Pt> points;
  };
  std::vector<PointGrid2::Pt> corner, line, grid;
  for (int i = 0; i < 20000; ++i) {
    const double a = 2 * M_PI * i / 20000;
    corner.push_back({0.25 * std::cos(a), 0.25 * std::sin(a)});
    line.push_back({i * 1e-3, (i % 2) * 1e-9});
  }
  corner.push_back({1000.0, 1000.0});
  line.push_back({20.0, 20.0});
  for (int x = 0; x < 150; ++x) {
    for (int y = 0; y < 150; ++y) grid.push_back({x * 0.01, y * 0.01});
  }
  grid.push_back({NAN, 0.0});
  const Case cases[] = {{"an opening in the corner of a wide plane", corner},
                        {"a densely sampled side", line},
                        {"a regular grid with a non-finite point", grid}};
  constexpr double kNear = 1e-4;
  for (const Case& c : cases) {
    const PointGrid2 tree(c.points);
    std::size_t most = 0;
    for (std::size_t q = 0; q < c.points.size(); q += 97) {
      const auto& p = c.points[q];
      if (!std::isfinite(p[0])) continue;
      std::vector<std::size_t> got;
      tree.query(p[0] - kNear, p[1] - kNear, p[0] + kNear, p[1] + kNear, [&](std::size_t i) { got.push_back(i); });
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
      ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << c.name;
      for (std::size_t i = 0; i < c.points.size(); ++i) {
        const auto& o = c.points[i];
        if (std::fabs(o[0] - p[0]) <= kNear && std::fabs(o[1] - p[1]) <= kNear) {
          ASSERT_TRUE(std::binary_search(got.begin(), got.end(), i)) << c.name << " misses " << i << " near " << q;
        }
      }
      most = std::max(most, got.size());
    }
    EXPECT_LE(most, 40u) << c.name;
  }
  // Non-finite bounds report everything.
  const PointGrid2 tree(grid);
  std::size_t all = 0;
  tree.query(NAN, 0, 1, 1, [&](std::size_t) { ++all; });
  EXPECT_EQ(all, grid.size());
}

// ---- Plans and emission ----

TEST(ConsolidatePlans, RegionsLooseTrianglesAndGroups) {
  supported_cells::Supported none;
  // A square of two triangles: one region, four corners, no loose triangles.
  Mesh square = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
  auto b = buckets::build(square);
  auto planned = plans::build(b, {}, none, 1.0);
  ASSERT_EQ(planned.plans.size(), 1u);
  EXPECT_TRUE(planned.plans[0].triangles.empty());
  ASSERT_EQ(planned.plans[0].regions.size(), 1u);
  EXPECT_EQ(planned.plans[0].regions[0].outer.size(), 4u);
  const auto emitted = conform::emit::emit_plans(planned.plans, false);
  EXPECT_TRUE(emitted.ok);
  EXPECT_EQ(emitted.mesh.triangle_count(), 2u);
  ASSERT_TRUE(planned.plans[0].regions[0].triangulation.has_value());
  EXPECT_EQ(conform::emit::emit_plans(planned.plans, false).mesh.positions, emitted.mesh.positions);  // cached

  // One triangle stays loose.
  auto one = buckets::build(make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}));
  const auto p1 = plans::build(one, {}, none, 1.0);
  EXPECT_EQ(p1.plans[0].triangles.size(), 1u);
  EXPECT_TRUE(p1.plans[0].regions.empty());

  // Two exactly coplanar islands: two regions, no retry geometry.
  Mesh islands = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 0, 0}, {4, 0, 0}, {3, 1, 0}}, {0, 1, 2, 3, 4, 5});
  const auto p2 = plans::build(buckets::build(islands), {}, none, 1.0);
  EXPECT_EQ(p2.plans[0].regions.size(), 2u);
  EXPECT_FALSE(p2.plans[0].retry_geometry.has_value());
  // Tilted slightly against each other (same bucket, not exactly coplanar): retry geometry kept.
  islands.positions[17] = 1e-7F;
  const auto p3 = plans::build(buckets::build(islands), {}, none, 1.0);
  ASSERT_EQ(p3.plans.size(), 1u);
  EXPECT_TRUE(p3.plans[0].retry_geometry.has_value());

  // A non-finite corner never reaches the polygon library: the bucket's triangles stay loose.
  std::vector<PlaneTri> with_nan = buckets::build(square).begin()->second;
  with_nan[1].vertices[2][0] = NAN;
  const auto loose = plan::plan_one(with_nan, false, 0, false, 1.0, 0.0);
  EXPECT_EQ(loose.triangles.size(), 2u);
  EXPECT_TRUE(loose.regions.empty());

  // Groups: side by side along x, stacked along y, overlapping.
  using plan::disjoint::separated_groups;
  const Ring a{{0, 0}, {1, 0}, {0, 1}}, right{{2, 0}, {3, 0}, {2, 1}}, above{{0, 2}, {1, 2}, {0, 3}},
      overlapping{{0.5, 0}, {1.5, 0}, {0.5, 1}};
  EXPECT_EQ(separated_groups({a}, {right}), (plan::Groups{{0}, {1}}));
  const Ring above_wide{{-1, 2}, {2, 2}, {0, 3}};
  EXPECT_EQ(separated_groups({a}, {above_wide}), (plan::Groups{{0}, {1}}));
  EXPECT_FALSE(separated_groups({a}, {overlapping}).has_value());
  EXPECT_FALSE(separated_groups({a}, {Ring{{NAN, 0}, {1, 0}, {0, 1}}}).has_value());
  (void)above;
}

// A flat n x n slab on z = 0 made of unit cells, two triangles each (the diagonal alternating by
// `pattern`), leaving out the cells listed as openings.
Mesh slab_with_openings(int n, const std::set<std::array<int, 2>>& openings, int pattern) {
  Mesh m;
  for (int x = 0; x < n; ++x) {
    for (int y = 0; y < n; ++y) {
      if (openings.contains({x, y})) continue;
      const auto base = static_cast<std::uint32_t>(m.vertex_count());
      const float X = static_cast<float>(x), Y = static_cast<float>(y);
      m.positions.insert(m.positions.end(), {X, Y, 0, X + 1, Y, 0, X + 1, Y + 1, 0, X, Y + 1, 0});
      if (((x * 7 + y * 3) >> pattern) % 2 == 0) {
        m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
      } else {
        m.indices.insert(m.indices.end(), {base, base + 1, base + 3, base + 1, base + 2, base + 3});
      }
    }
  }
  return m;
}

double twice_area(const Ring& r) {
  double a = 0;
  for (std::size_t i = 0; i < r.size(); ++i) a += r[i][0] * r[(i + 1) % r.size()][1] - r[i][1] * r[(i + 1) % r.size()][0];
  return a;
}

TEST(ConsolidatePlans, UnionKeepsEveryHole) {
  // The union of a plane's triangles is built in stages; a hole must come back as a hole of its
  // region (never folded into the outer ring through a zero-width slit, which the triangulation
  // then fills), however the stages cut the plane.
  struct Case {
    const char* name;
    int n;
    std::set<std::array<int, 2>> openings;
    int pattern;
    std::size_t regions;
    std::size_t holes;
  };
  std::set<std::array<int, 2>> ring_opening;  // a 3 x 3 opening around a kept island cell
  for (int x = 4; x < 7; ++x) {
    for (int y = 2; y < 5; ++y) {
      if (x != 5 || y != 3) ring_opening.insert({x, y});
    }
  }
  std::set<std::array<int, 2>> ring_and_two = ring_opening;
  ring_and_two.insert({{1, 1}, {2, 7}});
  const Case cases[] = {
      {"two openings", 8, {{3, 6}, {5, 3}}, 2, 1, 2},
      {"two openings, other diagonals", 8, {{3, 5}, {6, 2}}, 1, 1, 2},
      {"three openings", 8, {{1, 6}, {3, 3}, {5, 6}}, 0, 1, 3},
      {"four openings, three in a row", 8, {{1, 2}, {1, 4}, {3, 4}, {5, 4}}, 1, 1, 4},
      {"three openings in a larger slab", 12, {{2, 10}, {7, 3}, {10, 6}}, 1, 1, 3},
      {"opening around an island", 9, ring_opening, 0, 2, 1},
      {"opening around an island and two more", 9, ring_and_two, 1, 2, 3},
  };
  supported_cells::Supported none;
  for (const Case& c : cases) {
    const auto planned = plans::build(buckets::build(slab_with_openings(c.n, c.openings, c.pattern)), {}, none, 1.0);
    ASSERT_EQ(planned.plans.size(), 1u) << c.name;
    const auto& plan = planned.plans[0];
    std::size_t holes = 0;
    double area = 0;
    for (const auto& r : plan.regions) {
      holes += r.holes.size();
      area += std::fabs(twice_area(r.outer)) / 2;
      for (const Ring& h : r.holes) {
        EXPECT_EQ(h.size(), 4u) << c.name;  // every opening here is a unit cell or a square
        area -= std::fabs(twice_area(h)) / 2;
      }
    }
    EXPECT_EQ(plan.regions.size(), c.regions) << c.name;
    EXPECT_EQ(holes, c.holes) << c.name;
    EXPECT_EQ(area, c.n * c.n - static_cast<double>(c.openings.size())) << c.name;
  }
}

TEST(ConsolidateEmit, OpenEdgeCounts) {
  // A cube with every triangle on its own vertices: closed at the 1e-4 grid.
  Mesh cube = subdivided(unit_cube(), 0);
  Mesh split;
  for (std::size_t t = 0; t < cube.indices.size(); ++t) {
    const float* p = &cube.positions[3 * std::size_t{cube.indices[t]}];
    split.positions.insert(split.positions.end(), {p[0], p[1], p[2]});
    split.indices.push_back(static_cast<std::uint32_t>(t));
  }
  EXPECT_EQ(conform::open_edges::count_open_boundary_edges_at(split, 10000.0), 0u);
  EXPECT_EQ(count_open_boundary_edges_exact(split), 0u);
  Mesh shifted = split;
  shifted.positions[0] += 0.6e-4F;  // rounds to another key at 1e-4
  EXPECT_GT(conform::open_edges::count_open_boundary_edges_at(shifted, 10000.0), 0u);
  Mesh zero = split;  // -0.0 is another vertex for the exact count
  for (float& v : zero.positions) {
    if (v == 0.0F) {
      v = -0.0F;
      break;
    }
  }
  EXPECT_GT(count_open_boundary_edges_exact(zero), 0u);
  // A triangle two of whose corners meet on the grid: one open count, no endpoint pair.
  const Mesh sliver = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1e-5F, 0}}, {0, 1, 2});
  EXPECT_EQ(conform::open_edges::count_open_boundary_edges_at(sliver, 10000.0), 1u);
  EXPECT_TRUE(conform::open_edges::open_edge_endpoints_at(sliver, 10000.0).empty());
  EXPECT_TRUE(preservation::public_weld_closed(split));
  Mesh missing = split;
  missing.indices.resize(missing.indices.size() - 6);
  EXPECT_FALSE(preservation::public_weld_closed(missing));
  EXPECT_TRUE(preservation::signed_boundary_worse(missing, split));
  EXPECT_FALSE(preservation::signed_boundary_worse(split, split));
}

TEST(ConsolidatePreservation, EdgeCoverage) {
  using preservation::Segment;
  const Segment s1{P3{0, 0, 0}, P3{0.6, 0, 0}}, s2{P3{0.6001, 0, 0}, P3{1, 0, 0}}, s3{P3{0.7, 0, 0}, P3{1, 0, 0}};
  EXPECT_TRUE(preservation::edge_covered_by({0, 0, 0}, {1, 0, 0}, {&s1, &s2}));   // gap within j
  EXPECT_FALSE(preservation::edge_covered_by({0, 0, 0}, {1, 0, 0}, {&s1, &s3}));  // gap of 0.1
  EXPECT_TRUE(preservation::edge_covered_by({0, 0, 0}, {1.5e-4, 0, 0}, {&s3, &s1}));  // short edge
  EXPECT_FALSE(preservation::edge_covered_by({0, 0, 0}, {1, 0, 0}, {}));
  const preservation::SegmentIndex index({s1, s2});
  EXPECT_TRUE(index.covers({0, 0, 0}, {1, 0, 0}));
  EXPECT_FALSE(index.covers({0, 1, 0}, {1, 1, 0}));
}

TEST(ConsolidateSourceBoundary, GraphAndRebuild) {
  auto tris_of = [](const Mesh& m) { return buckets::build(m).begin()->second; };
  const Mesh square = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3});
  const auto g = source_boundary_graph::partition(tris_of(square));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->components.size(), 1u);
  const auto r = source_boundary_graph::rings(g->triangles, g->components[0]);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0).size(), 4u);
  // One triangle reversed: the shared edge runs the same way twice.
  const Mesh reversed = make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 3, 2});
  std::vector<PlaneTri> both = tris_of(make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {0, 1, 2}));
  PlaneTri flipped = both[0];
  flipped.vertices = {P3{0, 0, 0}, P3{1, 1, 0}, P3{0, 1, 0}};
  both.push_back(flipped);
  std::swap(both[1].vertices[1], both[1].vertices[2]);
  EXPECT_FALSE(source_boundary_graph::partition(both).has_value());
  (void)reversed;
  // Two triangles meeting at a vertex only: two components.
  const Mesh bow = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}}, {0, 1, 2, 0, 3, 4});
  const auto gb = source_boundary_graph::partition(tris_of(bow));
  ASSERT_TRUE(gb.has_value());
  EXPECT_EQ(gb->components.size(), 2u);

  supported_cells::Supported none;
  const auto b = buckets::build(square);
  auto planned = plans::build(b, {}, none, 1.0);
  const auto rebuilt = source_boundary::build(planned.plans, b);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->vertex_count(), 4u);
  EXPECT_EQ(rebuilt->triangle_count(), 2u);
  planned.plans[0].id = 7;
  EXPECT_FALSE(source_boundary::build(planned.plans, b).has_value());
}

TEST(ConsolidateSupported, NeedlesAndUncertified) {
  // A closed tetrahedron with needle faces at a short edge: the needles are uncertified in an
  // empty record.
  const Mesh needle_tet =
      make_mesh({{0, 0, 0}, {1e-6F, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
  EXPECT_TRUE(supported_cells::has_uncertified_needle(needle_tet, {}));
  EXPECT_FALSE(supported_cells::has_uncertified_needle(unit_cube(), {}));
  EXPECT_TRUE(supported_cells::find_with_policy(buckets::build(unit_cube()), true, true).planes.empty());
  // Overlapping triangles in one bucket are not non-overlapping; edge neighbours are.
  const auto sq = buckets::build(make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}));
  EXPECT_TRUE(supported_cells::nonoverlapping(sq.begin()->second));
  const auto ov = buckets::build(make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1F, 0.1F, 0}, {1, 0.1F, 0}, {0.1F, 1, 0}},
                                           {0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(supported_cells::nonoverlapping(ov.begin()->second));
}

// ---- The driver on fragmented closed solids ----

struct Solid {
  const char* name;
  Mesh mesh;
  std::size_t hand_built;  // the fewest triangles that draw it
};

std::vector<Solid> solids() {
  std::set<std::array<int, 3>> frame = block(3, 3, 1);
  frame.erase({1, 1, 0});
  std::set<std::array<int, 3>> cavity = block(3, 3, 3);
  cavity.erase({1, 1, 1});
  std::set<std::array<int, 3>> ell = block(2, 1, 1);
  ell.insert({0, 1, 0});
  std::set<std::array<int, 3>> wall = block(8, 1, 4);
  for (const auto& w : {std::array{2, 0, 1}, std::array{2, 0, 2}, std::array{5, 0, 1}, std::array{5, 0, 2}}) wall.erase(w);
  return {{"block", voxels(block(2, 2, 2), 0.5F), 12},
          {"wall with two windows", voxels(wall, 0.25F), 52},
          {"long wall", voxels(block(8, 1, 4), 0.25F), 12},
          {"frame with a hole", voxels(frame), 32},
          {"cube with a cavity", voxels(cavity), 24},
          {"L prism", voxels(ell, 2.0F), 20}};
}

TEST(ConsolidateDriver, FragmentedSolidsStayClosedWithTheirExactVolume) {
  for (const Solid& s : solids()) {
    for (int k : {0, 1, 2}) {
      const Mesh input = subdivided(s.mesh, k);
      ASSERT_TRUE(exact_topology::strict_closed_mesh(input)) << s.name;
      const Mesh out = csg::consolidate_coplanar_with_unit_scale(input, 1.0);
      EXPECT_TRUE(exact_topology::strict_closed_mesh(out)) << s.name << " k=" << k;
      EXPECT_EQ(grid_volume(out), grid_volume(input)) << s.name << " k=" << k;
      EXPECT_LE(4 * out.triangle_count(), 5 * s.hand_built) << s.name << " k=" << k << ": " << out.triangle_count();
      if (std::getenv("KORVO_SHOW")) std::printf("%s k=%d: %zu -> %zu\n", s.name, k, input.triangle_count(), out.triangle_count());
    }
  }
}

// Random voxel solids, fragmented and consolidated: strictly closed with the exact grid volume of the input, and the
// same bytes when eight threads consolidate the same input at once.
TEST(ConsolidateDriver, RandomFragmentedSolidsKeepClosureAndVolume) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> extent(3, 5);
  int tried = 0;
  for (int round = 0; round < 200 && tried < 16; ++round) {
    // A block with one to three boxes of cells carved out: notches and steps where a box meets the
    // outside, holes where it runs through, cavities where it stays inside.
    const int n[3] = {extent(rng), extent(rng), extent(rng)};
    std::set<std::array<int, 3>> cells = block(n[0], n[1], n[2]);
    const int carved = 1 + round % 3;
    for (int c = 0; c < carved; ++c) {
      int lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::uniform_int_distribution<int>(0, n[a] - 1)(rng);
        hi[a] = std::uniform_int_distribution<int>(lo[a] + 1, n[a])(rng);
      }
      for (int x = lo[0]; x < hi[0]; ++x) {
        for (int y = lo[1]; y < hi[1]; ++y) {
          for (int z = lo[2]; z < hi[2]; ++z) cells.erase({x, y, z});
        }
      }
    }
    const float size = (round % 3 == 0) ? 0.25F : (round % 3 == 1 ? 1.0F : 3.0F);
    const Mesh solid = voxels(cells, size);
    // Cells that meet only along an edge or at a corner make no strictly closed surface.
    if (cells.empty() || !exact_topology::strict_closed_mesh(solid)) continue;
    ++tried;
    const int k = 1 + round % 2;
    const Mesh input = subdivided(solid, k);
    SCOPED_TRACE(::testing::Message() << "round " << round << ": " << cells.size() << " cells, k=" << k);
    const Mesh out = csg::consolidate_coplanar_with_unit_scale(input, 1.0);
    EXPECT_TRUE(exact_topology::strict_closed_mesh(out));
    EXPECT_EQ(grid_volume(out), grid_volume(input));
    EXPECT_LT(out.triangle_count(), input.triangle_count());
    if (tried % 4 != 0) continue;
    std::vector<Mesh> outs(8);
    std::vector<std::thread> threads;
    for (auto& o : outs) threads.emplace_back([&o, &input] { o = csg::consolidate_coplanar_with_unit_scale(input, 1.0); });
    for (auto& t : threads) t.join();
    for (const Mesh& o : outs) {
      EXPECT_EQ(o.positions, out.positions);
      EXPECT_EQ(o.indices, out.indices);
    }
  }
  EXPECT_GE(tried, 8);
}

// A closed solid from quads (outward, counter-clockwise) over shared corners.
Mesh from_quads(const std::vector<std::array<float, 3>>& corners, const std::vector<std::vector<std::uint32_t>>& faces) {
  Mesh m;
  for (const auto& c : corners) m.positions.insert(m.positions.end(), c.begin(), c.end());
  for (const auto& f : faces) {
    for (std::size_t i = 1; i + 1 < f.size(); ++i) m.indices.insert(m.indices.end(), {f[0], f[i], f[i + 1]});
  }
  return m;
}

TEST(ConsolidateDriver, ObliquePlanesStayClosed) {
  // A triangular prism with a 45-degree roof, and the same turned about two axes (coordinates
  // no longer dyadic).
  const Mesh roof = from_quads({{0, 0, 0}, {4, 0, 0}, {0, 2, 0}, {4, 2, 0}, {0, 0, 2}, {4, 0, 2}},
                               {{0, 2, 3, 1}, {0, 1, 5, 4}, {2, 4, 5, 3}, {0, 4, 2}, {1, 3, 5}});
  ASSERT_TRUE(exact_topology::strict_closed_mesh(roof));
  Mesh turned = roof;
  for (std::size_t i = 0; i + 2 < turned.positions.size(); i += 3) {
    const double x = turned.positions[i], y = turned.positions[i + 1], z = turned.positions[i + 2];
    const double c = std::cos(0.3), s = std::sin(0.3), c2 = std::cos(0.7), s2 = std::sin(0.7);
    const double x1 = c * x - s * y, y1 = s * x + c * y;
    turned.positions[i] = static_cast<float>(x1);
    turned.positions[i + 1] = static_cast<float>(c2 * y1 - s2 * z);
    turned.positions[i + 2] = static_cast<float>(s2 * y1 + c2 * z);
  }
  for (const Mesh* solid : {&roof, static_cast<const Mesh*>(&turned)}) {
    for (int k : {1, 2}) {
      const Mesh input = subdivided(*solid, k);
      ASSERT_TRUE(exact_topology::strict_closed_mesh(input));
      const Mesh out = csg::consolidate_coplanar_with_unit_scale(input, 1.0);
      EXPECT_TRUE(exact_topology::strict_closed_mesh(out)) << k;
      // Dyadic corners keep the exact volume; rounded ones stay within float noise of it.
      if (solid == &roof) {
        EXPECT_EQ(grid_volume(out), grid_volume(input)) << k;
        EXPECT_EQ(out.triangle_count(), 8u);
      } else {
        EXPECT_NEAR(mesh_volume(out), mesh_volume(input), 1e-4 * mesh_volume(input)) << k;
      }
      if (std::getenv("KORVO_SHOW")) std::printf("oblique k=%d: %zu -> %zu\n", k, input.triangle_count(), out.triangle_count());
    }
  }
}

TEST(ConsolidateDriver, SmallAndOpenInputs) {
  const Mesh one = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  EXPECT_EQ(csg::consolidate_coplanar_with_unit_scale(one, 1.0).indices, one.indices);
  Mesh five = one;
  five.indices = {0, 1, 2, 0, 1};
  EXPECT_EQ(csg::consolidate_coplanar_with_unit_scale(five, 1.0).indices, five.indices);
  // An open fragmented sheet is merged too.
  Mesh sheet = subdivided(make_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}), 2);
  EXPECT_EQ(csg::consolidate_coplanar_with_unit_scale(sheet, 1.0).triangle_count(), 2u);
  // The origin is carried.
  Mesh placed = subdivided(unit_cube(), 1);
  placed.origin = {100, 200, 300};
  EXPECT_EQ(csg::consolidate_coplanar_with_unit_scale(placed, 1.0).origin, placed.origin);
  // Non-finite coordinates come back without a crash.
  Mesh bad = subdivided(unit_cube(), 1);
  bad.positions[4] = NAN;
  (void)csg::consolidate_coplanar_with_unit_scale(bad, 1.0);
}

TEST(ConsolidateDriver, SubResultsComputeEachKeyOnce) {
  SubResults cache;
  const Mesh input = subdivided(unit_cube(), 1);
  const Switches a{true, false, false, true};
  const Mesh first = cache.run(input, a, 1.0);
  Switches b = a;
  b.check_scaled_degeneracy = true;  // not part of the key
  const Mesh again = cache.run(subdivided(unit_cube(), 0), b, 0.5);
  EXPECT_EQ(again.positions, first.positions);
}

TEST(ConsolidateDriver, SameBytesOnEveryRunAndThread) {
  const Mesh input = subdivided(solids()[2].mesh, 2);
  const Mesh reference = csg::consolidate_coplanar_with_unit_scale(input, 1.0);
  std::vector<Mesh> outs(8);
  std::vector<std::thread> threads;
  for (auto& o : outs) threads.emplace_back([&o, &input] { o = csg::consolidate_coplanar_with_unit_scale(input, 1.0); });
  for (auto& t : threads) t.join();
  for (const Mesh& o : outs) {
    EXPECT_EQ(o.positions, reference.positions);
    EXPECT_EQ(o.indices, reference.indices);
  }
}

}  // namespace
