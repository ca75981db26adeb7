/*
 * Checks the meshes made by extruding profiles: plain, watertight, several regions at once and
 * lofted between two profiles, along with the side-wall, transform and loop-resampling steps. A
 * typical test builds a small profile with rect or ngon, extrudes it, then checks that the mesh is
 * closed and that its signed volume is the expected one, which also catches triangles turned
 * inside out. Unusable input must come back as an error value, and several tests compare its exact
 * text.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "extrusion/extrusion.hpp"
#include "profiles/parametric.hpp"
#include "shape_checks.hpp"

namespace korvo::geometry {
namespace {

using extrusion::extrude_profile;
using extrusion::extrude_profile_lofted;
using extrusion::extrude_profile_watertight;
using extrusion::extrude_regions;
using testing::closed;
using testing::signed_volume;

// Corners run counter-clockwise as long as x0 < x1 and y0 < y1; the first point is not repeated at
// the end.
Profile2D rect(double x0, double y0, double x1, double y1) { return Profile2D({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

// Counter-clockwise from (r, 0), without repeating the first point. The hole check in
// SmoothNormalsOnlyForNearCircles relies on that starting point.
Profile2D ngon(std::size_t n, double r) {
  std::vector<Point2> ring;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * double(i) / double(n);
    ring.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return Profile2D(std::move(ring));
}

TEST(ExtrudeProfile, DepthMustBePositiveAndFinite) {
  // Infinity passes a plain depth > 0 test and NaN passes a depth <= 0 rejection, so both need
  // rows of their own.
  const double bad[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (double depth : bad) {
    // The two functions share one signature, so one loop covers both; the lofted one takes two
    // profiles and is called separately.
    for (auto* f : {&extrude_profile, &extrude_profile_watertight}) {
      auto m = f(rect(0, 0, 1, 1), depth, std::nullopt);
      ASSERT_FALSE(m.has_value()) << depth;
      EXPECT_EQ(m.error().message(), "Invalid extrusion parameters: Depth must be positive");
    }
    auto lofted = extrude_profile_lofted(rect(0, 0, 1, 1), rect(0, 0, 1, 1), depth, std::nullopt);
    ASSERT_FALSE(lofted.has_value());
  }
}

TEST(ExtrudeProfile, UnitSquarePrism) {
  auto m = extrude_profile(rect(0, 0, 1, 1), 2.0, std::nullopt);
  ASSERT_TRUE(m.has_value());
  // Vertices are not shared between faces, so each face keeps its own normal: 4 + 4 for the caps
  // and 4 x 4 for the walls make 24. Triangles are 2 + 2 + 8 = 12, hence 36 indices.
  EXPECT_EQ(m->vertex_count(), 24u);
  EXPECT_EQ(m->indices.size(), 36u);
  EXPECT_TRUE(closed(*m));
  EXPECT_DOUBLE_EQ(signed_volume(*m), 2.0);
  EXPECT_TRUE(testing::normals_agree_with_winding(*m));
  // Bottom cap first: its normal points down and its triangles are reversed.
  EXPECT_EQ(m->normals[2], -1.0f);
  // Vertices 0 to 3 belong to the bottom cap, so this is the z of the normal at vertex 4, the
  // first of the top cap.
  EXPECT_EQ(m->normals[3 * 4 + 2], 1.0f);
}

TEST(ExtrudeProfile, OrientationIndependentAndHolesFaceInward) {
  Profile2D cw = rect(0, 0, 2, 2);
  std::reverse(cw.outer.begin(), cw.outer.end());
  Profile2D holed = rect(0, 0, 2, 2);
  holed.add_hole({{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}, {0.5, 1.5}});  // counter-clockwise on purpose
  struct Case {
    const char* name;
    // Volumes are area times the depth of 3: 2 x 2 x 3 = 12, and with the 1 x 1 hole (4 - 1) x 3 =
    // 9. A hole wound the wrong way would add volume or leave its walls facing into the material.
    Profile2D profile;
    double volume;
  } cases[] = {{"clockwise outer", cw, 12.0}, {"square hole", holed, 9.0}};
  for (const auto& c : cases) {
    auto m = extrude_profile(c.profile, 3.0, std::nullopt);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_TRUE(closed(*m)) << c.name;
    EXPECT_NEAR(signed_volume(*m), c.volume, 1e-9) << c.name;
    EXPECT_TRUE(testing::normals_agree_with_winding(*m)) << c.name;
  }
}

TEST(ExtrudeProfile, ExtremeAspectRatioSkipsCaps) {
  struct Case {
    Profile2D profile;
    bool caps;
  } cases[] = {
      {rect(0, 0, 100, 0.005), false},  // ratio 20000
      {rect(0, 0, 5, 0.001), true},     // ratio 5000
      {rect(0, 0, 1000, 0.0009), true},  // height below 0.001
  };
  for (const auto& c : cases) {
    auto m = extrude_profile(c.profile, 1.0, std::nullopt);
    ASSERT_TRUE(m.has_value());
    // Four wall quads give 8 triangles and two rectangular caps add 4. The third row has a ratio
    // above a million yet keeps its caps, so the ratio alone does not decide.
    EXPECT_EQ(m->indices.size() / 3, c.caps ? 12u : 8u);
  }
}

TEST(ExtrudeProfile, TooFewOuterPoints) {
  auto m = extrude_profile(Profile2D({{0, 0}, {1, 0}}), 1.0, std::nullopt);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "Invalid profile: Profile must have at least 3 vertices");
}

TEST(ExtrudeProfile, RepeatedPointMakesNoWallQuad) {
  // The edge from (1, 0) to itself has no length and so no direction for a wall normal. The mesh
  // must still close around the unit square.
  auto m = extrude_profile(Profile2D({{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}}), 1.0, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(closed(*m));
  EXPECT_NEAR(signed_volume(*m), 1.0, 1e-12);
}

TEST(SideWalls, SmoothNormalsOnlyForNearCircles) {
  // Compares x and y of the normals at the first two wall vertices, so it returns true for smooth
  // walls and false for flat ones, judging by the first quad alone.
  auto wall_normals_distinct = [](const Profile2D& p) {
    Mesh m;
    extrusion_generic::create_side_walls(p.outer, extrusion_generic::Ring::Outer, m, 0, 1);
    // Flat quads repeat one normal per quad; smooth ones differ at the two ends.
    return !(m.normals[0] == m.normals[3] && m.normals[1] == m.normals[4]);
  };
  EXPECT_TRUE(wall_normals_distinct(ngon(24, 1.0)));
  EXPECT_FALSE(wall_normals_distinct(ngon(19, 1.0)));
  Profile2D star = ngon(24, 1.0);
  // Radii alternate between 0.8 and 1.2 around a mean of 1.0. That is 20% off, so 24 points are
  // not enough to count as a circle.
  for (std::size_t i = 0; i < star.outer.size(); ++i) star.outer[i] = star.outer[i] * (i % 2 ? 1.2 : 0.8);
  EXPECT_FALSE(wall_normals_distinct(star));
  // Radii within 15% of their mean, but walls that face the centre (an I-section with fillets,
  // 36 points at level 2): flat, so that no normal points into the material.
  const auto section = profiles::build_parametric_profile(
      profiles::ParametricShape::IShape, std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt, 100.0, 200.0, 6.0, 10.0, 10.0},
      TessellationQuality());
  ASSERT_TRUE(section.has_value());
  ASSERT_EQ(section->outer.size(), 36u);
  EXPECT_FALSE(wall_normals_distinct(*section));
  // Smooth normals of a hole point into the hole.
  Mesh m;
  const Profile2D hole = ngon(24, 1.0);
  extrusion_generic::create_side_walls(hole.outer, extrusion_generic::Ring::Hole, m, 0, 1);
  // The first ring point is (1, 0), where an outer wall's normal would be +x; for a hole it is -x.
  EXPECT_NEAR(m.normals[0], -1.0f, 1e-6);
}

TEST(ApplyTransform, HomogeneousDivide) {
  Mesh m;
  m.add_vertex({2, 4, 6}, {0, 0, 1});
  Matrix4 w2 = Matrix4::identity();
  w2(3, 3) = 2.0;
  // w becomes 2, so (2, 4, 6) is divided down to (1, 2, 3).
  extrusion_generic::apply_transform_generic(m, w2);
  EXPECT_EQ(m.positions, (std::vector<float>{1, 2, 3}));
  Matrix4 w0 = Matrix4::identity();
  w0(3, 3) = 0.0;
  // With w = 0 the divide must be skipped, leaving the positions from the first transform as they
  // were instead of infinite.
  extrusion_generic::apply_transform_generic(m, w0);
  EXPECT_EQ(m.positions, (std::vector<float>{1, 2, 3}));
}

TEST(ExtrudeRegions, MergesAndStopsAtFirstError) {
  const Profile2D two[] = {rect(0, 0, 1, 1), rect(5, 5, 6, 6)};
  auto m = extrude_regions(two, std::nullopt, 1.0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->indices.size() / 3, 24u);
  EXPECT_NEAR(signed_volume(*m), 2.0, 1e-12);
  // The valid first region does not rescue the call: the two-point second one makes the whole
  // result an error. No regions at all is a success with an empty mesh.
  const Profile2D bad[] = {rect(0, 0, 1, 1), Profile2D({{0, 0}, {1, 1}})};
  EXPECT_FALSE(extrude_regions(bad, std::nullopt, 1.0).has_value());
  EXPECT_TRUE(extrude_regions({}, std::nullopt, 1.0)->is_empty());
}

TEST(ExtrudeWatertight, ChecksRingsAndCloses) {
  Profile2D p = rect(0, 0, 4, 4);
  // The outer ring is valid here, so the error can only come from the two-point hole. These texts
  // differ from extrude_profile's "Invalid profile" message for the same kind of input.
  p.add_hole({{1, 1}, {2, 1}});
  auto bad = extrude_profile_watertight(p, 1.0, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid extrusion parameters: Hole ring needs >= 3 vertices");
  auto outer = extrude_profile_watertight(Profile2D({{0, 0}, {1, 1}}), 1.0, std::nullopt);
  EXPECT_EQ(outer.error().message(), "Invalid extrusion parameters: Outer boundary needs >= 3 vertices");

  Profile2D holed = rect(0, 0, 4, 4);
  // This hole is clockwise, unlike the one in OrientationIndependentAndHolesFaceInward. Volume:
  // (16 - 4) x 2 = 24.
  holed.add_hole({{1, 1}, {1, 3}, {3, 3}, {3, 1}});
  auto m = extrude_profile_watertight(holed, 2.0, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(closed(*m));
  EXPECT_NEAR(signed_volume(*m), 24.0, 1e-9);
}

TEST(Lofting, ResampleAndMatch) {
  const Point2 square[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const auto eight = extrusion::resample_loop(square, 8);
  // The perimeter is 4, so 8 points lie 0.5 apart, starting at the first corner. These values are
  // exact in binary, which allows comparison without a tolerance.
  const std::vector<Point2> expected{{0, 0}, {0.5, 0}, {1, 0}, {1, 0.5}, {1, 1}, {0.5, 1}, {0, 1}, {0, 0.5}};
  EXPECT_EQ(eight, expected);
  const Point2 same[] = {{2, 2}, {2, 2}, {2, 2}};
  // A loop of zero length has no spacing to divide, so 3 points come back, not the 8 asked for.
  EXPECT_EQ(extrusion::resample_loop(same, 8).size(), 3u);
  EXPECT_TRUE(extrusion::resample_loop(square, 0).empty());
  const auto [a, b] = extrusion::match_loop_lengths(square, eight);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(b.size(), 8u);
}

TEST(Lofting, ResampleLongLoopsInOnePass) {
  // Two long polylines of a loft, with uneven and repeated points: every resampled point lies where
  // a search of the cumulative lengths puts it (the search from the start for each of 300,000
  // points over 200,000 segments would take hours).
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> step(0.0, 2.0);
  std::vector<Point2> ring;
  double angle = 0.0;
  for (int i = 0; i < 200000; ++i) {
    if (i % 7 != 3) angle += step(rng) * 1e-5;  // every seventh point repeats the previous one
    const double r = 10.0 + step(rng);
    ring.push_back({r * std::cos(angle), r * std::sin(angle)});
  }
  const std::size_t n = 300000;
  const auto out = extrusion::resample_loop(ring, n);
  ASSERT_EQ(out.size(), n);
  const std::size_t m = ring.size();
  std::vector<double> cumulative(m + 1, 0.0);
  // Entry i is the length up to point i; at i = m the index wraps to ring[0], so the last entry
  // includes the closing segment.
  for (std::size_t i = 1; i <= m; ++i) cumulative[i] = cumulative[i - 1] + (ring[i % m] - ring[i - 1]).norm();
  for (std::size_t j = 0; j < n; j += 997) {
    const double t = (static_cast<double>(j) / static_cast<double>(n)) * cumulative[m];
    // Finds the first segment whose end lies beyond t. A t exactly on a segment's end therefore
    // belongs to the next one, and min() below keeps the index in range if no end exceeds t.
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(cumulative.begin() + 1, cumulative.end(), t) -
                                                   (cumulative.begin() + 1));
    const std::size_t q = std::min(k, m - 1);
    const double span = cumulative[q + 1] - cumulative[q];
    const double f = span > 0.0 ? (t - cumulative[q]) / span : 0.0;
    // The comparison has no tolerance, so t, f and this interpolation must round just as
    // resample_loop does; rearranging the arithmetic on either side can break the test.
    EXPECT_EQ(out[j], ring[q] + (ring[(q + 1) % m] - ring[q]) * f) << j;
  }
}

TEST(Lofting, FrustumVolume) {
  // Square 2x2 at the bottom to 1x1 at the top, height 3: V = h/3 (A1 + A2 + sqrt(A1 A2)).
  auto m = extrude_profile_lofted(rect(-1, -1, 1, 1), rect(-0.5, -0.5, 0.5, 0.5), 3.0, std::nullopt);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(closed(*m));
  // 3/3 x (4 + 1 + sqrt(4 x 1)) = 7.
  EXPECT_NEAR(signed_volume(*m), 1.0 * (4 + 1 + 2), 1e-9);
  auto bad = extrude_profile_lofted(rect(0, 0, 1, 1), Profile2D({{0, 0}, {1, 0}}), 1.0, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // The literal is split because a hex escape takes every hex digit that follows: joined up, the 3
  // would become part of \xA5.
  EXPECT_EQ(bad.error().message(),
            "Invalid profile: Lofted extrusion requires both profiles to have \xE2\x89\xA5" "3 vertices");
}

}  // namespace
}  // namespace korvo::geometry
