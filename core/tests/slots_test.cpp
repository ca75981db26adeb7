/*
 * Checks a splitter that cuts comma-separated STEP arguments into slots, and a checker that
 * decides whether a text is exactly one well-formed value. The splitter cuts only at commas
 * outside parentheses, quotes and comments, and hands back each slot with its blanks and comments.
 * It also refuses the whole text when a slot is malformed, though an empty slot passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/core/slots.hpp"

using korvo::core::is_step_value;
using korvo::core::split_step_slots;

TEST(Slots, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_step_slots("$,#1"), (V{"$", "#1"}));
  EXPECT_EQ(split_step_slots(" $ , #1 "), (V{" $ ", " #1 "}));
  EXPECT_EQ(split_step_slots("$,,#1"), (V{"$", "", "#1"}));
  // Blank text succeeds with no slots at all, which differs from the failure result tested below.
  EXPECT_EQ(split_step_slots(""), V{});
  EXPECT_EQ(split_step_slots(" \t\n"), V{});
  EXPECT_EQ(split_step_slots("(1,2),'a,b'"), (V{"(1,2)", "'a,b'"}));
  EXPECT_EQ(split_step_slots("\"0F\",/*,*/1"), (V{"\"0F\"", "/*,*/1"}));
  for (const char* bad : {"x", "$,x", "(1", "1)", "'abc", "\"0F", "$/*", "$;", "$,/* c */", "$,(1,)", "\"0F,\""}) {
    EXPECT_FALSE(split_step_slots(bad)) << bad;
  }
}

TEST(Slots, ValueCheckAccepts) {
  // Only the form is checked for reals, so 1E400 passes although it exceeds a double. Integers
  // must fit 64 signed bits.
  for (const char* text :
       {"$", "*", "#1", "#0", "#007", "''", "'it''s'", ".T.", ".t.", ".A1.", ".5", "5.", "-.5", "1.E2", "1e+5",
        "-9223372036854775808", "1E400", "()", "( )", "(1 , 2 )", "((1))", "IFCLABEL('x')", "IFCLABEL ()",
        "ifclabel(1)", "_X(1)", "X/**/(1)", "A(B())", "/*c*/1/*d*/", "\"0\"", "\"3FF\"", "\"1a\"", "('/*',1)",
        " #4294967295 ", "'a\\S\\'b'"}) {
    EXPECT_TRUE(is_step_value(text)) << text;
  }
}

TEST(Slots, ValueCheckRefuses) {
  // Many entries are near misses of accepted ones: #4294967296 is one past 32 bits, and in 'a\S\'
  // the directive consumes the last apostrophe, which leaves the string open.
  for (const char* text :
       {"", "  ", "/* x */", "#", "# 1", "#1.5", "#4294967296", ".T", "..", ".1A.", ".", "+", "-.", "1E", "1E+",
        "1.5.", "1x", "0x10", "1_000", "1 .5", "9223372036854775808", "-9223372036854775809", "(1,)", "(,1)",
        "(1,,2)", "(1 2)", "(1)(2)", "1,2", "1)", "X", "X 1", "A(B)", "!X(1)", "$$", "$1", ".T..F.", "1.5E3/*",
        "\"\"", "\"4A\"", "\"0G\"", "\"01 \"", "'a\\S\\'", "\xC3\xA9", "(", "/*"}) {
    EXPECT_FALSE(is_step_value(text)) << text;
  }
}

TEST(Slots, NestingLimit) {
  // Depth counts parentheses, with or without a keyword before them: nested(3, true) gives
  // T((T(1))).
  const auto nested = [](std::size_t depth, bool typed) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += (typed && k % 2 == 0) ? "T(" : "(";
    s += "1";
    s += std::string(depth, ')');
    return s;
  };
  EXPECT_TRUE(is_step_value(nested(256, false)));
  EXPECT_FALSE(is_step_value(nested(257, false)));
  EXPECT_TRUE(is_step_value(nested(256, true)));
  EXPECT_FALSE(is_step_value(nested(257, true)));
}
