/*
 * Feeds STEP record text to parse_entity and checks the id, type and tokens that come back, or the
 * error's position and message. Token values are variants, so as<T>() unwraps them by the expected
 * alternative, and nested lists and typed values are followed through their items. The failure
 * tests pin byte offsets, the excerpt in the message and the nesting limit. The last test covers
 * parse_express_id_prefix, which works on bare digits without a record around them.
 */
#include "korvo/core/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvo::core {
namespace {

// std::get throws when the token holds another alternative, so a wrong kind fails the test. The
// reference points into the token and must not outlive it.
template <class T>
const T& as(const Token& t) {
  return std::get<T>(t.value);
}

TEST(ParseEntity, RecordHeadAndSimpleValues) {
  // White space and comments may stand between the parts, and text after the semicolon is ignored.
  // The doubled quote in the fourth-from-last argument stays doubled: the token keeps the raw
  // bytes.
  const auto r = parse_entity(" /*c*/ #12 = IFCWALL ( $ , * , #3 , .T. , 'a''b' , \"0FF\" , 5 , -1.5 ) ; trailing");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, 12u);
  EXPECT_EQ(r->type, IfcType::IfcWall);
  ASSERT_EQ(r->tokens.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<token::Null>(r->tokens[0].value));
  EXPECT_TRUE(std::holds_alternative<token::Derived>(r->tokens[1].value));
  EXPECT_EQ(as<token::EntityRef>(r->tokens[2]).id, 3u);
  EXPECT_EQ(as<token::Enum>(r->tokens[3]).name, "T");
  EXPECT_EQ(as<token::String>(r->tokens[4]).bytes, "a''b");
  EXPECT_EQ(as<token::Binary>(r->tokens[5]).bytes, "0FF");
  EXPECT_EQ(as<token::Integer>(r->tokens[6]).value, 5);
  EXPECT_EQ(as<token::Real>(r->tokens[7]).value, -1.5);
}

TEST(ParseEntity, KeywordCaseAndDigits) {
  EXPECT_EQ(parse_entity("#1=ifcWall();")->type, IfcType::IfcWall);
  const auto digits = parse_entity("#1=123();");
  ASSERT_TRUE(digits);
  // A keyword made of digits still parses; it becomes an unknown type that keeps its text,
  // upper-cased where it has letters.
  EXPECT_TRUE(digits->type.is_unknown());
  EXPECT_EQ(digits->type.as_str(), "123");
  EXPECT_EQ(parse_entity("#1=myType();")->type.as_str(), "MYTYPE");
  EXPECT_TRUE(parse_entity("#1=X();")->tokens.empty());
  EXPECT_EQ(parse_entity("#4294967295=X();")->id, 4294967295u);
}

TEST(ParseEntity, NestedListsTypedValuesAndNumbersVersusEnums) {
  // A closing dot separates .5. (an enum named 5) from .5 (a real), and a parenthesis makes 1A a
  // type name. 1E400 exceeds a double, so its text is kept.
  const auto r = parse_entity("#1=X((1,(2.,#3)),IFCLABEL('x'),1A(2),.5.,.5,IFCX(),1E400,-1E400);");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->tokens.size(), 8u);
  const auto& list = as<token::List>(r->tokens[0]);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(as<token::List>(list.items[1]).items.size(), 2u);
  EXPECT_EQ(as<token::TypedValue>(r->tokens[1]).name, "IFCLABEL");
  EXPECT_EQ(as<token::TypedValue>(r->tokens[2]).name, "1A");
  EXPECT_EQ(as<token::Integer>(as<token::TypedValue>(r->tokens[2]).items[0]).value, 2);
  EXPECT_EQ(as<token::Enum>(r->tokens[3]).name, "5");
  EXPECT_EQ(as<token::Real>(r->tokens[4]).value, 0.5);
  EXPECT_TRUE(as<token::TypedValue>(r->tokens[5]).items.empty());
  EXPECT_EQ(as<token::RealOutOfRange>(r->tokens[6]).text, "1E400");
  EXPECT_EQ(as<token::RealOutOfRange>(r->tokens[7]).text, "-1E400");
}

TEST(ParseEntity, StringsAndBinaries) {
  EXPECT_EQ(as<token::String>(parse_entity("#1=X('a\\S\\'b');")->tokens[0]).bytes, "a\\S\\'b");
  EXPECT_EQ(as<token::Binary>(parse_entity("#1=X(\"0\");")->tokens[0]).bytes, "0");
  // In order: no closing quote, an empty binary, a first binary digit of 4, a non-hex digit, and a
  // reference one past the 32-bit maximum.
  for (const char* bad : {"#1=X('abc);", "#1=X(\"\");", "#1=X(\"4A\");", "#1=X(\"0G\");", "#1=X(#4294967296);"}) {
    EXPECT_FALSE(parse_entity(bad)) << bad;
  }
}

