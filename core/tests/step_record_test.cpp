/*
 * Checks the readers that pull the id, the keyword and single attributes out of the text of one
 * STEP record. StepRecord::parse accepts or refuses the head, and the attribute readers then
 * examine the argument text on demand, so a record with a broken tail can parse and fail only when
 * it is read. StepListItems walks the items of one list and reports in its state whether it met
 * the closing parenthesis or ran out of text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/core/step_record.hpp"

using korvo::core::nth_attribute_is_present;
using korvo::core::split_top_level_args_str;
using korvo::core::StepListItems;
using korvo::core::StepRecord;

namespace {

// A missing iterator gives an empty vector and leaves *state untouched. The state is read after
// the loop because it is final only once next() has returned nothing.
std::vector<std::string> all_items(std::optional<StepListItems> it, StepListItems::State* state = nullptr) {
  std::vector<std::string> out;
  if (!it) return out;
  while (auto item = it->next()) out.emplace_back(*item);
  if (state) *state = it->state();
  return out;
}

}  // namespace

TEST(StepRecord, IdAndKeyword) {
  struct Case {
    const char* text;
    // Whether parse succeeds. Where it is false the loop moves on, so the id and keyword of that
    // row are not compared.
    bool view;
    std::optional<std::uint32_t> id;
    std::optional<std::string> keyword;
  };
  // Id and keyword fail independently: #4294967296=X(1); has no id because the number exceeds 32
  // bits, yet its keyword is X, while #12=X Y(1); keeps id 12 and has no keyword. parse itself
  // fails when something other than blanks or closed comments precedes the #, when no opening
  // parenthesis is found, or when nothing stands between = and the parenthesis.
  const Case cases[] = {
      {"#12 = IFCWALL ( #5 , $ ) ;", true, 12, "IFCWALL"},
      {"#12/*c*/=/*d*/IFCWALL/*e*/(#5);", true, 12, "IFCWALL"},
      {"  /*lead*/#3=X(1);", true, 3, "X"},
      {"# 12=X(1);", true, std::nullopt, std::nullopt},
      {"#4294967296=X(1);", true, std::nullopt, "X"},
      {"#4294967295=X(1);", true, 4294967295U, "X"},
      {"#12 X(1);", true, std::nullopt, std::nullopt},
      {"#=X(1);", true, std::nullopt, std::nullopt},
      {"#12=X Y(1);", true, 12, std::nullopt},
      {"#12=IFC-X(1);", true, 12, std::nullopt},
      {"#12=X/(1);", true, 12, std::nullopt},
      {"#12=_x9(1);", true, 12, "_x9"},
      {"#12=(1);", false, std::nullopt, std::nullopt},
      {"#12 = (1);", false, std::nullopt, std::nullopt},
      {"#5=(IFCA()IFCB());", false, std::nullopt, std::nullopt},
      {"/*open #1=X(1);", false, std::nullopt, std::nullopt},
      {"/ #1=X(1);", false, std::nullopt, std::nullopt},
      {"x#1=X(1);", false, std::nullopt, std::nullopt},
      {"#1=X/*unclosed(1);", false, std::nullopt, std::nullopt},
      {"#1=X", false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto view = StepRecord::parse(c.text);
    ASSERT_EQ(view.has_value(), c.view) << c.text;
    if (!view) continue;
    EXPECT_EQ(view->id(), c.id) << c.text;
    const auto kw = view->keyword();
    EXPECT_EQ(kw.has_value(), c.keyword.has_value()) << c.text;
    if (kw && c.keyword) {
      EXPECT_EQ(std::string(*kw), *c.keyword) << c.text;
    }
  }
  EXPECT_TRUE(StepRecord::parse("#12/*c*/=/*d*/IFCWALL/*e*/(#5);")->head_has_comment());
  // A comment before the # is not part of the head.
  EXPECT_FALSE(StepRecord::parse("/*c*/#12=IFCWALL(#5);")->head_has_comment());
}

TEST(StepRecord, KeywordIs) {
  const char* name = "IFCFACEOUTERBOUND";
  struct Case {
    const char* text;
    bool expected;
  };
  // Case is ignored. In a head without comments the name has to match only at the end, after a
  // character that cannot belong to an identifier: a blank, - or # will do, X or _ will not. So
  // #7=A IFCFACEOUTERBOUND(...) is true here, although keyword() finds no keyword in a head of
  // that form. With a comment in the head, the A in front makes the answer false.
  const Case cases[] = {
      {"#7=ifcFaceOuterBound(#8,.T.);", true},
      {"#7=/*c*/IFCFACEOUTERBOUND(#8,.T.);", true},
      {"#7=IFCFACEBOUND(#8,.T.);", false},
      {"#7=XIFCFACEOUTERBOUND(#8,.T.);", false},
      {"#7=_IFCFACEOUTERBOUND(#8,.T.);", false},
      {"#7=A IFCFACEOUTERBOUND(#8,.T.);", true},
      {"#7=-IFCFACEOUTERBOUND(#8,.T.);", true},
      {"#IFCFACEOUTERBOUND(#8,.T.);", true},
      {"#7=/*c*/A IFCFACEOUTERBOUND(#8,.T.);", false},
      {"#7=IFCFACEOUTERBOUND  (#8);", true},
  };
  for (const auto& c : cases) {
    const auto view = StepRecord::parse(c.text);
    ASSERT_TRUE(view) << c.text;
    EXPECT_EQ(view->keyword_is(name), c.expected) << c.text;
  }
}

