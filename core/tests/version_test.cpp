/*
 * Checks that the library's version text contains exactly two dots.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "korvo/core/version.hpp"

TEST(Version, IsDottedTriple) {
  const auto v = korvo::core::version();
  EXPECT_EQ(2, std::count(v.begin(), v.end(), '.')) << v;
}
