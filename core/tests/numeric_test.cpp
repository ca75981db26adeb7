/*
 * Checks the readers of STEP number literals. read_step_number and parse_step_numeric stop at a
 * delimiter and report the offset reached, while parse_step_real needs the whole text to be one
 * number with optional blanks around it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "korvo/core/step_number.hpp"

namespace korvo::core {
namespace {

TEST(ReadStepNumber, IntegersAndRealsWithEndOffsets) {
  struct Case {
    const char* text;
    // Equals the index of the alternative held in the result's variant.
    int kind;  // 0 integer, 1 real, 2 out of range
    std::int64_t integer;
    double real;
    std::size_t end;
  };
  // A dot or an exponent makes a real, so 1E5 is not an integer. Overflow keeps the literal's text
  // as its own kind, but underflow is an ordinary real: 1E-400 gives 0.0.
  const Case cases[] = {
      {"1.", 1, 0, 1.0, 2},
      {".5", 1, 0, 0.5, 2},
      {"-.5", 1, 0, -0.5, 3},
      {"1.E5", 1, 0, 100000.0, 4},
      {"1E5", 1, 0, 100000.0, 3},
      {"1.5e-3", 1, 0, 1.5e-3, 6},
      {"+2.5", 1, 0, 2.5, 4},
      {"+5", 0, 5, 0, 2},
      {"-0", 0, 0, 0, 2},
      {"007", 0, 7, 0, 3},
      {"9223372036854775807", 0, INT64_MAX, 0, 19},
      {"-9223372036854775808", 0, INT64_MIN, 0, 20},
      {"12)", 0, 12, 0, 2},
      {"1.5 ", 1, 0, 1.5, 3},
      {"1.5,", 1, 0, 1.5, 3},
      {"1.5/*c*/", 1, 0, 1.5, 3},
      {"1.5E+07", 1, 0, 1.5e7, 7},
      {"1E-400", 1, 0, 0.0, 6},
      {"0.1", 1, 0, 0.1, 3},
      {"123456789012345678901234.5", 1, 0, 123456789012345678901234.5, 26},
      {"1E400", 2, 0, 0, 5},
      {"-1E400", 2, 0, 0, 6},
  };
  for (const auto& c : cases) {
    const auto r = read_step_number(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->second, c.end) << c.text;
    EXPECT_EQ(static_cast<int>(r->first.value.index()), c.kind) << c.text;
    if (c.kind == 0) {
      EXPECT_EQ(std::get<0>(r->first.value).value, c.integer) << c.text;
    } else if (c.kind == 1) {
      // Exact comparison is meant: a result one rounding step off fails.
      EXPECT_EQ(std::get<1>(r->first.value).value, c.real) << c.text;
    } else {
      EXPECT_EQ(std::get<2>(r->first.value).text, std::string_view(c.text, c.end)) << c.text;
    }
  }
}

TEST(ReadStepNumber, Refusals) {
  // A number must be followed by the end or an accepted delimiter, so "12)" passes and "12;" does
  // not. A slash counts only when it opens a comment. Integers beyond 64 bits are refused, not
  // turned into reals.
  for (const char* text : {"", ".", "+", "-", "1E", "1E+", "1.5.2", "1..2", "12;", "12(", "12a", "1.5/x",
                           "9223372036854775808", "-9223372036854775809", " 1", "E5", "0x10"}) {
    EXPECT_FALSE(read_step_number(text)) << text;
  }
}

TEST(ReadStepNumber, NegativeZeroAndFastPathAgreement) {
  const auto r = read_step_number("-0.0");
  ASSERT_TRUE(r);
  const double v = std::get<1>(r->first.value).value;
  // Needed because -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(v));
  // Literals inside and outside the fast path agree with the correctly rounded conversion.
  for (const char* text : {"0.1", "3.14159", "2.5e-10", "123456.789e3", "9007199254740993.0", "1e23", "8.5e-23"}) {
    const auto a = read_step_number(text);
    const auto b = parse_step_numeric(text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(std::get<1>(a->first.value).value, b->first) << text;
    EXPECT_EQ(std::strtod(text, nullptr), b->first) << text;
  }
}

TEST(ParseStepNumeric, DoublesAndFloats) {
  // This is 2^53 + 1, halfway between two doubles, and rounds to the even one.
  EXPECT_EQ(parse_step_numeric("9007199254740993")->first, 9007199254740992.0);
  EXPECT_TRUE(std::signbit(parse_step_numeric("-0.0")->first));
  EXPECT_FALSE(parse_step_numeric("1E400"));
  EXPECT_FALSE(parse_step_numeric(" 1"));
  EXPECT_EQ(parse_step_numeric("+3,")->second, 2u);
  EXPECT_EQ(parse_step_numeric_as<float>("0.1")->first, 0.1f);
  // 1E39 exceeds the largest float, about 3.4E38, but fits a double.
  EXPECT_FALSE(parse_step_numeric_as<float>("1E39"));
  EXPECT_TRUE(parse_step_numeric("1E39"));
}

TEST(ParseStepReal, WholeTextWithBlanks) {
  EXPECT_EQ(parse_step_real(" \t1.5\n"), 1.5);
  EXPECT_EQ(parse_step_real("-2"), -2.0);
  EXPECT_TRUE(std::signbit(*parse_step_real("-0.0")));
  // "1.5," fails here although the prefix readers would accept it and stop before the comma.
  for (const char* text : {"", "   ", "1.5 2", "1.5)", "1E400", "x", "1.5,"}) EXPECT_FALSE(parse_step_real(text)) << text;
}

}  // namespace
}  // namespace korvo::core
