// The operation census: counts per kind, a bounded record list, emptied by a take.
#include <gtest/gtest.h>

#include "korvo/geometry/csg/clipping.hpp"

namespace {

namespace census = korvo::geometry::csg::census;

// The census outlives a single call, so the leading take discards whatever was recorded earlier
// and lets the exact totals hold. Truncation is checked only after a later take, since the first
// 2^40 record meets a full list and is dropped.
TEST(Census, BoundedAndCountedPerKind) {
  (void)census::take_records();
  // Five extras continue the cycle as kinds 0, 1, 2, 3, 0, so kind 1 gains one here and one from
  // the 2^40 call.
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < census::kMaxRecords + extra; ++i) census::record_csg_op(static_cast<std::uint8_t>(i % 4), i, 7);
  census::record_csg_op(1, std::size_t{1} << 40, 0);  // counts truncated to 32 bits
  const auto c = census::counts();
  EXPECT_EQ(c.per_kind[0] + c.per_kind[1] + c.per_kind[2] + c.per_kind[3], census::kMaxRecords + extra + 1);
  EXPECT_EQ(c.per_kind[1], census::kMaxRecords / 4 + 2);
  EXPECT_EQ(c.dropped, extra + 1);
  const auto records = census::take_records();
  ASSERT_EQ(records.size(), census::kMaxRecords);
  EXPECT_EQ(records[6].kind, 2);
  EXPECT_EQ(records[6].a_triangles, 6u);
  EXPECT_EQ(records[6].b_triangles, 7u);
  EXPECT_TRUE(census::take_records().empty());
  EXPECT_EQ(census::counts().dropped, 0u);
  census::record_csg_op(1, std::size_t{1} << 40 | 3, 0);
  EXPECT_EQ(census::take_records().at(0).a_triangles, 3u);
}

}  // namespace