struct FailCase {
  std::string text;
  std::size_t position;
  std::string kind;
};

TEST(ParseEntity, FailurePositionsAndKinds) {
  // Positions are byte offsets from 0. In the first row the first comma is at 13 and the second at
  // 14: a comma with no value after it is itself the failure point. An overflowing id is reported
  // where its digits start, 1. An open comment after a value runs to the end, 14, but after a
  // comma the failure falls back to the comma, 6.
  const FailCase cases[] = {
      {"#12=IFCWALL($,,);", 13, "Char"},
      {"", 0, "Char"},
      {"  /* x */ ", 10, "Char"},
      {"x", 0, "Char"},
      {"# 1=X();", 1, "Digit"},
      {"#4294967296=X();", 1, "MapRes"},
      {"#1 X();", 3, "Char"},
      {"#1=(X);", 3, "TakeWhile1"},
      {"#1=X;", 4, "Char"},
      {"#1=X(%);", 5, "Char"},
      {"#1=X(1)", 7, "Char"},
      {"#1=X(1) x", 8, "Char"},
      {"#1=X(1 /* open", 14, "Char"},
      {"#1=X(1,/* open", 6, "Char"},
  };
  for (const auto& c : cases) {
    const auto r = parse_entity(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto* e = r.error().get_if<Error::ParseError>();
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->position, c.position) << c.text;
    // The fixed text is 24 characters long; cutting the message after the kind leaves the excerpt
    // out of the comparison.
    EXPECT_EQ(e->message.substr(0, 24 + c.kind.size()), "Failed to parse entity: " + c.kind) << c.text;
  }
}

TEST(ParseEntity, MessageExcerptAndDisplay) {
  const auto r = parse_entity("#12=IFCWALL($,,);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Parse error at position 13: Failed to parse entity: Char near \",,);\"");
  EXPECT_EQ(parse_entity("#1=X(1)").error().message(), "Parse error at position 7: Failed to parse entity: Char near \"\"");
  // A character cut by the 64-byte limit ends the excerpt as U+FFFD.
  std::string text = "#1=X(%" + std::string(62, 'a') + "\xc3\xa9);";
  // The excerpt starts at the percent sign: 1 + 62 bytes leave room for one more, which is the
  // first half of the two-byte character.
  const auto cut = parse_entity(text);
  ASSERT_FALSE(cut);
  const std::string msg = cut.error().message();
  EXPECT_NE(msg.find(std::string(62, 'a') + "\xef\xbf\xbd\""), std::string::npos) << msg;
}

// Puts depth empty lists inside the argument list, whose own parentheses are not counted in depth.
std::string nested(int depth) {
  return "#1=X(" + std::string(static_cast<std::size_t>(depth), '(') + std::string(static_cast<std::size_t>(depth), ')') +
         ");";
}

TEST(ParseEntity, NestingLimit) {
  EXPECT_TRUE(parse_entity(nested(256)));
  const auto deep = parse_entity(nested(257));
  ASSERT_FALSE(deep);
  const auto* e = deep.error().get_if<Error::ParseError>();
  // The first five bytes are the record head and its parenthesis, so 262 lies just past the 257th
  // nested one.
  EXPECT_EQ(e->position, 5u + 257u);
  EXPECT_NE(e->message.find("TooLarge"), std::string::npos);
  EXPECT_FALSE(parse_entity(nested(100000)));
}

TEST(ParseExpressIdPrefix, Table) {
  using R = std::pair<std::size_t, std::optional<std::uint32_t>>;
  EXPECT_EQ(parse_express_id_prefix(""), (R{0, std::nullopt}));
  EXPECT_EQ(parse_express_id_prefix("x1"), (R{0, std::nullopt}));
  EXPECT_EQ(parse_express_id_prefix("12a"), (R{2, 12u}));
  // The first member counts the digits read, even when their value does not fit 32 bits and the
  // second is empty.
  EXPECT_EQ(parse_express_id_prefix("99999999999"), (R{11, std::nullopt}));
  EXPECT_EQ(parse_express_id_prefix("4294967295"), (R{10, 4294967295u}));
}

}  // namespace
}  // namespace korvo::core
