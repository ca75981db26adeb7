#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "exact_topology/exact_topology.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "kernel/signed_volume.hpp"
#include "korvo/geometry/mesh.hpp"
#include "mesh/shared_memo.hpp"
#include "mesh_test_util.hpp"

namespace {

using namespace korvo::geometry;
using korvo::geometry::test::make_mesh;
using korvo::geometry::test::tetrahedron;
using korvo::geometry::test::unit_cube;

constexpr double kM = Mesh::kThinHeight;

TEST(MeshCleanup, DegenerateTriangleTest) {
  struct Case {
    const char* name;
    Mesh mesh;
    bool degenerate;
    bool needs_cleanup;
  };
  const Case cases[] = {
      {"two bit-identical corners", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, {0, 1, 2}), true, true},
      {"corners differing in the sign of zero", make_mesh({{0, 0, 0}, {-0.0F, 0, 0}, {1, 1, 0}}, {0, 1, 2}), false, true},
      {"needle 1:1e-6", make_mesh({{0, 0, 0}, {1e-6F, 0, 0}, {0.5F, 1, 0}}, {0, 1, 2}), true, true},
      {"ratio 50000", make_mesh({{0, 0, 0}, {2e-5F, 0, 0}, {1e-5F, 1, 0}}, {0, 1, 2}), false, false},
      {"ratio 20000", make_mesh({{0, 0, 0}, {5e-5F, 0, 0}, {2.5e-5F, 1, 0}}, {0, 1, 2}), false, false},
      {"ratio 200000", make_mesh({{0, 0, 0}, {5e-6F, 0, 0}, {2.5e-6F, 1, 0}}, {0, 1, 2}), true, true},
      {"flat with long edges", make_mesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 1, 2}), false, true},
      {"index out of range", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 3}), true, true},
      {"healthy", make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.mesh.is_degenerate_triangle(c.mesh.indices[0], c.mesh.indices[1], c.mesh.indices[2]), c.degenerate)
        << c.name;
    EXPECT_EQ(c.mesh.needs_degenerate_cleanup(), c.needs_cleanup) << c.name;
  }
  Mesh partial = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1});
  EXPECT_TRUE(partial.needs_degenerate_cleanup());
  partial.indices = {0, 1, 2, 0};
  EXPECT_TRUE(partial.needs_degenerate_cleanup());
  partial.indices.clear();
  EXPECT_FALSE(partial.needs_degenerate_cleanup());
}

// A closed tetrahedron whose faces at the short edge are needles.
Mesh needle_tetrahedron() {
  return make_mesh({{0, 0, 0}, {1e-6F, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

TEST(MeshCleanup, ClosedSolidKeepsItsNeedles) {
  Mesh closed = needle_tetrahedron();
  ASSERT_TRUE(exact_topology::strict_closed_mesh(closed));
  closed.drop_degenerate_triangles_unless_closed();
  EXPECT_EQ(closed.indices.size(), 12u);

  Mesh open = needle_tetrahedron();
  open.indices.resize(9);  // remove the healthy face (1, 2, 3)
  open.drop_degenerate_triangles_unless_closed();
  EXPECT_EQ(open.indices, (std::vector<std::uint32_t>{0, 3, 2}));

  // Healthy faces before, between and after the needles stay, in their order.
  Mesh mixed = make_mesh({{0, 0, 0}, {1e-6F, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}},
                         {4, 5, 6, 0, 2, 1, 0, 3, 2, 0, 1, 3, 5, 6, 4});
  mixed.drop_degenerate_triangles_unless_closed();
  EXPECT_EQ(mixed.indices, (std::vector<std::uint32_t>{4, 5, 6, 0, 3, 2, 5, 6, 4}));

  Mesh trailing = unit_cube();
  trailing.indices.push_back(0);  // not a multiple of 3: audited, not closed, trailing index removed
  trailing.drop_degenerate_triangles_unless_closed();
  EXPECT_EQ(trailing.indices.size(), 36u);
}

// A triangle (A, B, C) above a sliver (B, A, M) whose apex M joins the triangles below.
Mesh sliver_fixture() {
  return make_mesh({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, -1e-6F, 0}, {1, -1, 0}},
                   {0, 1, 2, /*sliver*/ 1, 0, 3, 0, 4, 3, 3, 4, 1});
}

TEST(MeshCleanup, ThinRemovalModes) {
  Mesh m0 = sliver_fixture();
  m0.plane_tags = std::vector<PlaneTag>(4);
  m0.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, kM);
  EXPECT_EQ(m0.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 4, 3, 3, 4, 1}));
  EXPECT_TRUE(m0.plane_tags.has_value());

  Mesh m1 = sliver_fixture();
  m1.plane_tags = std::vector<PlaneTag>(4);
  m1.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(m1.indices, (std::vector<std::uint32_t>{0, 3, 2, 3, 1, 2, 0, 4, 3, 3, 4, 1}));
  EXPECT_FALSE(m1.plane_tags.has_value());
  EXPECT_TRUE(exact_topology::strict_closed_mesh(m1) == false);  // open sheet, but no T-junction:
  // every interior edge is now used once in each direction.
  std::size_t vc = m1.vertex_count();
  EXPECT_EQ(vc, 5u);

  // Mode 2 repairs only exactly collinear slivers: this one is not collinear.
  Mesh m2 = sliver_fixture();
  m2.drop_thin_triangles_inner(Mesh::kThinRepairCollinear, kM);
  EXPECT_EQ(m2.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 4, 3, 3, 4, 1}));
}

