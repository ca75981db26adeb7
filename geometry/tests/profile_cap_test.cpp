#include <vector>

#include <gtest/gtest.h>

#include "profiles/profile_cap.hpp"

namespace korvo::geometry::profile_generic {
namespace {

using cap::FaceVerdict;

std::vector<double> flat(const std::vector<Point2>& pts) {
  std::vector<double> out;
  for (const Point2& p : pts) {
    out.push_back(p.x);
    out.push_back(p.y);
  }
  return out;
}

double area2(const TriangulationOf& t) {
  double a = 0;
  for (std::size_t i = 0; i + 2 < t.indices.size(); i += 3) {
    const Point2 p = t.points[t.indices[i]], q = t.points[t.indices[i + 1]], r = t.points[t.indices[i + 2]];
    a += (q - p).perp_dot(r - p);
  }
  return a;
}

TEST(TriangulateRings, OuterRingNeedsThreePoints) {
  const Point2 two[] = {{0, 0}, {1, 0}};
  auto bad = triangulate_rings(two, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid profile: Profile must have at least 3 vertices");
  const Point2 three[] = {{0, 0}, {1, 0}, {0, 1}};
  auto ok = triangulate_rings(three, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->indices.size(), 3u);
}

TEST(TriangulateRings, SquareWithHoleCoversTheRegion) {
  const std::vector<Point2> outer{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const std::vector<std::vector<Point2>> holes{{{1, 1}, {1, 3}, {3, 3}, {3, 1}}};
  auto t = triangulate_rings(outer, holes);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->points.size(), 8u);
  EXPECT_EQ(t->indices.size() / 3, 8u);
  EXPECT_DOUBLE_EQ(area2(*t), 2 * 12.0);
  const std::vector<std::vector<std::size_t>> rings{{0, 1, 2, 3}, {4, 5, 6, 7}};
  std::vector<double> coords;
  for (const Point2& p : t->points) {
    coords.push_back(p.x);
    coords.push_back(p.y);
  }
  EXPECT_TRUE(cap::complete_cap(t->indices, rings, coords));
}

// Holes are passed on as they are, whatever their length: an empty hole, a single point and a
// two-point sliver take no area from the cap and keep their points in the result.
TEST(TriangulateRings, DegenerateHolesAreAccepted) {
  const std::vector<Point2> outer{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const std::vector<std::vector<Point2>> cases[] = {
      {{}},
      {{{2, 2}}},
      {{{1, 1}, {3, 3}}},
      {{}, {{1, 1}, {1, 3}, {3, 3}, {3, 1}}, {}},
  };
  const double areas[] = {16, 16, 16, 12};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto t = triangulate_rings(outer, cases[i]);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    std::size_t points = outer.size();
    for (const auto& h : cases[i]) points += h.size();
    EXPECT_EQ(t->points.size(), points);
    EXPECT_DOUBLE_EQ(area2(*t), 2 * areas[i]);
    for (std::size_t k : t->indices) EXPECT_LT(k, t->points.size());
  }
}

TEST(TriangulateRings, NonFiniteCoordinateFailsInTheEarClipper) {
  const std::vector<Point2> outer{{0, 0}, {1, 0}, {1, std::numeric_limits<double>::infinity()}};
  auto t = triangulate_rings(outer, {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "Triangulation failed: non-finite coordinate in polygon ring");
}

TEST(UnrepresentableFace, Verdicts) {
  const auto coords = flat({{0, 0}, {1, 0}, {0, 1}, {16, 16}, {32, 16.0000001}, {0, 16}});
  struct Case {
    std::vector<std::size_t> tris;
    FaceVerdict expected;
  } cases[] = {
      {{}, FaceVerdict::Representable},
      {{0, 1, 2}, FaceVerdict::Representable},
      {{0, 2, 1}, FaceVerdict::Invalid},            // clockwise
      {{0, 1, 6}, FaceVerdict::Invalid},            // index equal to the point count
      {{0, 1, 2, 0}, FaceVerdict::Invalid},         // incomplete triple
      {{5, 3, 4}, FaceVerdict::Unrepresentable},    // flat once stored as f32
      {{5, 3, 4, 0, 2, 1}, FaceVerdict::Invalid},   // invalid wins
  };
  for (const auto& c : cases) EXPECT_EQ(cap::unrepresentable_face(coords, c.tris), c.expected);
}

TEST(Contains, HorizontalEdgesNeverCount) {
  const auto coords = flat({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  const std::size_t ring[] = {0, 1, 2, 3};
  EXPECT_TRUE(cap::contains(ring, coords, 1, 1));
  EXPECT_FALSE(cap::contains(ring, coords, 3, 1));
  EXPECT_FALSE(cap::contains(ring, coords, 1, 2));  // on the top edge: below neither end
  EXPECT_TRUE(cap::contains(ring, coords, 1, 0));   // on the bottom edge: below both side ends
}

TEST(SimpleDomain, TouchingAndOutsideHoles) {
  const std::vector<Point2> pts{{0, 0}, {4, 0}, {4, 4}, {0, 4},       // outer 0..3
                                {1, 1}, {1, 2}, {2, 2}, {2, 1},       // hole 4..7
                                {0, 0}, {1, 2}, {2, 1},               // hole touching the outer corner 8..10
                                {5, 5}, {5, 6}, {6, 6}};              // hole outside 11..13
  const auto coords = flat(pts);
  EXPECT_TRUE(cap::simple_domain({{0, 1, 2, 3}, {4, 5, 6, 7}}, coords));
  EXPECT_FALSE(cap::simple_domain({{0, 1, 2, 3}, {8, 9, 10}}, coords));
  EXPECT_FALSE(cap::simple_domain({{0, 1, 2, 3}, {11, 12, 13}}, coords));
  EXPECT_FALSE(cap::simple_domain({{0, 1, 2, 3}, {4, 5, 6, 7}, {4, 5, 6}}, coords));
}

// An ear result with a gap and a triangle that folds in single precision: the repair replaces it
// with a complete cap whose triangles all survive the rounding.
TEST(RecoverMissingBoundaries, RepairsGapAndSliver) {
  const std::vector<Point2> pts{
      {0, 16}, {16, 16}, {32, 16.0000001}, {32, 48}, {0, 48},  // outer: P1 barely below P0-P2
      {8, 24}, {8, 40},  {24, 40},         {24, 24},           // clockwise hole
  };
  const auto coords = flat(pts);
  const std::size_t hole_starts[] = {5};
  // A complete cap holds the sliver (0, 1, 2); (6, 3, 4) is left out.
  const std::vector<std::size_t> ears{0, 1, 2, 0, 2, 8, 0, 8, 5, 0, 5, 4, 5, 6, 4, 6, 7, 3, 7, 8, 3, 8, 2, 3};
  ASSERT_EQ(cap::unrepresentable_face(coords, ears), FaceVerdict::Unrepresentable);
  const auto repaired = cap::recover_missing_boundaries(coords, hole_starts, ears);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->size() / 3, 9u);
  EXPECT_EQ(cap::unrepresentable_face(coords, *repaired), FaceVerdict::Representable);
  EXPECT_TRUE(cap::complete_cap(*repaired, {{0, 1, 2, 3, 4}, {5, 6, 7, 8}}, coords));

  // The same gap without the sliver is left alone, and so is any region without holes.
  const std::vector<std::size_t> safe_ears(ears.begin() + 3, ears.end());
  EXPECT_FALSE(cap::recover_missing_boundaries(coords, hole_starts, safe_ears).has_value());
  EXPECT_FALSE(cap::recover_missing_boundaries(coords, {}, ears).has_value());
  // A hole of two distinct points disables the repair.
  const auto coords2 = flat({{0, 16}, {16, 16}, {32, 16.0000001}, {32, 48}, {0, 48}, {8, 24}, {8, 40}, {8, 24}});
  EXPECT_FALSE(cap::recover_missing_boundaries(coords2, hole_starts, ears).has_value());
}

}  // namespace
}  // namespace korvo::geometry::profile_generic
