// Wall-local frames from a depth direction, from the host's faces and from vertical openings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>
#include <numbers>

#include "program/openings/classify.hpp"
#include "router/voids/geom/local_frame.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::router::voids;
using korvo::geometry::test::box_mesh;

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

CutterKind plain(std::optional<Vec3d> depth = std::nullopt) {
  return CutterKind::mesh_cutter({{0, 0, 0}, {1, 1, 1}, depth}, box_mesh({0, 0, 0}, {1, 1, 1}));
}

void expect_near(const Vec3d& a, const Vec3d& b, const char* what) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << what << " " << i;
}

TEST(LocalFrame, FromDepth) {
  const auto f = local_frame::wall_frame_from_depth({0, 2, 0});
  ASSERT_TRUE(f);
  expect_near(f->depth, {0, 1, 0}, "depth");
  expect_near(f->along, {-1, 0, 0}, "along");
  expect_near(f->up, {0, 0, 1}, "up");
  EXPECT_FALSE(local_frame::wall_frame_from_depth({0, 0, 0}));
  EXPECT_FALSE(local_frame::wall_frame_from_depth({0, 1, 0.25}));  // steeper than 0.2
  EXPECT_FALSE(local_frame::wall_frame_from_depth({0, 0, 1}));
}

TEST(LocalFrame, HostThickness) {
  const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
  struct Case {
    const char* name;
    Mesh host;
    std::vector<CutterKind> cutters;
    bool found;
  };
  const Case cases[] = {
      {"wall at 30 degrees", turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, 30), {plain(), plain()}, true},
      {"wall at half a degree", turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, 0.5), {plain()}, false},
      {"too low for its thickness", turned_box({-1.5, -0.125, 0}, {1.5, 0.125, 0.8}, 30), {plain()}, false},
      {"one cutter with a direction", turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, 30),
       {plain(), plain(Vec3d{-s, c, 0}), plain()}, false},
      {"no cutter", turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, 30), {}, false},
      {"no vertex", Mesh{}, {plain()}, false},
  };
  for (const Case& k : cases) {
    const auto f = local_frame::host_thickness_wall_frame(k.host, k.cutters);
    ASSERT_EQ(f.has_value(), k.found) << k.name;
    if (!f) continue;
    // The wall's face normal, signed like the first face clustered; along horizontal; up vertical.
    EXPECT_NEAR(std::fabs(f->depth[0] * -s + f->depth[1] * c), 1.0, 1e-6) << k.name;
    EXPECT_EQ(f->along[2], 0.0) << k.name;
    expect_near(f->up, {0, 0, 1}, k.name);
  }
}

TEST(LocalFrame, VerticalDepth) {
  const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
  const Mesh wall = turned_box({-2.5, -0.1, 0}, {2.5, 0.1, 3}, 30);
  // An opening frame whose depth runs vertically and whose laterals are the wall's axes.
  const auto framed = [&](bool hinted, Vec3d first, Vec3d second) {
    OpeningFrame f;
    f.depth = {0, 0, 1};
    f.first_lateral = first;
    f.second_lateral = second;
    f.hinted = hinted;
    return CutterKind::framed_box(f, box_mesh({0, 0, 0}, {1, 1, 1}));
  };
  const Vec3d along{c, s, 0}, across{-s, c, 0};
  struct Case {
    const char* name;
    std::vector<CutterKind> cutters;
    bool found;
  };
  const Case cases[] = {
      {"thinner across", {framed(true, along, across)}, true},
      {"thinner across, laterals swapped", {framed(true, across, along)}, true},
      {"frame not hinted", {framed(false, along, across)}, false},
      {"a cutter without direction", {framed(true, along, across), plain()}, false},
      {"a horizontal direction", {framed(true, along, across), plain(Vec3d{1, 0, 0})}, false},
      {"vertical plain cutters only", {plain(Vec3d{0, 0, 1})}, false},
  };
  for (const Case& k : cases) {
    const auto f = local_frame::vertical_depth_wall_frame(wall, k.cutters);
    ASSERT_EQ(f.has_value(), k.found) << k.name;
    if (f) {
      EXPECT_NEAR(std::fabs(f->depth[0] * across[0] + f->depth[1] * across[1]), 1.0, 1e-9) << k.name;
    }
  }
}

TEST(LocalFrame, ExtentAlongAxis) {
  const Mesh box = box_mesh({1, 2, 3}, {2, 5, 4});
  EXPECT_DOUBLE_EQ(*local_frame::extent_along_axis(box, {0, 1, 0}), 3.0);
  EXPECT_FALSE(local_frame::extent_along_axis(Mesh{}, {1, 0, 0}));
  Mesh nan = box.clone();
  nan.positions[0] = NAN;
  EXPECT_DOUBLE_EQ(*local_frame::extent_along_axis(nan, {1, 0, 0}), 1.0);
}

