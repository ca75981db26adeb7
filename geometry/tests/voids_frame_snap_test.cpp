// Snapping frame coordinates onto shared planes, the closure audits and the enclosed volume of a
// cut made in a wall-local frame, and the frame stage's retry on a turned wall.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "korvo/geometry/mesh_check.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/frame_snap.hpp"
#include "router/voids/synthesis/merge.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::router::voids;
using korvo::geometry::test::box_mesh;
using frame_snap::AxisClusters;
using frame_snap::PlaneCluster;

double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

TEST(FrameSnap, AxisClustersFormOnlyOnShortRuns) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double tol;
    std::vector<PlaneCluster> want;
  };
  std::vector<double> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(0.00004 * i);
  const Case cases[] = {
      {"three within a run", {0.00008, 0.0, 0.00004}, 0.00005, {{0.0, 0.00008, f32(0.00004)}}},
      {"gap wider than tol", {0.0, 0.00006}, 0.00005, {}},
      {"gap exactly tol stays in the run", {1.0, 1.5}, 0.5, {{1.0, 1.5, 1.0}}},
      {"run wider than four tol", eleven, 0.00005, {}},
      {"one value", {3.0}, 0.1, {}},
      {"non-finite values dropped", {NAN, 2.0, INFINITY, 2.00001, -INFINITY}, 0.0001, {{2.0, 2.00001, 2.0}}},
      {"two runs", {5.0, 0.0, 5.00002, 0.00001, 2.0}, 0.0001, {{0.0, 0.00001, 0.0}, {5.0, 5.00002, 5.0}}},
  };
  for (const Case& c : cases) {
    const AxisClusters clusters = AxisClusters::build(c.values, c.tol);
    ASSERT_EQ(clusters.clusters().size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(clusters.clusters()[i].lo, c.want[i].lo) << c.name;
      EXPECT_EQ(clusters.clusters()[i].hi, c.want[i].hi) << c.name;
      EXPECT_EQ(clusters.clusters()[i].value, c.want[i].value) << c.name;
    }
  }
}

TEST(FrameSnap, SnapTakesTheClusterHoldingTheValue) {
  const AxisClusters clusters = AxisClusters::build({0.0, 0.00004, 0.00008, 1.0, 1.00001}, 0.00005);
  ASSERT_EQ(clusters.clusters().size(), 2u);
  struct Case {
    double in, out;
  };
  const Case cases[] = {{0.0, f32(0.00004)},
                        {0.00008, f32(0.00004)},                 // equal to hi
                        {std::nextafter(0.00008, 1.0), std::nextafter(0.00008, 1.0)},  // just above hi
                        {std::nextafter(0.0, -1.0), std::nextafter(0.0, -1.0)},
                        {0.5, 0.5},
                        {1.000005, 1.0},
                        {2.0, 2.0}};
  for (const Case& c : cases) EXPECT_EQ(clusters.snap(c.in), c.out) << c.in;
}

CutterKind axis_cutter(std::array<double, 3> lo, std::array<double, 3> hi) {
  OpeningBounds b;
  b.min = lo;
  b.max = hi;
  return CutterKind::axis_box(b, {7});
}

TEST(FrameSnap, TouchingOpenings) {
  const Vec3d lo{0, 0, 0}, hi{4, 0.2, 3};
  const double tol = 1e-5;
  struct Case {
    const char* name;
    CutterKind cutter;
    bool touching;
  };
  const Case cases[] = {
      {"beside the end face", axis_cutter({-1, 0, 1}, {0, 0.2, 2}), true},
      {"beside the end face within tol", axis_cutter({-1, 0, 1}, {-0.000005, 0.2, 2}), true},
      {"apart from the end face", axis_cutter({-1, 0, 1}, {-0.001, 0.2, 2}), false},
      {"through the wall", axis_cutter({1, -0.1, 1}, {2, 0.3, 2}), false},
      {"against the wall face", axis_cutter({1, 0.2, 1}, {2, 0.5, 2}), true},
      {"against the face but beside the wall", axis_cutter({5, 0.2, 1}, {6, 0.5, 2}), false},
      {"framed box on the top face", CutterKind::framed_box({}, box_mesh({1, 0, 3}, {2, 0.2, 4})), true},
  };
  std::vector<CutterKind> all;
  for (const Case& c : cases) {
    const std::vector<CutterKind> one{c.cutter};
    EXPECT_EQ(frame_snap::touching_openings(one, lo, hi, tol).size(), c.touching ? 1u : 0u) << c.name;
    all.push_back(c.cutter);
  }
  EXPECT_EQ(frame_snap::touching_openings(all, lo, hi, tol), (std::vector<std::size_t>{0, 1, 4, 6}));
}