TEST(MeshCleanup, CollinearSliverRepairInModeTwo) {
  // The apex lies exactly on AB: the sliver is flat and exactly collinear.
  Mesh m = make_mesh({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 0}, {1, -1, 0}}, {0, 1, 2, 1, 0, 3, 0, 4, 3, 3, 4, 1});
  m.drop_thin_triangles_inner(Mesh::kThinRepairCollinear, kM);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 3, 2, 3, 1, 2, 0, 4, 3, 3, 4, 1}));
}

TEST(MeshCleanup, FlatShadedRepairAddsVertexInModeOneOnly) {
  // Every triangle with its own vertices and normals.
  const std::array<float, 3> A{0, 0, 0}, B{2, 0, 0}, C{1, 1, 0}, M{1, -1e-6F, 0}, D{1, -1, 0};
  auto make = [&] {
    Mesh m = make_mesh({A, B, C, B, A, M, A, D, M, M, D, B}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    m.normals.clear();
    for (int i = 0; i < 12; ++i) m.normals.insert(m.normals.end(), {0, 0, 1});
    return m;
  };
  Mesh m1 = make();
  m1.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  ASSERT_EQ(m1.vertex_count(), 13u);
  EXPECT_EQ(m1.indices, (std::vector<std::uint32_t>{0, 12, 2, 12, 1, 2, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ((std::vector<float>(m1.positions.end() - 3, m1.positions.end())), (std::vector<float>{1, -1e-6F, 0}));
  EXPECT_EQ((std::vector<float>(m1.normals.end() - 3, m1.normals.end())), (std::vector<float>{0, 0, 1}));

  Mesh m2 = make();
  m2.drop_thin_triangles_inner(Mesh::kThinRepairCollinear, kM);
  EXPECT_EQ(m2.vertex_count(), 12u);
}

TEST(MeshCleanup, RepeatedLargeInputsCleanAsAFreshThreadWould) {
  // The flat-shaded sliver fixture padded past the size at which recent cleanups are kept, cleaned
  // again and again in variants: each answer equals a fresh cleanup that finds nothing kept (a kept
  // cleanup must never stand in for a different input).
  const std::array<float, 3> A{0, 0, 0}, B{2, 0, 0}, C{1, 1, 0}, M{1, -1e-6F, 0}, D{1, -1, 0};
  const auto make = [&](bool tags, float shift) {
    Mesh m = make_mesh({A, B, C, B, A, M, A, D, M, M, D, B}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    for (int i = 0; i < 600; ++i) m.positions.insert(m.positions.end(), {float(i), 5.0F + shift, 0.0F});
    m.normals.assign(m.positions.size(), 0.0F);
    for (std::size_t i = 2; i < m.normals.size(); i += 3) m.normals[i] = 1.0F;
    if (tags) m.plane_tags.emplace(4);
    return m;
  };
  struct Case {
    std::uint8_t mode;
    bool tags;
    float shift;
  };
  const Case cases[] = {{Mesh::kThinRepairAll, false, 0}, {Mesh::kThinRepairAll, false, 0},
                        {Mesh::kThinRepairAll, true, 0},  {Mesh::kThinRepairCollinear, true, 0},
                        {Mesh::kThinRemoveOnly, false, 0}, {Mesh::kThinRepairAll, false, 1e-3F},
                        {Mesh::kThinRepairAll, true, 0}};
  for (const Case& c : cases) {
    Mesh here = make(c.tags, c.shift);
    here.drop_thin_triangles_inner(c.mode, kM);
    Mesh fresh = make(c.tags, c.shift);
    std::thread([&] {
      const detail::ScopedMemoBypass fresh_cleanup;
      fresh.drop_thin_triangles_inner(c.mode, kM);
    }).join();
    EXPECT_EQ(here.indices, fresh.indices) << int(c.mode) << c.tags;
    EXPECT_EQ(here.positions, fresh.positions) << int(c.mode) << c.tags;
    EXPECT_EQ(here.normals, fresh.normals) << int(c.mode) << c.tags;
    EXPECT_EQ(here.plane_tags.has_value(), fresh.plane_tags.has_value()) << int(c.mode) << c.tags;
  }
  Mesh repaired = make(true, 0);
  repaired.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(repaired.vertex_count(), 613u);
  EXPECT_FALSE(repaired.plane_tags.has_value());
}

TEST(MeshCleanup, ThreadsCleaningTheSameLargeInputsAtOnceGetFreshAnswers) {
  // The kept cleanups are the process's: eight threads clean the same large sliver meshes at once,
  // in different orders and modes; every answer equals a fresh cleanup of the same input.
  const std::array<float, 3> A{0, 0, 0}, B{2, 0, 0}, C{1, 1, 0}, M{1, -1e-6F, 0}, D{1, -1, 0};
  const auto make = [&](int variant) {
    Mesh m = make_mesh({A, B, C, B, A, M, A, D, M, M, D, B}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    for (int i = 0; i < 600; ++i) m.positions.insert(m.positions.end(), {float(i), 5.0F + float(variant), 0.0F});
    m.normals.assign(m.positions.size(), 0.0F);
    for (std::size_t i = 2; i < m.normals.size(); i += 3) m.normals[i] = 1.0F;
    if (variant % 2 == 1) m.plane_tags.emplace(4);
    return m;
  };
  const std::uint8_t modes[] = {Mesh::kThinRepairAll, Mesh::kThinRepairCollinear, Mesh::kThinRemoveOnly};
  constexpr int kVariants = 4;
  std::vector<Mesh> fresh;
  {
    const detail::ScopedMemoBypass fresh_cleanup;
    for (int v = 0; v < kVariants; ++v) {
      for (const std::uint8_t mode : modes) {
        Mesh m = make(v);
        m.drop_thin_triangles_inner(mode, kM);
        fresh.push_back(std::move(m));
      }
    }
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < fresh.size(); ++k) {
          const std::size_t at = (k + static_cast<std::size_t>(t) * 5) % fresh.size();
          Mesh m = make(static_cast<int>(at / 3));
          m.drop_thin_triangles_inner(modes[at % 3], kM);
          const Mesh& want = fresh[at];
          if (m.indices != want.indices || m.positions != want.positions || m.normals != want.normals ||
              m.plane_tags.has_value() != want.plane_tags.has_value()) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST(MeshCleanup, ApexesAlongOneEdgeFanInOrder) {
  // Two slivers on the same long edge AB with apexes at t = 0.3 and t = 0.7, listed 0.7 first.
  Mesh m = make_mesh({{0, 0, 0}, {10, 0, 0}, {5, 5, 0}, {3, -1e-6F, 0}, {7, -1e-6F, 0}, {5, -5, 0}},
                     {0, 1, 2, /*slivers*/ 1, 0, 4, 1, 0, 3,
                      /*below*/ 0, 5, 3, 3, 5, 4, 4, 5, 1});
  m.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 3, 2, 3, 4, 2, 4, 1, 2, 0, 5, 3, 3, 5, 4, 4, 5, 1}));
}

TEST(MeshCleanup, UnattachedOrOutsideApexLeavesNeighbours) {
  // Apex projects outside the edge (t > 1): no repair.
  Mesh outside = make_mesh({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {3, -1e-6F, 0}}, {0, 1, 2, 1, 0, 3});
  outside.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(outside.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  // Apex attached to nothing else: not accepted.
  Mesh lonely = make_mesh({{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, -1e-6F, 0}}, {0, 1, 2, 1, 0, 3});
  lonely.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(lonely.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(MeshCleanup, ThinRemovalKeepsNanAndDropsCoincident) {
  Mesh m = make_mesh({{0, 0, 0}, {1, 0, 0}, {NAN, 1, 0}, {5, 5, 5}}, {0, 1, 2, 3, 3, 3, 0, 1, 9});
  m.drop_thin_triangles_inner(Mesh::kThinRepairAll, kM);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ExactTopology, StrictClosure) {
  EXPECT_TRUE(exact_topology::strict_closed_mesh(tetrahedron()));
  EXPECT_TRUE(exact_topology::strict_closed_mesh(unit_cube()));
  Mesh reversed = tetrahedron();
  korvo::geometry::test::reverse_all(reversed);
  EXPECT_TRUE(exact_topology::strict_closed_mesh(reversed));  // orientation is not looked at

  struct Case {
    const char* name;
    Mesh mesh;
  };
  Mesh open = tetrahedron();
  open.indices.resize(9);
  Mesh flipped_one = tetrahedron();
  std::swap(flipped_one.indices[1], flipped_one.indices[2]);
  Mesh bad_index = tetrahedron();
  bad_index.indices[0] = 4;
  Mesh stray = tetrahedron();
  stray.positions.push_back(0);
  Mesh nan = tetrahedron();
  nan.positions[0] = NAN;
  Mesh cracked = tetrahedron();  // one corner copied 1e-7 away: a crack
  cracked.positions.insert(cracked.positions.end(), {1e-7F, 0, 0});
  cracked.indices[0] = 4;
  const Case cases[] = {{"empty", Mesh{}},        {"open", open},   {"one face flipped", flipped_one},
                        {"index out of range", bad_index}, {"stray position", stray},
                        {"non-finite", nan},      {"cracked", cracked}};
  for (const auto& c : cases) EXPECT_FALSE(exact_topology::strict_closed_mesh(c.mesh)) << c.name;

  Mesh signed_zero = tetrahedron();  // corners differing only in the sign of zero are one vertex
  signed_zero.positions.insert(signed_zero.positions.end(), {-0.0F, 0, -0.0F});
  signed_zero.indices[0] = 4;
  EXPECT_TRUE(exact_topology::strict_closed_mesh(signed_zero));
}

TEST(ExactTopology, ProjectionAxis) {
  using korvo::geometry::kernel::Sign;
  using korvo::geometry::kernel::retriangulate::projection_axis;
  EXPECT_EQ(projection_axis({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), (std::pair<std::uint8_t, Sign>{255, Sign::Zero}));
  EXPECT_EQ(projection_axis({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), (std::pair<std::uint8_t, Sign>{2, Sign::Positive}));
  EXPECT_EQ(projection_axis({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), (std::pair<std::uint8_t, Sign>{2, Sign::Negative}));
  // Normal (1, 1, 0): |nx| = |ny| keeps x first.
  EXPECT_EQ(projection_axis({0, 0, 0}, {1, -1, 0}, {0, 0, 1}).first, 0);
  // Normal (0, 1, 1): y first.
  EXPECT_EQ(projection_axis({0, 0, 0}, {1, 0, 0}, {0, 1, -1}).first, 1);
  // Exactly collinear in (x, y), but the rounded differences give the float normal its largest
  // component in z: the exact zero there sends the choice on to the next axis, x (dropped).
  EXPECT_EQ(projection_axis({583, 2915, 0}, {2251799813689104.0, 11258999068445520.0, 0},
                            {281474976726880.0, 1407374883634400.0, 0.01}),
            (std::pair<std::uint8_t, Sign>{0, Sign::Positive}));
}

TEST(SignedVolume, CubeSoupAndEdges) {
  using korvo::geometry::kernel::Triangle3;
  const Mesh cube = unit_cube();
  std::vector<Triangle3> soup;
  for (std::size_t t = 0; t < cube.indices.size(); t += 3) {
    Triangle3 tri;
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = cube.indices[t + k];
      tri[k] = {cube.positions[3 * v], cube.positions[3 * v + 1], cube.positions[3 * v + 2]};
    }
    soup.push_back(tri);
  }
  EXPECT_EQ(kernel::signed_volume6(soup), 6.0);
  EXPECT_EQ(kernel::signed_volume6_of(soup), 6.0);
  std::vector<Triangle3> rev = soup;
  for (auto& t : rev) std::swap(t[1], t[2]);
  EXPECT_EQ(kernel::signed_volume6_of(rev), -6.0);
  EXPECT_FALSE(kernel::aabb_centre({}).has_value());
  EXPECT_EQ(kernel::signed_volume6_of(std::vector<Triangle3>{}), 0.0);
  // NaN on one axis of every corner: centre 0 on that axis; the NaN enters the sum.
  std::vector<Triangle3> nan_soup{{{{NAN, 0, 0}, {NAN, 1, 0}, {NAN, 0, 1}}}};
  EXPECT_EQ((*kernel::aabb_centre(nan_soup))[0], 0.0);
  EXPECT_TRUE(std::isnan(kernel::signed_volume6(nan_soup)));
}

}  // namespace