TEST(SpatialClusters, OverlapWithSlackJoinsTransitively) {
  using Box = std::pair<Vec3d, Vec3d>;
  const auto at = [](double x0, double x1, double y0 = 0.0) { return Box{{x0, y0, 0}, {x1, y0 + 1, 1}}; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    std::size_t clusters;
  } cases[] = {
      {"none", {}, 0},
      {"one", {at(0, 1)}, 1},
      {"0.0005 apart", {at(0, 1), at(1.0005, 2)}, 1},
      {"0.002 apart", {at(0, 1), at(1.002, 2)}, 2},
      {"apart in y only", {at(0, 1), at(0, 1, 1.002)}, 2},
      // Listed out of order, a chain joined through its middle box.
      {"chain", {at(2, 3), at(0, 1), at(1, 2)}, 1},
      // A long box reaching past shorter ones that start after it.
      {"long first", {at(0, 10), at(3, 4), at(8, 9), at(11, 12)}, 2},
      {"NaN meets nothing", {at(0, 1), Box{{nan, 0, 0}, {1, 1, 1}}, at(0.5, 2)}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(geom::spatial_cluster_count(c.boxes), c.clusters) << c.name;
}

// An opening's cutters from its meshes, its items' boxes with their depths, and its placed items.
TEST(OpeningClassification, Decisions) {
  namespace cl = korvo::geometry::program::openings::classify;
  using Kind = CutterKind::Kind;
  const OpeningBounds record{{0, -0.1, 1}, {1, 0.1, 2}, Vec3d{0, 1, 0}};
  const Mesh box = box_mesh({0, -0.1, 1}, {1, 0.1, 2});
  Mesh tetra;
  tetra.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  tetra.indices = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
  // A mesh of 102 triangles (a box repeated) in one place.
  Mesh big;
  for (int i = 0; i < 9; ++i) big.merge(box_mesh({0, 0, 0}, {1, 1, 1}));
  ASSERT_GT(big.triangle_count(), 100u);
  const double r = std::sqrt(0.5);
  const OpeningBounds diagonal{{-1, -1, 0}, {1, 1, 1}, Vec3d{r, r, 0}};

  struct Case {
    const char* name;
    std::vector<Mesh> meshes;
    std::vector<OpeningBounds> bounds;
    std::optional<std::vector<Mesh>> placed;
    std::vector<Kind> kinds;
    std::optional<Vec3d> first_depth;  // of the first cutter's box, when it has one
  };
  const Case cases[] = {
      {"no boxes: each mesh its own box", {box, tetra}, {}, std::nullopt, {Kind::AxisBox, Kind::AxisBox}, std::nullopt},
      {"paired box keeps its record's depth", {box}, {record}, std::vector<Mesh>{box}, {Kind::AxisBox}, Vec3d{0, 1, 0}},
      {"paired non-box is cut by its mesh", {tetra}, {record}, std::vector<Mesh>{tetra}, {Kind::MeshCutter}, Vec3d{0, 1, 0}},
      {"paired box turned off the axes", {box}, {diagonal}, std::vector<Mesh>{turned_box({-0.5, -0.1, 0}, {0.5, 0.1, 1}, 45)},
       {Kind::FramedBox}, std::nullopt},
      {"two boxes, three placed items: the boxes", {box}, {record, record}, std::vector<Mesh>{box, box, box},
       {Kind::AxisBox, Kind::AxisBox}, Vec3d{0, 1, 0}},
      {"large in one piece: by its meshes", {big}, {record}, std::nullopt, {Kind::MeshCutter}, Vec3d{0, 1, 0}},
      {"large in two places: by its items", {big},
       {record, OpeningBounds{{5, -0.1, 1}, {6, 0.1, 2}, Vec3d{0, 1, 0}}}, std::vector<Mesh>{box, box_mesh({5, -0.1, 1}, {6, 0.1, 2})},
       {Kind::AxisBox, Kind::AxisBox}, Vec3d{0, 1, 0}},
  };
  for (const Case& c : cases) {
    std::uint64_t triangles = 0;
    for (const Mesh& m : c.meshes) triangles += m.triangle_count();
    EXPECT_EQ(cl::needs_placed(triangles, c.bounds), c.placed.has_value()) << c.name;
    const auto cutters = cl::cutters(c.meshes, c.bounds, c.placed, 7);
    ASSERT_EQ(cutters.size(), c.kinds.size()) << c.name;
    for (std::size_t i = 0; i < cutters.size(); ++i) {
      EXPECT_EQ(cutters[i].kind(), c.kinds[i]) << c.name << " " << i;
      EXPECT_EQ(cutters[i].openings, std::vector<std::uint32_t>{7}) << c.name;
    }
    if (const OpeningBounds* b = cutters.front().bounds()) {
      EXPECT_EQ(b->depth, c.first_depth) << c.name;
    }
  }
}

}  // namespace