TEST(StepRecord, RefAt) {
  const auto view = StepRecord::parse("#12 = IFCWALL ( #5 , $ ) ;");
  EXPECT_EQ(view->ref_at(0), 5U);
  EXPECT_FALSE(view->ref_at(1));
  // An index past the last attribute gives no value, just as $ does.
  EXPECT_FALSE(view->ref_at(2));

  struct Case {
    const char* attr;
    std::optional<std::uint32_t> expected;
  };
  // The attribute must be one reference and nothing else but blanks and comments around it.
  // Leading zeros are fine, a blank after the # is not.
  const Case cases[] = {
      {"# 5", std::nullopt},     {"#5 6", std::nullopt},      {"#5x", std::nullopt},
      {"$", std::nullopt},       {"*", std::nullopt},         {"(#5)", std::nullopt},
      {"IFCX(#5)", std::nullopt}, {"#05", 5U},                {"#0", 0U},
      {" /*a*/ #5 /*b*/ ", 5U},  {"#4294967296", std::nullopt}, {"#4294967295", 4294967295U},
  };
  for (const auto& c : cases) {
    // The same answer at index 0 (read directly) and at index 1 (through the iterator).
    const std::string first = std::string("#1=X(") + c.attr + ",$);";
    const std::string second = std::string("#1=X($,") + c.attr + ");";
    EXPECT_EQ(StepRecord::parse(first)->ref_at(0), c.expected) << first;
    EXPECT_EQ(StepRecord::parse(second)->ref_at(1), c.expected) << second;
  }
}

