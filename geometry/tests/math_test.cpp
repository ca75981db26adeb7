/*
 * Pins down the results of the geometry library's small numeric helpers: matrices, normals, axis
 * pairs, sorting, segment counts, decimal text and 2D segment predicates. The tests do not depend
 * on one another and share only the two constants below, so their order does not matter. Where the
 * arithmetic comes out exact they compare with plain equality; tolerances appear where square
 * roots or an inverse round. NaN, infinities, signed zeros and singular matrices have fixed
 * answers too, so a change in how a helper treats them shows up here.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/decimal.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Matrix4, ColumnMajorLayoutAndFrameColumns) {
  const Matrix4 m = Matrix4::from_columns({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12});
  // The storage index is column * 4 + row, so entry 12 is the top of the fourth column, the same
  // element as m(0, 3). The call operator takes the row first: m(2, 1) is the z of the second
  // column, 6.
  EXPECT_EQ(m.m[12], 10.0);
  EXPECT_EQ(m(0, 3), 10.0);
  EXPECT_EQ(m(2, 1), 6.0);
  EXPECT_EQ(m(3, 3), 1.0);
  EXPECT_EQ(m.column3(3), (Vector3{10, 11, 12}));
  EXPECT_EQ(m.transform_point({0, 0, 0}), (Point3{10, 11, 12}));
  // A vector takes no translation: the y direction maps to the second column alone, while the
  // origin above picked up (10, 11, 12).
  EXPECT_EQ(m.transform_vector({0, 1, 0}), (Vector3{4, 5, 6}));
}

TEST(Matrix4, ProductAppliesRightOperandFirst) {
  const Matrix4 parent = Matrix4::translation({10, 0, 0});
  // 90 degrees about Z.
  const Matrix4 child = Matrix4::from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {1, 0, 0});
  // The child acts first: (1, 0, 0) turns to (0, 1, 0) and shifts to (1, 1, 0), then the parent
  // adds 10 in x. The opposite order would give (1, 11, 0).
  const Point3 p = (parent * child).transform_point({1, 0, 0});
  EXPECT_EQ(p, (Point3{11, 1, 0}));
  EXPECT_EQ(Matrix4::identity() * child, child);
}

TEST(Matrix4, InverseFailsOnlyOnExactZeroDeterminant) {
  Matrix4 singular = Matrix4::identity();
  singular(1, 1) = 0.0;
  EXPECT_EQ(singular.determinant(), 0.0);
  EXPECT_FALSE(singular.inverse().has_value());

  Matrix4 tiny = Matrix4::identity();
  // The determinant is about 1e-300, tiny but still nonzero in a double. Comparing it with a small
  // tolerance instead of zero would refuse this invertible matrix.
  tiny(0, 0) = tiny(1, 1) = tiny(2, 2) = 1e-100;
  ASSERT_TRUE(tiny.inverse().has_value());
  EXPECT_DOUBLE_EQ((*tiny.inverse())(0, 0), 1e100);

  const Matrix4 frame = Matrix4::from_columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 2}, {3, 4, 5});
  const auto inv = frame.inverse();
  ASSERT_TRUE(inv.has_value());
  const Matrix4 round = frame * *inv;
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(round.m[i], Matrix4::identity().m[i], 1e-15) << i;
  EXPECT_DOUBLE_EQ(frame.determinant(), 2.0);
}

TEST(Mat4RowMajor, MultipliesRowMajor) {
  // Row-major order puts the translation in entries 3, 7 and 11, whereas Matrix4 keeps it in 12,
  // 13 and 14.
  math::mat4::RowMajor t{1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
  math::mat4::RowMajor s{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  const auto ts = math::mat4::mul(t, s);
  EXPECT_EQ(ts[0], 2.0);
  EXPECT_EQ(ts[3], 5.0);  // translation stays unscaled when the scale is applied first
  // Now the translation is applied first and scaled along with everything else, so 5 becomes 10.
  const auto st = math::mat4::mul(s, t);
  EXPECT_EQ(st[3], 10.0);
}

TEST(Unoverflowed, KeepsDirectionWhenSquareOverflows) {
  // 1e200 squared is 1e400, beyond the double range, so the vector is scaled down to (1, 1, 0).
  // One whose square stays finite comes back unchanged, not normalised.
  EXPECT_EQ(math::v3::unoverflowed({1e200, 1e200, 0}), (Vector3{1, 1, 0}));
  EXPECT_EQ(math::v3::unoverflowed({1, 2, 3}), (Vector3{1, 2, 3}));
  // Dividing by an infinite component would give NaN for it and 0 for 1e200, so such a vector must
  // come back as it was.
  const Vector3 inf = math::v3::unoverflowed({kInf, 1e200, 0});
  EXPECT_EQ(inf.x, kInf);
  EXPECT_EQ(inf.y, 1e200);
  EXPECT_TRUE(std::isnan(math::v3::unoverflowed({kNaN, 1e200, 1e200}).x));
}

TEST(TransformNormals, InverseTransposeRenormalised) {
  // Non-uniform scale: a normal on the slope of x + y = 1 under scale (2, 1, 1).
  Matrix4 scale = Matrix4::identity();
  scale(0, 0) = 2.0;
  const float r = static_cast<float>(1.0 / std::sqrt(2.0));
  // Seven floats make two whole normals and one left over. The inverse transpose of the scale is
  // diag(0.5, 1, 1), which takes (r, r, 0) to (0.5r, r, 0) before normalising.
  std::vector<float> normals{r, r, 0.0f, 0.0f, 0.0f, 1.0f, 9.0f};
  math::normals::transform_normals_in_place(normals, scale);
  // (0.5, 1, 0) normalised.
  EXPECT_NEAR(normals[0], 0.5 / std::sqrt(1.25), 1e-7);
  EXPECT_NEAR(normals[1], 1.0 / std::sqrt(1.25), 1e-7);
  EXPECT_EQ(normals[5], 1.0f);
  EXPECT_EQ(normals[6], 9.0f);  // trailing remainder untouched

  // A flattening matrix has no inverse, so every normal becomes zero, even (1, 0, 0), which lies
  // in the plane that survives.
  Matrix4 flat = Matrix4::identity();
  flat(2, 2) = 0.0;
  std::vector<float> more{0, 0, 1, 1, 0, 0};
  math::normals::transform_normals_in_place(more, flat);
  for (float v : more) EXPECT_EQ(v, 0.0f);
}

TEST(TransformNormals, ABatchGivesWhatEachNormalGivesAlone) {
  // Normals are transformed several at a time where the machine allows; each must come out with
  // the bits it gets on its own, whatever its neighbours (zero, infinite, NaN) and its position.
  Matrix4 m = Matrix4::identity();
  m(0, 0) = 0.8;
  m(0, 1) = -0.6;
  m(1, 0) = 0.6;
  m(1, 1) = 0.8;
  m(2, 2) = 3.0;
  m(0, 3) = 1000.0;
  const std::vector<float> batch{0.3f, -0.4f, 0.866f, 0, 0, 0, 1e-30f, 2e-30f, 0, static_cast<float>(kInf), 0, 1,
                                 1, 2, 3, static_cast<float>(kNaN), 0, 1, -0.0f, 0.0f, -1.0f};
  std::vector<float> together = batch;
  math::normals::transform_normals_in_place(together, m);
  for (std::size_t i = 0; i < batch.size(); i += 3) {
    std::vector<float> alone(batch.begin() + static_cast<std::ptrdiff_t>(i),
                             batch.begin() + static_cast<std::ptrdiff_t>(i + 3));
    math::normals::transform_normals_in_place(alone, m);
    for (std::size_t k = 0; k < 3; ++k) {
      // Bits are compared because plain equality would fail on matching NaNs and would let 0.0
      // pass for -0.0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(together[i + k]), std::bit_cast<std::uint32_t>(alone[k])) << i / 3;
    }
  }
}

TEST(OperatorXzAxes, FallbacksAndParallelAxes) {
  // When both axes are parallel, x cannot come from axis1 and a fixed perpendicular replaces it; a
  // zero axis3 falls back to +Z. The last row shows that lengths 3 and 5 are normalised away.
  struct Case {
    Vector3 axis3, axis1, x, z;
  } cases[] = {
      {{0, 0, 1}, {0, 0, 1}, {0, -1, 0}, {0, 0, 1}},
      {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}},
      {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 3}, {0, 5, 0}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto [x, z] = axis_projection::operator_xz_axes(c.axis3, c.axis1);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(z, c.z);
  }
}

TEST(SortDoublesNanLast, NumbersAscendingThenNaNs) {
  std::vector<double> v{3, kNaN, -1, 0};
  sort_doubles_nan_last(v);
  EXPECT_EQ(v[0], -1);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 3);
  EXPECT_TRUE(std::isnan(v[3]));
  // An ordering that told signed zeros apart would move -0.0 to the front.
  std::vector<double> zeros{0.0, -0.0};
  sort_doubles_nan_last(zeros);
  EXPECT_FALSE(std::signbit(zeros[0]));  // stable: equal zeros keep their order
}

TEST(Tessellation, LevelsNamesAndFactors) {
  EXPECT_EQ(TessellationQuality().level(), 2);
  // Levels above 4 are clamped to 4, and an unknown name gives the default level 2 rather than an
  // error.
  EXPECT_EQ(TessellationQuality(9).level(), 4);
  EXPECT_EQ(TessellationQuality::from_name("lowest").level(), 0);
  EXPECT_EQ(TessellationQuality::from_name("highest").level(), 4);
  EXPECT_EQ(TessellationQuality::from_name("ultra").level(), 2);
  EXPECT_EQ(TessellationQuality(0).factor(), 0.25);
}

TEST(Tessellation, SweptDiskSegments) {
  const std::uint32_t expected[] = {6, 12, 24, 48, 96};
  for (std::uint8_t level = 0; level <= 4; ++level) {
    EXPECT_EQ(TessellationQuality(level).swept_disk_segments(1.0), expected[level]) << int(level);
  }
  // At the two lowest levels a small argument lowers the count, here from 6 to 4; level 2 keeps
  // its 24 even at 0.01. Zero and NaN do not count as small and get the usual 6.
  EXPECT_EQ(TessellationQuality(0).swept_disk_segments(0.02), 4u);
  EXPECT_EQ(TessellationQuality(0).swept_disk_segments(0.03), 6u);
  EXPECT_EQ(TessellationQuality(0).swept_disk_segments(0.0), 6u);
  EXPECT_EQ(TessellationQuality(1).swept_disk_segments(0.01), 6u);
  EXPECT_EQ(TessellationQuality(2).swept_disk_segments(0.01), 24u);
  EXPECT_EQ(TessellationQuality(0).swept_disk_segments(kNaN), 6u);
}

TEST(Tessellation, ScaleSegments) {
  // The expected values fit clamping the base first and scaling afterwards: at level 3, 200
  // becomes 96 and then 192; at level 1, 3 becomes 8 and then 4. The result may therefore leave
  // the range from min to max. If min exceeds max, max wins, and a nonzero base never reaches 0
  // here.
  struct Case {
    std::uint32_t base, min, max;
    std::uint8_t level;
    std::uint32_t expected;
  } cases[] = {
      {24, 8, 96, 4, 96}, {5, 8, 96, 2, 8}, {1, 0, 10, 0, 1}, {0, 0, 10, 2, 0},
      {50, 20, 10, 2, 10}, {24, 8, 96, 0, 6}, {200, 8, 96, 3, 192}, {3, 8, 96, 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessellation::scale_segments(c.base, c.min, c.max, TessellationQuality(c.level)), c.expected)
        << c.base << " " << c.min << " " << c.max << " @" << int(c.level);
  }
}

TEST(DecimalText, PlainShortestNoExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {200.0, "200"},     {0.1, "0.1"},       {-2.5, "-2.5"},    {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-0.0, "-0"},       {0.0, "0"},        {kNaN, "NaN"},
      {kInf, "inf"},      {-kInf, "-inf"},    {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text(c.v), c.text);
  // 1e300 prints as 301 digits after the four characters of the prefix. Below, 5e-324 takes "0.",
  // 323 zeros and a 5, which makes 326.
  EXPECT_EQ(fmt::format("got {}", Decimal{1e300}).size(), 4 + 301u);
  EXPECT_EQ(decimal_text(5e-324).size(), 326u);
}

}  // namespace
}  // namespace korvo::geometry

namespace korvo::geometry {
namespace {

TEST(Geom2d, OnSegment) {
  EXPECT_TRUE(math::geom2d::on_segment({0, 0}, {2, 2}, {2, 2}));
  EXPECT_TRUE(math::geom2d::on_segment({0, 0}, {2, 2}, {1, 1}));
  // Collinear is not enough: the point must also lie between the ends, which themselves count as
  // on the segment.
  EXPECT_FALSE(math::geom2d::on_segment({0, 0}, {2, 2}, {3, 3}));
  EXPECT_FALSE(math::geom2d::on_segment({0, 0}, {2, 2}, {1, 1.0000000001}));
}

TEST(Geom2d, SegmentsIntersect) {
  struct Case {
    Point2 p1, p2, q1, q2;
    bool expected;
    const char* what;
  } cases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true, "proper crossing"},
      {{0, 0}, {1, 0}, {1, 0}, {2, 5}, true, "shared end point"},
      {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true, "collinear overlap"},
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, false, "collinear with a gap"},
      {{0, 0}, {1, 0}, {0, 1}, {1, 1}, false, "parallel apart"},
      {{0, 0}, {2, 0}, {1, 0}, {1, 3}, true, "T touch"},
      {{0, 0}, {2, 0}, {1, 1e-300}, {1, 3}, false, "nearly touching"},
      {{0, 0}, {4, 4}, {1, 0}, {5, 4}, false, "parallel diagonal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(math::geom2d::segments_intersect(c.p1, c.p2, c.q1, c.q2), c.expected) << c.what;
    // Swapping the two segments and reversing both must not change the answer. The 1e-300 case
    // also shows that there is no tolerance: any gap, however small, separates them.
    EXPECT_EQ(math::geom2d::segments_intersect(c.q2, c.q1, c.p2, c.p1), c.expected) << c.what << " swapped";
  }
}

}  // namespace
}  // namespace korvo::geometry
