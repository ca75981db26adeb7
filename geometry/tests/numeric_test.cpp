/*
 * Checks the helpers that turn floating-point values into integers, grid values, minima and
 * maxima, above all at NaN, the infinities and the ends of the integer ranges. Expectations are
 * either fixed results or, for rounding, a saturating conversion applied to std::round. That
 * second form leans on the conversions, so when both tests fail, start with the conversion test.
 * The tests share no state and can run in any order.
 */
#include "korvo/geometry/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace korvo::geometry;

TEST(Numeric, SaturatingConversionsCoverTheEdges) {
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t want;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {NAN, 0},
      {INFINITY, kMax64},
      {-INFINITY, kMin64},
      {9223372036854775808.0, kMax64},  // 2^63 and above saturate
      {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63 converts
      {-9223372036854775808.0, kMin64},  // -2^63 itself is representable
      {-1e19, kMin64},
  };
  for (const auto& c : cases) EXPECT_EQ(saturate_to_i64(c.in), c.want) << c.in;

  EXPECT_EQ(saturate_to_i32(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_to_i32(-3e9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_to_i32(NAN), 0);
  // An unsigned target has its lower end at zero, so a negative input clamps there instead of
  // wrapping to a huge value.
  EXPECT_EQ(saturate_to_u64(-1.0), 0u);
  EXPECT_EQ(saturate_to_u64(NAN), 0u);
  EXPECT_EQ(saturate_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(Numeric, RoundingIsHalfAwayFromZero) {
  EXPECT_EQ(round_to_i64(2.5), 3);
  EXPECT_EQ(round_to_i64(-2.5), -3);
  // This is the largest double below 0.5. Adding 0.5 and truncating would give 1, because the sum
  // itself rounds up to 1.0.
  EXPECT_EQ(round_to_i64(0.49999999999999994), 0);
  EXPECT_EQ(round_to_i32(0.5f), 1);
  EXPECT_EQ(round_to_i32(-0.5f), -1);
  EXPECT_EQ(round_to_i64(1e300), std::numeric_limits<std::int64_t>::max());

  // The rounding is done without std::round where the fraction is exact; it must agree with it
  // everywhere: at halves, just beside them, around 2^52 and 2^31, and at the saturating ends.
  const double halfway_below = std::nextafter(0.5, 0.0);
  // Just below 2^52 doubles are 0.5 apart, so a half still exists there; from 2^52 on they hold
  // whole numbers.
  const std::vector<double> values{0.0,
                                   -0.0,
                                   halfway_below,
                                   -halfway_below,
                                   1.5,
                                   -1.5,
                                   std::nextafter(1.5, 2.0),
                                   std::nextafter(-1.5, -2.0),
                                   123456.49999999999,
                                   -987654.5,
                                   kTwoPow52 - 0.5,
                                   -(kTwoPow52 - 0.5),
                                   kTwoPow52,
                                   kTwoPow52 + 1.0,
                                   -kTwoPow52 - 1.0,
                                   2147483647.4,
                                   2147483647.5,
                                   -2147483648.5,
                                   -2147483648.4,
                                   1e19,
                                   -1e19,
                                   INFINITY,
                                   -INFINITY,
                                   NAN};
  for (const double v : values) {
    EXPECT_EQ(round_to_i64(v), saturate_to_i64(std::round(v))) << v;
    EXPECT_EQ(round_to_i32(v), saturate_to_i32(std::round(v))) << v;
    // Narrowing can move a value across a boundary: halfway_below becomes 0.5f, which rounds to 1,
    // not 0. The expectation is therefore computed from f, not from v.
    const auto f = static_cast<float>(v);
    EXPECT_EQ(round_to_i32(f), saturate_to_i32(static_cast<double>(std::round(f)))) << f;
  }
}

TEST(Numeric, GridSnapAndNanIgnoringMinMax) {
  // One third is 21845.33 steps of 1/65536, so it snaps to 21845; exactly half a step goes away
  // from zero on both sides.
  EXPECT_EQ(snap_to_grid16(1.0 / 3.0), static_cast<float>(21845.0 / 65536.0));
  EXPECT_EQ(snap_to_grid16(0.5 / 65536.0), static_cast<float>(1.0 / 65536.0));
  EXPECT_EQ(snap_to_grid16(-0.5 / 65536.0), static_cast<float>(-1.0 / 65536.0));
  EXPECT_EQ(nan_min(double(NAN), 2.0), 2.0);
  EXPECT_EQ(nan_max(1.0, double(NAN)), 1.0);
  EXPECT_EQ(nan_min(1.0f, float(NAN)), 1.0f);
}

}  // namespace
