// Wall-local frames from a depth direction, from the host's faces and from vertical openings.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "router/voids/geom/local_frame.hpp"
#include "voids_test_util.hpp"

namespace {

using namespace korvo::geometry;
using namespace korvo::geometry::router::voids;
using korvo::geometry::test::box_mesh;

// Turns the box about the world Z axis, so a box not centred there also shifts sideways. Both x
// and y are read before either is written, since each new coordinate needs both old ones.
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

// A unit cube cutter. Without an argument it carries no depth direction, which is what makes the
// host's own faces the source of the frame in the thickness test.
CutterKind plain(std::optional<Vec3d> depth = std::nullopt) {
  return CutterKind::mesh_cutter({{0, 0, 0}, {1, 1, 1}, depth}, box_mesh({0, 0, 0}, {1, 1, 1}));
}

void expect_near(const Vec3d& a, const Vec3d& b, const char* what) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << what << " " << i;
}

TEST(LocalFrame, FromDepth) {
  // The length of the input does not matter: {0, 2, 0} gives a unit depth. Along is up cross
  // depth, here {0, 0, 1} x {0, 1, 0} = {-1, 0, 0}, so its sign follows that of the depth.
  const auto f = local_frame::wall_frame_from_depth({0, 2, 0});
  ASSERT_TRUE(f);
  expect_near(f->depth, {0, 1, 0}, "depth");
  expect_near(f->along, {-1, 0, 0}, "along");
  expect_near(f->up, {0, 0, 1}, "up");
  EXPECT_FALSE(local_frame::wall_frame_from_depth({0, 0, 0}));
  // Normalised, the vertical part is 0.25 / 1.031, about 0.243, so it is still over the limit.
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
  // The first wall is 0.2 thick and 3 high and gets a frame; the low one is 0.25 thick and only
  // 0.8 high. Half a degree is too close to the world axes for a frame. A single cutter with its
  // own direction rules out the host's frame, even when its neighbours have none.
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

// An opening whose depth is vertical cannot name the wall's thickness direction, so the frame's
// depth comes from the opening's laterals, measured against the host.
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
  // The wall's own axes after the 30 degree turn. The host measures 5 along the first and 0.2
  // along the second, so across must become the depth whichever lateral slot it fills.
  const Vec3d along{c, s, 0}, across{-s, c, 0};
  struct Case {
    const char* name;
    std::vector<CutterKind> cutters;
    bool found;
  };
  // The refusals show that one suitable hinted frame is not enough: every other cutter must have a
  // vertical direction as well.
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
      // The absolute value accepts either sign of the depth, as both describe the same wall.
      EXPECT_NEAR(std::fabs(f->depth[0] * across[0] + f->depth[1] * across[1]), 1.0, 1e-9) << k.name;
    }
  }
}

TEST(LocalFrame, ExtentAlongAxis) {
  const Mesh box = box_mesh({1, 2, 3}, {2, 5, 4});
  EXPECT_DOUBLE_EQ(*local_frame::extent_along_axis(box, {0, 1, 0}), 3.0);
  EXPECT_FALSE(local_frame::extent_along_axis(Mesh{}, {1, 0, 0}));
  Mesh nan = box.clone();
  // Four corners share each x end of the box, so dropping the one with the NaN still leaves 1 to
  // 2, an extent of 1.
  nan.positions[0] = NAN;
  EXPECT_DOUBLE_EQ(*local_frame::extent_along_axis(nan, {1, 0, 0}), 1.0);
}

}  // namespace
