/*
 * Checks the 2D outlines built from a shape kind, a list of dimensions and a quality level, and
 * the point-list helpers for fillets, arcs and trimming. Dimensions are padded to the record's
 * attribute layout, passed to build_parametric_profile, and the resulting rings are judged by
 * point count, signed area and bounding box. The sign of the area stands for ring direction, so
 * one measure covers both winding and size. Refused dimensions are compared by their full message
 * text, while unusable radii must give the same outline as a finite twin. Nothing is shared
 * between tests except constants and pure helpers.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "profiles/outline.hpp"
#include "profiles/parametric.hpp"

namespace korvo::geometry::profiles {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands for an attribute that is present in the list but has no numeric value.
const std::nullopt_t kNone = std::nullopt;

// Shoelace sum over the closed ring: positive for counter-clockwise, negative for clockwise, 0 for
// an empty ring. The unit square (0,0), (1,0), (1,1), (0,1) sums 0 + 1 + 1 + 0 = 2 and gives 1.
double signed_area(const std::vector<Point2>& ring) {
  double s = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // The modulo joins the last point to the first, so rings are passed without a repeated closing
    // point.
    const Point2 a = ring[i], b = ring[(i + 1) % ring.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s / 2;
}

// Holes are added, not subtracted, because a clockwise hole already has a negative area: a 4 by 2
// rectangle with wall 0.5 gives 8 + (-3) = 5. A hole wound the wrong way would therefore show up
// as too large an area.
double region_area(const Profile2D& p) {
  double a = signed_area(p.outer);
  for (const auto& h : p.holes) a += signed_area(h);
  return a;
}

// The limits start inverted so that the first point replaces all four; an empty ring leaves them
// infinite.
struct Bounds {
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
};
Bounds bounds(const std::vector<Point2>& ring) {
  Bounds b;
  for (const Point2& p : ring) {
    b.min_x = std::min(b.min_x, p.x);
    b.max_x = std::max(b.max_x, p.x);
    b.min_y = std::min(b.min_y, p.y);
    b.max_y = std::max(b.max_y, p.y);
  }
  return b;
}

// Attribute lists as a STEP record would give them: indices 0..2 (name, type, position) are not
// numbers.
std::vector<std::optional<double>> attrs(std::initializer_list<std::optional<double>> dims) {
  // Three empty slots put the first dimension at index 3, where the builder looks for it.
  std::vector<std::optional<double>> out{kNone, kNone, kNone};
  out.insert(out.end(), dims);
  return out;
}

// Same padding as attrs, for table rows: their dimensions are held in vectors, which cannot be
// turned into an initializer_list.
std::vector<std::optional<double>> attrs_of(const std::vector<std::optional<double>>& dims) {
  std::vector<std::optional<double>> out{kNone, kNone, kNone};
  out.insert(out.end(), dims.begin(), dims.end());
  return out;
}

Profile2D build(ParametricShape s, std::initializer_list<std::optional<double>> dims, std::uint8_t level = 2) {
  auto r = build_parametric_profile(s, attrs(dims), TessellationQuality(level));
  // ASSERT macros need a function returning void, so a failed build is recorded with EXPECT and
  // the caller goes on with an empty profile.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Profile2D{};
}

TEST(ParametricProfile, RectangleCorners) {
  const Profile2D p = build(ParametricShape::Rectangle, {200, 100});
  const std::vector<Point2> expected{{-100, -50}, {100, -50}, {100, 50}, {-100, 50}};
  // Exact comparison fixes the starting corner and the order as well as the shape: lower left
  // first, then counter-clockwise, at half of each dimension.
  EXPECT_EQ(p.outer, expected);
  EXPECT_TRUE(p.holes.empty());
}

// Every shape: point counts per quality, counter-clockwise outer, clockwise holes, centred box,
// area against the closed formula where the outline has no arcs.
TEST(ParametricProfile, ShapesTable) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    ParametricShape shape;
    std::vector<std::optional<double>> dims;
    std::uint8_t level;
    // At quality 2 a rounded corner is six chords, so seven points replace one: the I-shape's four
    // fillets turn 12 points into 8 + 4 * 7 = 36. At quality 1 the same dimensions keep the 12
    // sharp points. Arcs that meet share a point, which is why the clipped rounded rectangle has
    // 26 and not 28.
    std::size_t outer_points;
    std::size_t hole_points;  // 0: no hole
    // Sharp outlines are summed from rectangles. The C takes two flanges 50 * 3, a web 3 * (100 -
    // 2 * 3) and two lips 3 * (15 - 3): 300 + 282 + 72 = 654.
    double area;              // NaN: not checked
    // Chords cut inside the true arc, so curved rows need room: 36 points on a unit circle enclose
    // 18 * sin(10°), about 3.126, which is within 0.02 of pi. The eight-point circle is compared
    // with its own polygon area, 2 * sqrt(2), and needs only rounding slack.
    double tol;
  } cases[] = {
      {"rectangle", ParametricShape::Rectangle, {4, 2}, 2, 4, 0, 8, 0},
      {"rounded r=0", ParametricShape::RoundedRectangle, {4, 2, 0}, 2, 4, 0, 8, 0},
      {"rounded", ParametricShape::RoundedRectangle, {4, 2, 0.5}, 2, 28, 0, 8 - (4 - pi) * 0.25, 0.01},
      {"rounded radius clipped", ParametricShape::RoundedRectangle, {4, 2, 5}, 2, 26, 0, kNaN, 0},
      {"hollow rect", ParametricShape::RectangleHollow, {4, 2, 0.5}, 2, 4, 4, 8 - 3, 1e-12},
      {"hollow rect filleted", ParametricShape::RectangleHollow, {4, 2, 0.5, 0.2, 0.3}, 2, 28, 28, kNaN, 0},
      {"circle q2", ParametricShape::Circle, {1}, 2, 36, 0, pi, 0.02},
      {"circle q0", ParametricShape::Circle, {1}, 0, 8, 0, 2 * std::sqrt(2.0), 1e-12},
      {"circle q4", ParametricShape::Circle, {1}, 4, 36, 0, kNaN, 0},
      {"circle hollow q2", ParametricShape::CircleHollow, {2, 1}, 2, 36, 36, 3 * pi, 0.1},
      {"circle hollow q0", ParametricShape::CircleHollow, {2, 1}, 0, 8, 8, kNaN, 0},
      {"I q2", ParametricShape::IShape, {100, 200, 6, 10, 10}, 2, 36, 0, kNaN, 0},
      {"I q1", ParametricShape::IShape, {100, 200, 6, 10, 10}, 1, 12, 0, 2 * 100 * 10 + 6 * 180, 1e-9},
      {"I no fillet", ParametricShape::IShape, {100, 200, 6, 10}, 2, 12, 0, 2 * 100 * 10 + 6 * 180, 1e-9},
      {"asym I", ParametricShape::AsymmetricIShape, {100, 200, 6, 10, kNone, 80, 12}, 2, 12, 0,
       100 * 10 + 80 * 12 + 6 * 178, 1e-9},
      {"U q1", ParametricShape::UShape, {100, 50, 5, 8, 4, 2}, 1, 8, 0, 2 * 50 * 8 + 5 * 84, 1e-9},
      {"U q2", ParametricShape::UShape, {100, 50, 5, 8, 4, 2}, 2, 8 + 4 * 6, 0, kNaN, 0},
      {"C", ParametricShape::CShape, {100, 50, 3, 15}, 2, 12, 0, 2 * 50 * 3 + 3 * 94 + 2 * 3 * 12, 1e-9},
      {"C girth default", ParametricShape::CShape, {100, 50, 3}, 2, 12, 0, kNaN, 0},
      {"L sharp", ParametricShape::LShape, {100, 60, 10}, 2, 6, 0, 100 * 10 + 50 * 10, 1e-9},
      {"L rounded", ParametricShape::LShape, {100, 60, 10, 8, 4}, 2, 2 + 3 * 7 + 1, 0, kNaN, 0},
      {"L radii off q1", ParametricShape::LShape, {100, 60, 10, 8, 4}, 1, 6, 0, 1500, 1e-9},
      {"T sharp", ParametricShape::TShape, {100, 80, 8, 12}, 2, 8, 0, 80 * 12 + 8 * 88, 1e-9},
      {"T rounded", ParametricShape::TShape, {100, 80, 8, 12, 6, 3, 2}, 2, 6 * 7 + 2, 0, kNaN, 0},
      {"Z", ParametricShape::ZShape, {100, 40, 6, 8}, 2, 8, 0, 2 * 40 * 8 + 6 * 100, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<double>> a{kNone, kNone, kNone};
    a.insert(a.end(), c.dims.begin(), c.dims.end());
    auto r = build_parametric_profile(c.shape, a, TessellationQuality(c.level));
    // The rings are read below, so a missing value ends the whole test here and later rows are not
    // run.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->outer.size(), c.outer_points);
    EXPECT_GT(signed_area(r->outer), 0.0);
    if (c.hole_points) {
      ASSERT_EQ(r->holes.size(), 1u);
      EXPECT_EQ(r->holes[0].size(), c.hole_points);
      EXPECT_LT(signed_area(r->holes[0]), 0.0);
    } else {
      EXPECT_TRUE(r->holes.empty());
    }
    const Bounds b = bounds(r->outer);
    // The box is centred when its two limits cancel out; this says nothing about the centroid,
    // which lies elsewhere in an L or a T.
    EXPECT_NEAR(b.min_x + b.max_x, 0.0, 1e-9);
    EXPECT_NEAR(b.min_y + b.max_y, 0.0, 1e-9);
    if (!std::isnan(c.area)) {
      EXPECT_NEAR(region_area(*r), c.area, c.tol);
    }
    for (std::size_t i = 0; i < r->outer.size(); ++i) {
      const Point2 p = r->outer[i], q = r->outer[(i + 1) % r->outer.size()];
      // Neighbours must differ in at least one coordinate. The wrap-around pair is included, so a
      // ring that repeats its first point at the end fails too.
      EXPECT_FALSE(std::fabs(p.x - q.x) <= 1e-9 && std::fabs(p.y - q.y) <= 1e-9) << "repeated point " << i;
    }
  }
}

TEST(ParametricProfile, MissingAndInvalidDimensions) {
  struct Case {
    ParametricShape shape;
    std::vector<std::optional<double>> dims;
    // The whole text is compared, number formatting included. An empty slot and a list that ends
    // early are both reported as missing. The limits are inclusive: a wall of 1 is refused at half
    // dimensions (2, 1), and a depth of 20 is refused against flanges of 10 + 10, the second 10
    // being the default taken from the bottom flange.
    const char* message;
  } cases[] = {
      {ParametricShape::Rectangle, {kNone, 2}, "Rectangle missing XDim"},
      {ParametricShape::Rectangle, {2}, "Rectangle missing YDim"},
      {ParametricShape::RoundedRectangle, {2, 2}, "RoundedRectangle missing RoundingRadius"},
      {ParametricShape::RectangleHollow, {4, 2, 1}, "RectangleHollow WallThickness 1 exceeds half dimensions (2, 1)"},
      {ParametricShape::CircleHollow, {1, 1}, "CircleHollow WallThickness 1 exceeds Radius 1"},
      {ParametricShape::IShape, {1, 2, 3}, "I-Shape missing FlangeThickness"},
      {ParametricShape::AsymmetricIShape, {1, 2, 3, 4}, "AsymmetricI missing TopFlangeWidth"},
      {ParametricShape::AsymmetricIShape,
       {100, 20, 6, 10, kNone, 80},
       "AsymmetricI: OverallDepth 20 must exceed BottomFlangeThickness + TopFlangeThickness (10 + 10 = 20)"},
      {ParametricShape::UShape, {-1, 50, 5, 8}, "U-Shape Depth must be a positive length, got -1"},
      {ParametricShape::CShape, {100, 50, kNaN}, "C-Shape WallThickness must be a positive length, got NaN"},
      {ParametricShape::LShape, {100, kInf, 10}, "L-Shape Width must be a positive length, got inf"},
      {ParametricShape::TShape, {100, 80, 0, 12}, "T-Shape WebThickness must be a positive length, got 0"},
      {ParametricShape::ZShape, {100, 40, 6}, "Z-Shape missing FlangeThickness"},
      // Not finite where the shape has no check of its own: refused rather than meshed to infinity.
      {ParametricShape::Rectangle, {kInf, 2}, "Rectangle XDim must be a finite length, got inf"},
      {ParametricShape::Circle, {kNaN}, "Circle Radius must be a finite length, got NaN"},
      {ParametricShape::CircleHollow, {kInf, 1}, "CircleHollow Radius must be a finite length, got inf"},
      {ParametricShape::RectangleHollow, {4, 2, kNaN}, "RectangleHollow WallThickness must be a finite length, got NaN"},
      {ParametricShape::IShape, {100, kNaN, 6, 10, 5}, "I-Shape OverallDepth must be a finite length, got NaN"},
      {ParametricShape::RoundedRectangle, {kInf, 2, 1}, "RoundedRectangle XDim must be a finite length, got inf"},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<double>> a{kNone, kNone, kNone};
    a.insert(a.end(), c.dims.begin(), c.dims.end());
    auto r = build_parametric_profile(c.shape, a, TessellationQuality());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

// Radii are never refused: an infinite radius clamps to its bound, one below zero to 0, and one
// that is not a number counts as 0 (a sharp corner). Each case gives the outline of its finite twin.
TEST(ParametricProfile, RadiiClampInsteadOfFailing) {
  struct Case {
    const char* name;
    ParametricShape shape;
    // The twin holds the clamped radii. For the U the fillet bound is half the clear depth, (100 -
    // 2 * 8) / 2 = 42; for the T it is half the flange overhang, (80 - 6) / 2 = 37. Edge radii
    // stop at 0.999 of the flange thickness, or of half the web for the T. In the hollow rectangle
    // the inner radius comes first: half the inner height, (2 - 2 * 0.5) / 2 = 0.5, then 1 for the
    // outer.
    std::vector<std::optional<double>> dims, twin;
  } cases[] = {
      {"I NaN fillet", ParametricShape::IShape, {100, 200, 6, 10, kNaN}, {100, 200, 6, 10, 0}},
      {"I infinite fillet", ParametricShape::IShape, {100, 200, 6, 10, kInf}, {100, 200, 6, 10, 47}},
      {"U -inf edge", ParametricShape::UShape, {100, 50, 5, 8, 4, -kInf}, {100, 50, 5, 8, 4, 0}},
      {"U infinite radii", ParametricShape::UShape, {100, 50, 5, 8, kInf, kInf}, {100, 50, 5, 8, 42, 0.999 * 8}},
      {"L NaN radii", ParametricShape::LShape, {100, 80, 10, kNaN, kNaN}, {100, 80, 10, 0, 0}},
      {"T infinite radii", ParametricShape::TShape, {100, 80, 6, 12, kInf, kInf, kInf}, {100, 80, 6, 12, 37, 0.999 * 12, 0.999 * 3}},
      {"rounded NaN", ParametricShape::RoundedRectangle, {4, 2, kNaN}, {4, 2, 0}},
      {"rounded infinite", ParametricShape::RoundedRectangle, {4, 2, kInf}, {4, 2, 1}},
      {"hollow infinite", ParametricShape::RectangleHollow, {4, 2, 0.5, kInf, kInf}, {4, 2, 0.5, 0.5, 1}},
      {"hollow NaN", ParametricShape::RectangleHollow, {4, 2, 0.5, kNaN, -kInf}, {4, 2, 0.5, 0, 0}},
  };
  for (const Case& c : cases) {
    // The clamping has to hold at the coarsest level as well as at the one where fillets are
    // drawn.
    for (const std::uint8_t level : {0, 2}) {
      const auto r = build_parametric_profile(c.shape, attrs_of(c.dims), TessellationQuality(level));
      const auto twin = build_parametric_profile(c.shape, attrs_of(c.twin), TessellationQuality(level));
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      ASSERT_TRUE(twin.has_value()) << c.name;
      // No tolerance: the clamped radius must be the very number given in the twin. The level is
      // cast because a uint8_t would be printed as a character.
      EXPECT_EQ(r->outer, twin->outer) << c.name << " at quality " << int(level);
      EXPECT_EQ(r->holes, twin->holes) << c.name << " at quality " << int(level);
    }
  }
  // A rounding radius is still required.
  EXPECT_FALSE(build_parametric_profile(ParametricShape::RoundedRectangle, attrs_of({4, 2}), TessellationQuality()));
}

TEST(ParametricProfile, HollowRectangleHoleStartsTopLeftClockwise) {
  const Profile2D p = build(ParametricShape::RectangleHollow, {4, 2, 0.5});
  ASSERT_EQ(p.holes.size(), 1u);
  // Half sizes 2 and 1 less the wall of 0.5 give 1.5 and 0.5.
  EXPECT_EQ(p.holes[0][0], (Point2{-1.5, 0.5}));
}

TEST(ParametricProfile, CircleStartsOnPositiveXAndHoleRunsBack) {
  const Profile2D p = build(ParametricShape::CircleHollow, {2, 0.5}, 0);
  EXPECT_EQ(p.outer[0], (Point2{2, 0}));
  // The hole runs through the circle's angles backwards, so angle 0 comes last, at (2 - 0.5, 0).
  // With eight points its first one is at 315 degrees, which gives the y of -1.5 * sin(45°)
  // checked below.
  EXPECT_NEAR(p.holes[0].back().x, 1.5, 1e-15);
  EXPECT_NEAR(p.holes[0].back().y, 0.0, 1e-15);
  EXPECT_NEAR(p.holes[0][0].y, -1.5 * std::sin(std::numbers::pi / 4), 1e-12);
}

TEST(ParametricProfile, IShapeFilletLimitedToClearWeb) {
  // Huge radius: clamped to min((200 - 20) / 2, (100 - 6) / 2) = 47; arcs stay inside the box.
  const Profile2D p = build(ParametricShape::IShape, {100, 200, 6, 10, 1000});
  const Bounds b = bounds(p.outer);
  EXPECT_DOUBLE_EQ(b.max_x, 50);
  EXPECT_DOUBLE_EQ(b.max_y, 100);
  // The web's right face is at x = 6 / 2 = 3. Fillets of radius 47 end on it at 90 - 47 = 43 above
  // and below the middle, so no outline point lies at y = 0.
  bool touches_web = false;
  for (const Point2& q : p.outer) touches_web |= std::fabs(q.x - 3.0) < 1e-12 && std::fabs(q.y) < 1e-9;
  EXPECT_FALSE(touches_web);  // 47-radius arcs from both flanges meet at the web's mid-height
}

TEST(ParametricProfile, ShiftsOfOpenShapes) {
  const Profile2D u = build(ParametricShape::UShape, {100, 100, 5, 8});
  EXPECT_EQ(bounds(u.outer).min_x, -50);
  const Profile2D l = build(ParametricShape::LShape, {100, 60, 10});
  // Centring is by the bounding box: the 60 by 100 box starts at (-30, -50), and the legs of
  // thickness 10 end at x = -20 and y = -40.
  const std::vector<Point2> expected{{-30, -50}, {30, -50}, {30, -40}, {-20, -40}, {-20, 50}, {-30, 50}};
  EXPECT_EQ(l.outer, expected);
  const Profile2D t = build(ParametricShape::TShape, {100, 80, 8, 12});
  EXPECT_EQ(bounds(t.outer).min_y, -50);
  EXPECT_EQ(t.outer.size(), 8u);
  const Profile2D z = build(ParametricShape::ZShape, {100, 40, 6, 8});
  // Each flange reaches its full 40 beyond the centred web, so the half width is 40 + 6 / 2 = 43.
  EXPECT_EQ(bounds(z.outer).min_x, -43);
}

TEST(ParametricProfile, AsymmetricTopThicknessDefaultsToBottom) {
  // The empty slot is the fillet radius, and the list stops before the top flange thickness, which
  // then takes the bottom's 10. That leaves a web of 200 - 10 - 10 = 180.
  const Profile2D p = build(ParametricShape::AsymmetricIShape, {100, 200, 6, 10, kNone, 80});
  EXPECT_DOUBLE_EQ(region_area(p), 100 * 10 + 80 * 10 + 6 * 180);
}

TEST(ProfilePosition, IdentityKeepsBitsAndRotationMoves) {
  Profile2D p = build(ParametricShape::Rectangle, {0.3, 0.7});
  const Profile2D before = p;
  apply_profile_position(p, Matrix4::identity());
  EXPECT_EQ(p.outer, before.outer);
  // The columns are the images of the x, y and z axes, then the translation: a quarter turn
  // followed by a shift of 5 in x. The first corner (-0.15, -0.35) turns to (0.35, -0.15) and
  // lands at (5.35, -0.15).
  const Matrix4 rot = Matrix4::from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {5, 0, 0});
  apply_profile_position(p, rot);
  EXPECT_NEAR(p.outer[0].x, 5 + 0.35, 1e-15);
  EXPECT_NEAR(p.outer[0].y, -0.15, 1e-15);
}

TEST(Outline, FilletOutlineKeepsShortEdgesSharp) {
  const Point2 square[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Fillet big[] = {{1, 2.0}};
  // A radius of 2 does not fit on edges of length 1, so the corner stays as a single point.
  EXPECT_EQ(fillet_outline(square, big, 6).size(), 4u);
  const Fillet small[] = {{1, 0.25}, {1, 0.5}};  // first entry wins
  const auto out = fillet_outline(square, small, 4);
  // Four segments put five points in place of corner 1: 3 + 5 = 8. The arc starts at (0.75, 0) and
  // ends at (1, 0.25); had the second entry been used, it would start at x = 0.5.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_NEAR(out[1].x, 0.75, 1e-15);
  EXPECT_NEAR(out[5].y, 0.25, 1e-15);
}

TEST(Outline, RoundedRectangleCountsAndMerging) {
  EXPECT_EQ(rounded_rectangle_outline(true, TessellationQuality(2), 2, 1, 0.5).size(), 28u);
  // Radius equal to the half height: the right arcs meet at (hx, 0) and merge.
  EXPECT_EQ(rounded_rectangle_outline(true, TessellationQuality(2), 2, 1, 1).size(), 26u);
  const auto cw = rounded_rectangle_outline(false, TessellationQuality(2), 2, 1, 0);
  // With radius 0 the clockwise form is four plain corners starting at the upper left, the order
  // seen in the hollow rectangle's hole.
  EXPECT_EQ(cw.front(), (Point2{-2, 1}));
}

TEST(Outline, PushArcMergesFirstPoint) {
  std::vector<Point2> list{{1, 0}};
  push_arc(list, 2, 0, 0, 1, 0, std::numbers::pi / 2);
  // Two segments make three points, but the first equals the list's last point (1, 0) and is not
  // added again: 1 + 2 = 3.
  EXPECT_EQ(list.size(), 3u);
  push_arc(list, 0, 5, 5, 1, 0, 1);  // zero segments still give one segment
  // This arc starts at (6, 5), away from the last point, so both of its ends are added.
  EXPECT_EQ(list.size(), 5u);
}

TEST(Outline, TrimPolyline) {
  const Point3 line[] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}};
  // Both segments are 2 long, so the cuts fall half way along each, and the corner between them is
  // kept.
  const auto mid = trim_polyline(line, 0.25, 0.75);
  const std::vector<Point3> expected{{1, 0, 0}, {2, 0, 0}, {2, 1, 0}};
  EXPECT_EQ(mid, expected);
  // An empty range gives no points, whereas limits outside 0 to 1 are cut back and return the
  // whole line. A single point has no length to trim and gives an empty result.
  EXPECT_TRUE(trim_polyline(line, 0.5, 0.5).empty());
  EXPECT_EQ(trim_polyline(line, -1, 2).size(), 3u);
  const Point3 one[] = {{0, 0, 0}};
  EXPECT_TRUE(trim_polyline(one, 0, 1).empty());
}

TEST(Outline, ThreePointArc) {
  const auto collinear = approximate_arc_3pt_3d({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 8);
  // No circle passes through three points on a line, so the points themselves come back and the
  // segment count is ignored.
  EXPECT_EQ(collinear.size(), 3u);
  const auto half = approximate_arc_3pt_3d({1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, 4);
  ASSERT_EQ(half.size(), 5u);
  for (const Point3& p : half) EXPECT_NEAR(p.norm(), 1.0, 1e-12);
  EXPECT_NEAR(half[2].y, 1.0, 1e-12);
  EXPECT_NEAR(half[4].x, -1.0, 1e-12);
  // The long way round: through a point below the chord.
  const auto big = approximate_arc_3pt_3d({1, 0, 0}, {0, -1, 0}, {0, 1, 0}, 6);
  // The sweep is 270 degrees clockwise in six steps of 45, so point 2 is the given middle point
  // (0, -1). The short quarter turn from start to end would never go below y = 0.
  EXPECT_LT(big[2].y, 0.0);
  EXPECT_NEAR(big[6].y, 1.0, 1e-12);
}

}  // namespace
}  // namespace korvo::geometry::profiles
