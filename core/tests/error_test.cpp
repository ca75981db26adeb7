/*
 * Fixes the exact wording of the core error types, so a changed character in a message fails here.
 * An error has two texts: message() for display and debug() with the variant name and its fields.
 * Strings inside the debug form are quoted and escaped, and the quote_text cases check such
 * escaping on its own. The UTF-8 check and the program stop texts are covered in the same way, by
 * comparing whole strings or single fields.
 */
#include "korvo/core/error.hpp"

#include <gtest/gtest.h>

#include "korvo/core/resource_stop.hpp"

namespace korvo::core {
namespace {

TEST(CoreError, DisplayTextsOfEveryVariant) {
  struct Case {
    Error error;
    const char* display;
  };
  // The display text may say less than the value holds: the unit factor case sets its overflow
  // flag, yet only the debug form below prints that flag.
  const Case cases[] = {
      {Error::parse(13, "boom"), "Parse error at position 13: boom"},
      {Error::InvalidEntityRef{42}, "Invalid entity reference: #42"},
      {Error::InvalidIfcType{"IFCNOPE"}, "Invalid IFC type: IFCNOPE"},
      {Error::UnexpectedToken{7, "list", "integer"}, "Unexpected token at position 7: expected list, got integer"},
      {Error::Utf8{Utf8Error{3, 1}}, "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 3"},
      {Error::UnrepresentableReal{9},
       "Entity #9 holds a REAL outside the double range; refused by input admission"},
      {Error::MalformedRecord{5}, "Entity #5 is malformed geometry input; refused"},
      {Error::UnusableUnitFactor{7, true},
       "Length unit factor #7 is not a positive finite number; geometry refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.display);
}

TEST(CoreError, DebugTexts) {
  // Variants with one bare value print it in parentheses; those with several print named fields in
  // braces.
  EXPECT_EQ(Error(Error::InvalidEntityRef{42}).debug(), "InvalidEntityRef(42)");
  EXPECT_EQ(Error(Error::UnusableUnitFactor{7, false}).debug(), "UnusableUnitFactor { factor: 7, overflowed: false }");
  EXPECT_EQ(Error::parse(13, "a \"b\"\n").debug(), "ParseError { position: 13, message: \"a \\\"b\\\"\\n\" }");
  EXPECT_EQ(Error(Error::UnrepresentableReal{1}).debug(), "UnrepresentableReal(1)");
  EXPECT_EQ(Error(Error::UnexpectedToken{1, "a", "b"}).debug(),
            "UnexpectedToken { position: 1, expected: \"a\", got: \"b\" }");
}

TEST(CoreError, KindsFollowDeclarationOrder) {
  EXPECT_EQ(Error::parse(0, "").kind(), ErrorKind::ParseError);
  // Default field values are enough here, as the kind depends on the variant alone.
  EXPECT_EQ(Error(Error::UnusableUnitFactor{}).kind(), ErrorKind::UnusableUnitFactor);
  EXPECT_EQ(Error(Error::MalformedRecord{3}).entity_id(), 3u);
  EXPECT_FALSE(Error::parse(0, "").entity_id().has_value());
}

TEST(QuoteText, EscapesControlsMarksAndInvalidBytes) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a zero byte: built with an
    // explicit length of 3, it keeps the y behind the zero.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a\tb\r\n\\", "\"a\\tb\\r\\n\\\\\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
      {"\xff", "\"\xef\xbf\xbd\""},             // invalid byte becomes U+FFFD, printed as is
      {"\xc3\xa9", "\"\xc3\xa9\""},             // printable non-ASCII stands as it is
      {"\xe2\x80\xa8", "\"\\u{2028}\""},        // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(Utf8ErrorCheck, FindsFirstErrorWithMaximalSubpart) {
  EXPECT_FALSE(Utf8Error::check("abc\xc3\xa9").has_value());
  // 0xE2 opens a three-byte sequence and the text ends after two of them. More input could
  // complete it, so error_len stays empty.
  auto e = Utf8Error::check("ab\xe2\x82");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->valid_up_to, 2u);
  EXPECT_FALSE(e->error_len.has_value());
  // Here an x follows, which cannot continue the sequence. The two bytes before it are now
  // definitely wrong, so error_len is 2 while the valid prefix is still "ab".
  e = Utf8Error::check("ab\xe2\x82x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_len, 2);
}

TEST(ProgramStopText, CancelledAndRefused) {
  EXPECT_EQ(ProgramStop::cancelled().message(), "execution cancelled");
  const auto stop = ProgramStop::refused({Dimension::CopyBytes, 4096, 0, RefusalReason::Limit});
  EXPECT_EQ(stop.message(),
            "resource admission refused: ResourceFailure { dimension: CopyBytes, requested: 4096, remaining: 0, "
            "reason: Limit }");
}

}  // namespace
}  // namespace korvo::core
