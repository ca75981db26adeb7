/*
 * Checks simplify_element on small generated strips: what comes back at different levels, in world
 * and local coordinates, and which failure each bad input gives. Most inputs come from strip(),
 * which a test then alters in one respect, such as the placement or the indices. The last test
 * calls averaged_vertex_normals directly on hand-made triangles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvo/processing/simplify.hpp"

namespace korvo::processing {
namespace {

// Placements are column-major: the translation sits at indices 12 to 14.
constexpr std::array<double, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A flat strip of n triangles with normals, relative to an origin.
SimplifyInput strip(std::uint32_t n, std::array<double, 3> origin = {100, 200, 0}, bool normals = true) {
  SimplifyInput in;
  in.placement = kIdentity;
  in.origin = origin;
  for (std::uint32_t i = 0; i < n + 2; ++i) {
    // The vertices zigzag between y = 0 and y = 1, with x growing by one every second vertex: 0 is
    // (0,0), 1 is (0,1), 2 is (1,0).
    in.positions.insert(in.positions.end(), {float(i / 2), float(i % 2), 0.0F});
    if (normals) in.normals.insert(in.normals.end(), {0, 0, 1});
  }
  // Neighbouring triangles share two vertices in running order, so their winding alternates: the
  // first faces -z, the second +z, although the stored normals are +z throughout.
  for (std::uint32_t i = 0; i < n; ++i) in.indices.insert(in.indices.end(), {i, i + 1, i + 2});
  return in;
}

TEST(SimplifyElement, SmallElementsComeBackUnchangedInBothFrames) {
  SimplifyInput in = strip(10);
  in.placement = std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 200, 0, 1};
  const std::array<SimplifyInput, 1> inputs{in};
  const auto out = simplify_element(inputs, 2, {0, 0, 0}, 0.001);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->input_triangles, 10U);
  EXPECT_EQ(out->output_triangles, 10U);
  EXPECT_EQ(out->indices, in.indices);
  // Ten triangles use 12 vertices spanning x 0 to 5 and y 0 to 1, so the new origin is the input
  // origin plus the strip's centre (2.5, 0.5, 0).
  EXPECT_EQ(out->origin, (std::array<double, 3>{100.0 + 2.5, 200.5, 0.0}));
  // Local: world minus the placement's translation, in model units (metres / 0.001).
  ASSERT_EQ(out->local_positions.size(), in.positions.size());
  // The placement's translation equals the input origin, so the two cancel and the scale is left:
  // x = 5 becomes 5000.
  for (std::size_t i = 0; i < in.positions.size(); ++i) {
    EXPECT_NEAR(out->local_positions[i], in.positions[i] / 0.001, 1e-6) << i;
  }
}

TEST(SimplifyElement, LevelFiveGivesTheBox) {
  const std::array<SimplifyInput, 2> inputs{strip(40), strip(40, {100, 210, 0})};
  const auto out = simplify_element(inputs, 5, {0, 0, 0}, 1.0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->input_triangles, 80U);
  EXPECT_EQ(out->output_triangles, 12U);
  // 72 floats are 24 vertices, four for each of the six faces, so corners are not shared between
  // faces. One box covers both strips, even though they are flat.
  EXPECT_EQ(out->positions.size(), 72U);
  EXPECT_EQ(out->cavities_removed, 0U);
}

TEST(SimplifyElement, Failures) {
  struct Case {
    const char* name;
    std::vector<SimplifyInput> inputs;
    double unit_scale;
    SimplifyFailure expected;
  };
  auto with = [](std::array<double, 16> placement) {
    SimplifyInput in = strip(4);
    in.placement = placement;
    return in;
  };
  SimplifyInput unplaced = strip(4);
  unplaced.placement.reset();
  SimplifyInput empty;
  empty.placement = kIdentity;
  SimplifyInput out_of_range = strip(2);
  // Two triangles have vertices 0 to 3, so index 99 invalidates the one triangle listed and leaves
  // nothing to simplify.
  out_of_range.indices = {0, 1, 99};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // An empty input list counts as a missing placement. The NaN sits in the translation, where the
  // upper 3x3 determinant is still 1, so a test of that determinant alone would let it through.
  const Case cases[] = {
      {"no input", {}, 1.0, SimplifyFailure::MissingPlacement},
      {"no placement", {unplaced}, 1.0, SimplifyFailure::MissingPlacement},
      {"determinant 1e-19", {with({1e-19, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})}, 1.0,
       SimplifyFailure::SingularPlacement},
      {"NaN entry", {with({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, nan, 0, 0, 1})}, 1.0, SimplifyFailure::SingularPlacement},
      {"scale 0", {strip(4)}, 0.0, SimplifyFailure::InvalidUnitScale},
      {"scale -1", {strip(4)}, -1.0, SimplifyFailure::InvalidUnitScale},
      {"scale inf", {strip(4)}, inf, SimplifyFailure::InvalidUnitScale},
      {"scale NaN", {strip(4)}, nan, SimplifyFailure::InvalidUnitScale},
      // Accepted by the check, but the local coordinates would overflow to infinities.
      {"subnormal scale far from the origin", {strip(4)}, std::numeric_limits<double>::denorm_min(),
       SimplifyFailure::InvalidUnitScale},
      {"no vertices", {empty}, 1.0, SimplifyFailure::NoGeometry},
      {"no valid triangle", {out_of_range}, 1.0, SimplifyFailure::NoGeometry},
  };
  for (const auto& c : cases) {
    const auto out = simplify_element(c.inputs, 1, {0, 0, 0}, c.unit_scale);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.expected) << c.name;
  }
  EXPECT_EQ(reason_code(SimplifyFailure::SingularPlacement), "singular-placement");
  EXPECT_EQ(reason_code(SimplifyFailure::InvalidUnitScale), "invalid-unit-scale");

  // Together with the 1e-19 row this brackets the singularity limit: a determinant of 1e-17 is
  // still accepted.
  const std::array<SimplifyInput, 1> near_singular{with({1e-17, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})};
  EXPECT_TRUE(simplify_element(near_singular, 1, {0, 0, 0}, 1.0));
  // The smallest subnormal scale passes when the local coordinates stay finite.
  SimplifyInput at_origin;
  at_origin.placement = kIdentity;
  at_origin.positions = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The indices are in range, so the triangle counts as geometry although it has no area; zero
  // divided by the tiny scale stays zero.
  at_origin.indices = {0, 1, 2};
  const std::array<SimplifyInput, 1> degenerate{at_origin};
  EXPECT_TRUE(simplify_element(degenerate, 1, {0, 0, 0}, std::numeric_limits<double>::denorm_min()));
}

TEST(SimplifyElement, MixedNormalsAreAveraged) {
  const std::array<SimplifyInput, 2> inputs{strip(3), strip(3, {100, 200, 5}, false)};
  const auto out = simplify_element(inputs, 1, {0, 0, 0}, 1.0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->normals.size(), out->positions.size());
  for (std::size_t i = 0; i < out->normals.size(); i += 3) {
    // The strip without normals has alternating winding, so an averaged normal may face -z as well
    // as +z. The length along z is what is checked, not the sign.
    EXPECT_NEAR(std::abs(out->normals[i + 2]), 1.0F, 1e-6F) << i;
  }
}

TEST(AveragedNormals, AreaWeightedWithAFallback) {
  // Two triangles sharing vertex 0: a large one facing +z and a small one facing +x.
  const std::vector<float> positions{0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 1, 5, 5, 5};
  const std::vector<std::uint32_t> indices{0, 1, 2, 0, 3, 4, 5, 5, 5};
  const auto n = averaged_vertex_normals(positions, indices);
  ASSERT_EQ(n.size(), 18U);
  // The cross products are (0,0,100) and (1,0,0), which sum to (1,0,100): z is about 0.99995 and x
  // about 0.01. Equal weights would give about 0.71 for both.
  EXPECT_GT(n[2], 0.99F);  // vertex 0 leans to the large triangle
  EXPECT_GT(n[0], 0.0F);
  EXPECT_EQ((std::vector<float>(n.begin() + 15, n.end())), (std::vector<float>{0, 0, 1}));  // degenerate only
}

}  // namespace
}  // namespace korvo::processing
