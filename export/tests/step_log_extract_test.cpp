// The forgiving record reader: keyword, id and script-like argument values of one line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// Short builders for expected values, so a case reads like the record it describes. References
// have no kind of their own here: `#12` is expected as `N(12)`, the same value as a plain 12.
JsVal N(double x) { return JsVal::num(x); }
JsVal S(std::string s) { return JsVal::str(std::move(s)); }
JsVal L(std::vector<JsVal> v) { return JsVal::list(std::move(v)); }
const JsVal Z = JsVal::null();

TEST(ExtractEntity, RecordLines) {
  // A typed value becomes a two-item list, keyword first: `IFCLENGTHMEASURE(2.5)` reads as
  // `("IFCLENGTHMEASURE", 2.5)`.
  auto e = extract_entity("  #42 = IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(2.5),$);");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, 42u);
  EXPECT_EQ(e->type_name, "IFCPROPERTYSINGLEVALUE");
  EXPECT_EQ(e->args, (std::vector<JsVal>{S("Width"), Z, L({S("IFCLENGTHMEASURE"), N(2.5)}), Z}));

  // The keyword keeps its case, a comment may stand before the parenthesis, and the quoted comma
  // must not split `'a,b'` into two arguments.
  e = extract_entity("#7=IfcWall /* c */ ('a,b',(#1,#2),.T.,*);");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type_name, "IfcWall");
  EXPECT_EQ(e->args, (std::vector<JsVal>{S("a,b"), L({N(1), N(2)}), S(".T."), S("*")}));

  // Commas inside strings or comments would change the argument count, so the size is asserted
  // before the items are indexed.
  e = extract_entity("#8=IFCX('\\S\\'x', 'it''s', /* a, b */ 3) /* tail */ ;");
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->args.size(), 3u);
  EXPECT_EQ(e->args[1], S("it's"));
  EXPECT_EQ(e->args[2], N(3));
  EXPECT_EQ(e->args[0].kind, JsVal::Kind::String);  // the escaped quote stays inside the string

  // The largest 32-bit id still reads; one more is refused in the list below. Empty parentheses
  // give no arguments, not one Null.
  e = extract_entity("#4294967295=IFCX();");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, 4294967295u);
  EXPECT_TRUE(e->args.empty());

  // In `'it''s)'` the only closing parenthesis is inside the string, so the argument list never
  // ends.
  for (const char* bad : {"#4294967296=IFCWALL();", "#=IFCWALL();", "#5=IFCWALL('it''s)';", "5=IFCWALL();",
                          "#5 IFCWALL();", "#5=(1);", "#5=IFCWALL 1;", "#5=IFCWALL(1;", "#5=IFCWALL('x'"}) {
    EXPECT_FALSE(extract_entity(bad).has_value()) << bad;
  }
}