TEST(FrameSnap, SnapsHostAndParticipatingCuttersOntoSharedPlanes) {
  const double tol = 1e-5;
  // The host's end face at x = 0 and the cutter's face a few ulps beside it.
  Mesh host = box_mesh({0, 0, 0}, {4, 0.2, 3});
  std::vector<CutterKind> cutters{axis_cutter({-1, 0, 1}, {0.000003, 0.2000021, 2}),
                                  CutterKind::mesh_cutter({{1, -0.1, 1}, {2, 0.3, 2}, std::nullopt},
                                                          box_mesh({1, -0.1, 1}, {2, 0.3000031, 2}))};
  {
    Mesh h = host.clone();
    std::vector<CutterKind> c = cutters;
    frame_snap::snap_to_frame_planes(h, c, std::nullopt, tol);
    const auto& a = c[0].bounds();
    // x: {0 (host, 8 times), 0.000003} cluster to the median, the host's 0.
    EXPECT_EQ(a->max[0], 0.0);
    EXPECT_EQ(a->max[1], f32(0.2));
    // The mesh cutter's stored corner and its mesh move together.
    EXPECT_EQ(c[1].mesh()->bounds().second[1], static_cast<float>(c[1].bounds()->max[1]));
    EXPECT_EQ(h.bounds().first[0], 0.0F);
  }
  {
    // A restriction naming no valid cutter: only the host's own coordinates, nothing else moves.
    Mesh h = host.clone();
    std::vector<CutterKind> c = cutters;
    const std::vector<std::size_t> none{5};
    frame_snap::snap_to_frame_planes(h, c, std::span<const std::size_t>(none), tol);
    EXPECT_EQ(c[0].bounds()->max[0], 0.000003);
    EXPECT_EQ(c[1].mesh()->positions, cutters[1].mesh()->positions);
    EXPECT_EQ(h.positions, host.positions);
  }
  {
    // Only the first cutter takes part: the second keeps its corner.
    Mesh h = host.clone();
    std::vector<CutterKind> c = cutters;
    const std::vector<std::size_t> first{0};
    frame_snap::snap_to_frame_planes(h, c, std::span<const std::size_t>(first), tol);
    EXPECT_EQ(c[0].bounds()->max[0], 0.0);
    EXPECT_EQ(c[1].bounds()->max[1], 0.3);
  }
}

Mesh reversed(Mesh m) {
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
  return m;
}

TEST(FrameSnap, EnclosedVolume) {
  EXPECT_DOUBLE_EQ(frame_snap::enclosed_volume(box_mesh({0, 0, 0}, {1, 1, 1})), 1.0);
  EXPECT_DOUBLE_EQ(frame_snap::enclosed_volume(reversed(box_mesh({0, 0, 0}, {1, 1, 1}))), -1.0);
  // About the box's centre, far from the origin: no cancellation of large terms.
  EXPECT_NEAR(frame_snap::enclosed_volume(box_mesh({1e5, 1e5, 10}, {1e5 + 2, 1e5 + 0.25, 13})), 1.5, 1e-6);
  const double empty = frame_snap::enclosed_volume(Mesh{});
  EXPECT_EQ(empty, 0.0);
  EXPECT_TRUE(std::signbit(empty));
  Mesh bad = box_mesh({0, 0, 0}, {1, 1, 1});
  bad.indices.insert(bad.indices.end(), {0, 1, 99});  // past the positions: skipped
  EXPECT_DOUBLE_EQ(frame_snap::enclosed_volume(bad), 1.0);
}