TEST(StepRecord, RefListAt) {
  // The stale 99 shows that a successful read replaces the old contents instead of appending to
  // them.
  std::vector<std::uint32_t> ids{99};
  const auto view = StepRecord::parse("#1=X(( #1 , #2 ),( ));");
  EXPECT_TRUE(view->ref_list_at(0, ids));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  // An empty list succeeds with no ids, whereas a missing attribute returns false.
  EXPECT_TRUE(view->ref_list_at(1, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(view->ref_list_at(2, ids));

  // Each list fails after #1 has been read, and ids must still come back empty: callers never see
  // half a list or the old 7.
  for (const char* bad : {"#1=X((#1,$));", "#1=X((#1,));", "#1=X((#1 #2));", "#1=X((#1,(#2)));", "#1=X((#1,#2"}) {
    ids = {7};
    EXPECT_FALSE(StepRecord::parse(bad)->ref_list_at(0, ids)) << bad;
    EXPECT_TRUE(ids.empty()) << bad;
  }
  // Nothing after the list's closing parenthesis is examined.
  EXPECT_TRUE(StepRecord::parse("#1=X((#1,#2) junk,$);")->ref_list_at(0, ids));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
}

TEST(StepRecord, PointAt) {
  struct Case {
    const char* attr;
    std::optional<std::array<double, 3>> expected;
  };
  using P = std::array<double, 3>;
  // Two coordinates are filled up with z = 0, while one or four are refused. A number too small
  // for a double becomes 0, but one too large, such as 1.0E400, refuses the point. Unlike in
  // ref_list_at, text after the list's closing parenthesis counts as an error.
  const Case cases[] = {
      {"(1.,2.,3.)", P{1, 2, 3}},
      {"(1,2,3)", P{1, 2, 3}},
      {"(/*a*/1./*b*/,2.,3. )", P{1, 2, 3}},
      {"(1.,2.)", P{1, 2, 0}},
      {"(1E2,-2.5E-1,+3.)", P{100, -0.25, 3}},
      {"(1E-400,0.,0.)", P{0, 0, 0}},
      {"(1.)", std::nullopt},
      {"(1.,2.,3.,4.)", std::nullopt},
      {"(1.,$,3.)", std::nullopt},
      {"(1.,,3.)", std::nullopt},
      {"(1.0E400,2.,3.)", std::nullopt},
      {"(1.,2.,3.)x", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("#1=IFCCARTESIANPOINT(") + c.attr + ");";
    EXPECT_EQ(StepRecord::parse(text)->point_at(), c.expected) << text;
  }
  // The coordinate list is closed here, but the record's own parenthesis is not, and that is
  // enough to refuse the point.
  EXPECT_FALSE(StepRecord::parse("#1=IFCCARTESIANPOINT((1.,2.,3.)")->point_at());
}

TEST(StepRecord, RefAndEnum) {
  using R = std::optional<std::pair<std::uint32_t, std::optional<std::string_view>>>;
  // The outer optional stands for the reference, the inner one for the enumeration. The
  // enumeration is a view, which is fine here because the texts are literals.
  const auto get = [](const char* t) { return StepRecord::parse(t)->ref_and_enum(); };
  EXPECT_EQ(get("#3=IFCFACEBOUND(#8,.F.);"), (R{{8U, "F"}}));
  EXPECT_EQ(get("#3=IFCFACEBOUND(#8 , /*x*/ .F. );"), (R{{8U, "F"}}));
  // With a good reference, an enumeration that is absent, $ or unfinished empties only the inner
  // value.
  for (const char* none_enum : {"#3=IFCFACEBOUND(#8);", "#3=IFCFACEBOUND(#8,$);", "#3=IFCFACEBOUND(#8,.F);",
                                "#3=IFCFACEBOUND(#8,"}) {
    EXPECT_EQ(get(none_enum), (R{{8U, std::nullopt}})) << none_enum;
  }
  // An unclosed comment loses the reference too, whereas text that simply ends after the comma
  // keeps it.
  for (const char* bad : {"#3=IFCFACEBOUND($,.T.);", "#3=IFCFACEBOUND(#8 #9,.F.);", "#3=IFCFACEBOUND(#8,/*open"}) {
    EXPECT_FALSE(get(bad)) << bad;
  }
}

TEST(StepListItems, Items) {
  using S = StepListItems::State;
  struct Case {
    const char* text;
    std::vector<std::string> items;
    S state;
  };
  // An item is delivered only once the comma or parenthesis that ends it has been seen, so (a,b
  // yields just a and ends as Exhausted. A comma always has an item on each side, hence (a,) gives
  // two items, while () gives none. Blanks around items are dropped, but comments inside them
  // stay.
  const Case cases[] = {
      {"(a,b,c)", {"a", "b", "c"}, S::ListClosed},
      {"()", {}, S::ListClosed},
      {"( )", {}, S::ListClosed},
      {"(a,)", {"a", ""}, S::ListClosed},
      {"(,a)", {"", "a"}, S::ListClosed},
      {"(a,b", {"a"}, S::Exhausted},
      {"(a,(b,c),'x,y',d)", {"a", "(b,c)", "'x,y'", "d"}, S::ListClosed},
      {"(a/*c*/b,c)", {"a/*c*/b", "c"}, S::ListClosed},
      {"(a , b ,c )", {"a", "b", "c"}, S::ListClosed},
      {"('it''s',x)", {"'it''s'", "x"}, S::ListClosed},
      {"('a\\S\\'b',x)", {"'a\\S\\'b'", "x"}, S::ListClosed},
      {"(a,b)(c)", {"a", "b"}, S::ListClosed},
      {"(a,'b", {"a"}, S::Exhausted},
      {"(a,/*", {"a"}, S::Exhausted},
      {"/*c*/(a)", {"a"}, S::ListClosed},
  };
  for (const auto& c : cases) {
    S state{};
    EXPECT_EQ(all_items(StepListItems::of_list(c.text), &state), c.items) << c.text;
    EXPECT_EQ(state, c.state) << c.text;
  }
  EXPECT_FALSE(StepListItems::of_list("x(a)"));
  EXPECT_FALSE(StepListItems::of_list(""));
  // The parenthesis inside the comment does not start the list.
  EXPECT_EQ(all_items(StepListItems::of_record("#1=/*(*/IFCX(a);")), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(StepListItems::of_record("#1=/*(IFCX"));
  EXPECT_FALSE(StepListItems::of_record("#1=IFCX;"));
}

TEST(StepListItems, TopLevelArgs) {
  // The input has no enclosing parentheses, and its trailing comma still produces a last, empty
  // item.
  EXPECT_EQ(split_top_level_args_str("'x', (1,2) ,$,"), (std::vector<std::string_view>{"'x'", "(1,2)", "$", ""}));
}

TEST(StepListItems, NthAttributeIsPresent) {
  const char* closed = "#1=X(a,$,*,,'x');";
  // $ and an empty slot count as absent, * as present; index 5 is past the end.
  const bool expected[] = {true, false, true, false, true, false};
  for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(nth_attribute_is_present(closed, n), expected[n]) << n;
  // Without the closing parenthesis even attribute 0 is reported absent, although its text is
  // complete.
  for (std::size_t n = 0; n < 6; ++n) EXPECT_FALSE(nth_attribute_is_present("#1=X(a,$,*,,'x';", n)) << n;
}
