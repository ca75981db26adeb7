#include "korvo/geometry/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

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
  EXPECT_EQ(saturate_to_u64(-1.0), 0u);
  EXPECT_EQ(saturate_to_u64(NAN), 0u);
  EXPECT_EQ(saturate_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(Numeric, RoundingIsHalfAwayFromZero) {
  EXPECT_EQ(round_to_i64(2.5), 3);
  EXPECT_EQ(round_to_i64(-2.5), -3);
  EXPECT_EQ(round_to_i64(0.49999999999999994), 0);
  EXPECT_EQ(round_to_i32(0.5f), 1);
  EXPECT_EQ(round_to_i32(-0.5f), -1);
  EXPECT_EQ(round_to_i64(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(Numeric, GridSnapAndNanIgnoringMinMax) {
  EXPECT_EQ(snap_to_grid16(1.0 / 3.0), static_cast<float>(21845.0 / 65536.0));
  EXPECT_EQ(snap_to_grid16(0.5 / 65536.0), static_cast<float>(1.0 / 65536.0));
  EXPECT_EQ(snap_to_grid16(-0.5 / 65536.0), static_cast<float>(-1.0 / 65536.0));
  EXPECT_EQ(nan_min(double(NAN), 2.0), 2.0);
  EXPECT_EQ(nan_max(1.0, double(NAN)), 1.0);
  EXPECT_EQ(nan_min(1.0f, float(NAN)), 1.0f);
}

}  // namespace
