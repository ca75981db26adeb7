/*
 * Checks the decoding of STEP string and binary literals and the trimming of optional text.
 * Backslash directives turn into UTF-8 and doubled apostrophes into one; malformed directives stay
 * as written, while code points that cannot be encoded become U+FFFD. Text without anything to
 * decode is returned as a view of the input, so such a result must not outlive it.
 */
#include "korvo/core/step_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvo::core {
namespace {

TEST(DecodeIfcString, Directives) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\\\\", "\\"},
      {"a\\b", "a\\b"},
      {"\\S\\a", "\xc3\xa1"},                  // U+00E1
      {"\\PE\\\\S\\P", "\xd0\xb0"},            // ISO 8859-5: U+0430
      {"\\PZ\\x", "x"},                        // unknown part letter: removed, part unchanged
      {"a\\S\\", "a\\S\\"},                    // at the very end: literal
      {"\\X\\E9", "\xc3\xa9"},
      {"\\PE\\\\X\\E9", "\xc3\xa9"},           // \X\ ignores the active part
      {"\\X\\G0", "\\X\\G0"},
      {"\\X2\\00E9\\X0\\", "\xc3\xa9"},
      {"\\X2\\D83DDE00\\X0\\", "\xf0\x9f\x98\x80"},
      {"\\X2\\D83D\\X0\\\\X2\\DE00\\X0\\", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\\X2\\00E\\X0\\", "\\X2\\00E\\X0\\"},
      {"\\X2\\\\X0\\", "\\X2\\X0\\"},  // empty section: kept, its "\\\\" read as one backslash
      {"\\X2\\00E9", "\\X2\\00E9"},
      {"\\X4\\0001F600\\X0\\", "\xf0\x9f\x98\x80"},
      {"\\X4\\00110000\\X0\\", "\xef\xbf\xbd"},
      {"\\PA\\\\S\\P", "\xc3\x90"},            // part 1: plain +0x80
      {"x\\", "x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ifc_string(c.in).view(), c.out) << c.in;
}

TEST(DecodeIfcString, BorrowsTextWithoutBackslash) {
  const std::string text = "plain";
  const CowStr r = decode_ifc_string(text);
  EXPECT_TRUE(r.is_borrowed());
  EXPECT_EQ(r.view().data(), text.data());
  // The result equals the input and is still an owned copy, so is_borrowed() does not tell whether
  // the text changed.
  const CowStr trailing = decode_ifc_string("abc\\");
  EXPECT_FALSE(trailing.is_borrowed());
  EXPECT_EQ(trailing.view(), "abc\\");
}

TEST(DecodeIfcString, ManyUnterminatedSectionsStayLinear) {
  std::string text;
  // This makes 160,000 bytes with no closing \X0\. Searching the rest of the text anew for each
  // section would take about 1.6 billion byte steps; that would show only in the running time, as
  // the assertion compares just the text.
  for (int i = 0; i < 20000; ++i) text += "\\X2\\0041";
  EXPECT_EQ(decode_ifc_string(text).view(), text);
}

TEST(DecodeStepLiteral, ApostrophesAndInvalidUtf8) {
  EXPECT_EQ(decode_step_literal("'it''s'")->view(), "it's");
  EXPECT_EQ(decode_step_literal("''''''")->view(), "''");  // four inner apostrophes give two
  EXPECT_EQ(decode_step_literal("''")->view(), "");
  EXPECT_FALSE(decode_step_literal("'"));
  EXPECT_FALSE(decode_step_literal("abc"));
  // An apostrophe produced by a directive is not merged with a neighbour.
  EXPECT_EQ(decode_step_literal_inner("\\X\\27''").view(), "''");
  // The literal is split because b is a hex digit and would otherwise extend the \xff escape.
  EXPECT_EQ(decode_step_literal_inner("a\xff" "b").view(), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(decode_step_literal_inner("plain").is_borrowed());
}

TEST(DecodeStepBinary, Table) {
  // The leading digit carries no data, so "0" decodes to no bytes, which is a success, unlike the
  // empty text. After it the hex digits must come in pairs: 00aB leaves three and is refused.
  EXPECT_EQ(decode_step_binary("0"), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_step_binary("0FF"), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(decode_step_binary("\"0FF\""), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(decode_step_binary("00aB"), std::nullopt);
  EXPECT_EQ(decode_step_binary("0aB1c"), (std::vector<std::uint8_t>{0xAB, 0x1C}));
  for (const char* bad : {"", "\"\"", "0F", "1FF", "0FG"}) EXPECT_FALSE(decode_step_binary(bad)) << bad;
}

TEST(OptionalText, TrimAndDollar) {
  EXPECT_FALSE(optional_text(std::nullopt));
  // A lone $ means no value, even with blanks around it.
  EXPECT_FALSE(optional_text(" $ "));
  EXPECT_FALSE(optional_text(" \t "));
  EXPECT_EQ(optional_text(" a "), "a");
}

}  // namespace
}  // namespace korvo::core