TEST(ExtractEntity, ValuesAndLists) {
  // A reference reads its leading digits, so `#12abc` is 12, while plain `12abc` stays text. A
  // reference without digits or beyond 32 bits is Null; a number too large for a double, `1e999`,
  // keeps its text.
  const struct {
    const char* text;
    JsVal value;
  } cases[] = {
      {"$", Z},
      {"  ", Z},
      {"#12", N(12)},
      {"#12abc", N(12)},
      {"#", Z},
      {"#4294967296", Z},
      {"'a''b'", S("a'b")},
      {"'\\X2\\00E9\\X0\\'", S("\xC3\xA9")},
      {"(1,,2)", L({N(1), N(2)})},
      {"()", L({})},
      {"( )", L({})},
      {"IFCLABEL()", S("IFCLABEL()")},
      {"IFCBOOLEAN(.T.)", L({S("IFCBOOLEAN"), S(".T.")})},
      {"IFCREAL /* x */ (1.5E3)", L({S("IFCREAL"), N(1500)})},
      {"-2.5e-3", N(-2.5e-3)},
      {" 7 ", N(7)},
      {"1.", N(1)},
      {".ELEMENT.", S(".ELEMENT.")},
      {"*", S("*")},
      {"12abc", S("12abc")},
      {"1e999", S("1e999")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_value(c.text, 0), c.value) << c.text;

  // An empty item between commas holds its position as Null, but a trailing comma adds no item.
  EXPECT_EQ(parse_list_items("1,,2", 0), (std::vector<JsVal>{N(1), Z, N(2)}));
  EXPECT_EQ(parse_list_items("1,2,", 0), (std::vector<JsVal>{N(1), N(2)}));
  EXPECT_EQ(parse_list_items("'a,(b',(1,2)", 0), (std::vector<JsVal>{S("a,(b"), L({N(1), N(2)})}));
  // A closed comment separates like a blank, giving `a b`; an unterminated one is kept as text.
  EXPECT_EQ(parse_list_items("a/**/b, /* unterminated", 0), (std::vector<JsVal>{S("a b"), S("/* unterminated")}));
  EXPECT_TRUE(parse_list_items("   ", 0).empty());

  EXPECT_EQ(skip_trivia("  /* a */ /* b */x"), "x");
  EXPECT_EQ(skip_trivia(" /* open"), "/* open");
  // The input starts just after an opening parenthesis, and the result stops before its match.
  // Quoted parentheses don't count, and without a match there is no result.
  EXPECT_EQ(balanced_params("a,(b),')')x"), "a,(b),')'");
  EXPECT_FALSE(balanced_params("a,(b)").has_value());
  EXPECT_FALSE(balanced_params("'x'").has_value());  // the closing quote is the last byte
  EXPECT_EQ(balanced_params("/*)*/a)"), "/*)*/a");
  EXPECT_EQ(balanced_params("/*a)"), "/*a");  // an unterminated opener is plain text
}

TEST(ExtractEntity, DepthIsCapped) {
  auto nested = [](int levels) { return std::string(levels, '(') + "1" + std::string(levels, ')'); };
  // A value at level 100 still reads; one level more is Null.
  JsVal v = parse_value(nested(100), 0);
  for (int i = 0; i < 100; ++i) {
    // Both checks must hold before the first item is taken below.
    ASSERT_EQ(v.kind, JsVal::Kind::List) << i;
    ASSERT_EQ(v.items.size(), 1u) << i;
    v = v.items[0];
  }
  EXPECT_EQ(v, N(1));
  v = parse_value(nested(101), 0);
  // Unwrapping 100 lists leaves the innermost one, which is itself still read; only its content,
  // at level 101, became Null.
  for (int i = 0; i < 100; ++i) v = v.items.at(0);
  EXPECT_EQ(v, L({Z}));
  // Far deeper input reads without exhausting the stack.
  EXPECT_EQ(parse_value(nested(100000), 0).kind, JsVal::Kind::List);
}

TEST(ExtractEntity, UnrepresentableNumbers) {
  // Text counts as unrepresentable when it begins with a number but does not read as a finite one
  // in full: `1,5` starts with 1, whereas `abc` and `-` have no number to lose. Lists are not
  // searched, so a NaN inside one gives false.
  const struct {
    JsVal v;
    bool unrepresentable;
  } cases[] = {
      {S(" 1.5E3 "), false}, {S("1,5"), true},   {S("+Infinity"), true}, {N(std::nan("")), true},
      {Z, false},            {S("12abc"), true}, {S("1.2.3"), true},     {S("5-"), true},
      {S("abc"), false},     {S("."), false},    {S("NaN"), false},      {S("Infinity5"), true},
      {S(""), false},        {S("-"), false},    {S(".5"), false},       {N(2), false},
      {L({N(std::nan(""))}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unrepresentable_numeric(c.v), c.unrepresentable) << c.v.js_string();
}

}  // namespace
}  // namespace korvo::exports::step_log