TEST(FrameSnap, ClosureAudits) {
  const Mesh cube = box_mesh({0, 0, 0}, {1, 1, 1});
  // A sliver on the cube's bottom edge: its long edge is a third use of that edge.
  Mesh sliver = cube.clone();
  const std::uint32_t n = static_cast<std::uint32_t>(sliver.vertex_count());
  sliver.positions.insert(sliver.positions.end(), {0.5F, 1e-7F, 0.0F});
  sliver.indices.insert(sliver.indices.end(), {0, 1, n});
  Mesh open = cube.clone();
  open.indices.resize(open.indices.size() - 3);
  struct Case {
    const char* name;
    const Mesh* mesh;
    bool as_emitted, wound;
  };
  const Mesh flipped = reversed(cube);
  const Case cases[] = {{"cube", &cube, true, true},
                        {"cube wound inward", &flipped, true, true},
                        {"sliver whose removal closes", &sliver, true, false},
                        {"missing triangle", &open, false, false},
                        {"empty", nullptr, false, false}};
  const Mesh empty;
  for (const Case& c : cases) {
    const Mesh& m = c.mesh != nullptr ? *c.mesh : empty;
    EXPECT_EQ(frame_snap::closed_as_emitted(m), c.as_emitted) << c.name;
    EXPECT_EQ(frame_snap::closed_and_consistently_wound(m), c.wound) << c.name;
  }
  EXPECT_EQ(sliver.vertex_count(), n + 1u);  // the audit worked on a copy
}

// The frame stage keeps a snapped retry only when it encloses the first cut's volume to 0.1 %; a
// volume that is not a finite number agrees with nothing, an infinite retry included (the
// difference of the two is then as infinite as the allowance).
TEST(FrameSnap, RetryVolumesAgree) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double first, retry;
    bool agree;
  };
  const Case cases[] = {
      {"equal", 2.76, 2.76, true},
      {"0.05 % apart", 2.76, 2.76 * 1.0005, true},
      {"0.2 % apart", 2.76, 2.76 * 1.002, false},
      {"retry infinite", 2.76, inf, false},
      {"retry minus infinity", 2.76, -inf, false},
      {"retry not a number", 2.76, nan, false},
      {"both infinite", inf, inf, false},
      {"first not a number", nan, 2.76, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_snap::volumes_agree(c.first, c.retry), c.agree) << c.name;
}

// The box [lo, hi] turned by `degrees` about Z.
Mesh turned_box(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double degrees) {
  Mesh m = box_mesh(lo, hi);
  const double a = degrees * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  for (std::size_t v = 0; v < m.vertex_count(); ++v) {
    const double x = m.positions[3 * v], y = m.positions[3 * v + 1];
    m.positions[3 * v] = static_cast<float>(c * x - s * y);
    m.positions[3 * v + 1] = static_cast<float>(s * x + c * y);
  }
  return m;
}

// An opening turned with the wall, as a plain mesh cutter: the box fast path leaves it to the exact
// tail.
CutterKind turned_opening(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double degrees,
                          std::uint32_t id) {
  const double a = degrees * std::numbers::pi / 180.0;
  Mesh m = turned_box(lo, hi, degrees);
  const auto [blo, bhi] = m.bounds();
  OpeningBounds b{{blo[0], blo[1], blo[2]}, {bhi[0], bhi[1], bhi[2]}, Vec3d{-std::sin(a), std::cos(a), 0}};
  return CutterKind::mesh_cutter(b, std::move(m), {id});
}

double volume(const Mesh& m) { return korvo::geometry::mesh_check::signed_volume_about(m, {0, 0, 0}); }

// A wall at 30 degrees with a window through it and a second opening set against the wall's end,
// reaching 0.3 micrometres into it: cut in the wall's frame, audited, the result is closed, free of
// slivers at the end face and of the wall's volume less the window.
TEST(FrameSnap, TurnedWallCutClosedAtTheWindowsVolume) {
  const double degrees = 30.0;
  const Mesh host = turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, degrees);
  program::openings::VoidContext context;
  context.cutters.push_back(turned_opening({-0.5, -0.2, 1}, {0.5, 0.2, 2.2}, degrees, 11));
  context.cutters.push_back(turned_opening({2.5 - 3e-7, -0.2, 1}, {3.5, 0.2, 2.2}, degrees, 12));
  context.merged = synthesis::merge_rectangular_openings(context.cutters);
  program::openings::Execution execution;
  const Mesh cut =
      execution.cut_in_frame(host.clone(), context, 9, program::openings::host_bounds(host), /*frame_stage=*/true);
  EXPECT_TRUE(frame_snap::closed_and_consistently_wound(cut));
  EXPECT_EQ(korvo::geometry::mesh_check::triangle_shape(cut).first, 0u);
  // 5 x 0.2 x 3 less the window's 1 x 0.2 x 1.2.
  const double area = 2 * (5 * 0.2 + 5 * 3 + 0.2 * 3) + 2 * 2 * (1 * 0.4 + 1 * 1.2 + 0.4 * 1.2);
  EXPECT_NEAR(volume(cut), 3.0 - 0.24, area / 65536 + 1e-6);
}

}  // namespace
