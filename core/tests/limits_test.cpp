/*
 * Checks how building the text of nested properties draws on a budget that stops at 0, and which
 * markers show that text was cut. Both functions change the budget passed in, so each step resets
 * what remains.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/core/limits.hpp"

namespace cp = korvo::core::limits::complex_property;

TEST(ComplexPropertyLimits, MemberPart) {
  cp::ComplexPropertyBudget budget{0, 100, 0};
  // Name, value and 16 more are charged even when nothing is returned: 4 + 0 + 16 leaves 80.
  // Returned text is charged on top by its length.
  EXPECT_FALSE(cp::member_part(budget, "Name", ""));
  EXPECT_EQ(budget.remaining, 100U - 4 - 16);

  budget.remaining = 100;
  EXPECT_EQ(cp::member_part(budget, "", "value"), "value");
  EXPECT_EQ(budget.remaining, 100U - (5 + 16) - 5);

  // 3 + 4 + 16 already exceeds 10: the budget stops at 0 and the text is still returned.
  budget.remaining = 10;
  EXPECT_EQ(cp::member_part(budget, "abc", "defg"), "abc: defg");
  EXPECT_EQ(budget.remaining, 0U);
  EXPECT_EQ(cp::member_part(budget, "abc", "defg"), "abc: defg");
  EXPECT_EQ(budget.remaining, 0U);
}

TEST(ComplexPropertyLimits, LevelValue) {
  const std::vector<std::string> ab{"a", "b"};
  const std::vector<std::string> none;

  cp::ComplexPropertyBudget budget{0, 1000, 0};
  EXPECT_EQ(cp::level_value(budget, ab, false), "a, b");
  EXPECT_EQ(budget.remaining, 996U);
  EXPECT_EQ(budget.truncated, 0U);

  budget.remaining = 1000;
  const auto truncated = cp::level_value(budget, ab, true);
  EXPECT_EQ(truncated, "a, b (truncated: nested properties over the walk budget)");
  // "a, b" is 4 bytes, the blank 1 and the marker 51, 56 together.
  EXPECT_EQ(budget.remaining, 1000U - 56);
  EXPECT_EQ(budget.truncated, 1U);

  budget.remaining = 1000;
  EXPECT_FALSE(cp::level_value(budget, none, false));
  EXPECT_EQ(cp::level_value(budget, none, true), std::string(cp::kBudgetMarker));
  EXPECT_EQ(budget.remaining, 1000U);  // the bare marker is free
  EXPECT_EQ(budget.truncated, 2U);
  EXPECT_EQ(cp::kBudgetMarker.size(), 51U);
}

TEST(ComplexPropertyLimits, DepthMarker) {
  EXPECT_EQ(cp::complex_property_depth_marker(), "(truncated: nesting deeper than 8 levels)");
}
