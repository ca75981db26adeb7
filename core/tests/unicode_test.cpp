/*
 * Pins the Unicode helpers on raw UTF-8 bytes: case mapping, white space and trimming, character
 * properties, and decoding with replacement. Most tests are tables of input and expected bytes run
 * through one function. Two treatments of bad bytes stand side by side: case mapping and trimming
 * keep them unchanged, while the lossy conversion and the decoder turn them into U+FFFD. One test
 * changes ICU's process-wide default locale and has to put it back.
 */
#include "korvo/core/unicode.hpp"

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <string>
#include <vector>

namespace korvo::core::unicode {
namespace {

TEST(UnicodeUpper, FullLanguageNeutralMapping) {
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: \x9F directly before an e would be read as one longer number.
  const std::pair<std::string, std::string> cases[] = {
      {"ifcwall", "IFCWALL"},
      {"IFC_wall 1;", "IFC_WALL 1;"},
      {"", ""},
      {"stra\xC3\x9F" "e", "STRASSE"},          // sharp s becomes two letters
      {"\xC4\xB1" "fc", "IFC"},                  // dotless i
      {"i\xCC\x87", "I\xCC\x87"},                // i + combining dot: context-free, no Turkish rule
      {"\xEF\xAC\x81", "FI"},                    // fi ligature
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // é
      {"\xCF\x82", "\xCE\xA3"},                  // final sigma
      {"ab\xFF" "cd\xC3", "AB\xFF" "CD\xC3"},    // invalid bytes are kept as they are
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_upper(in), want) << in;
}

TEST(UnicodeLower, FullLanguageNeutralMapping) {
  // Lower-casing looks at context: the same capital sigma becomes CF 83 at the start of the word
  // and CF 82 at its end.
  const std::pair<std::string, std::string> cases[] = {
      {"Pset_WallCommon", "pset_wallcommon"},
      {"", ""},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // É
      {"\xC4\xB0", "i\xCC\x87"},                        // capital I with dot: two code points
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma at the end of a word
      {"AB\xFF" "CD\xC3", "ab\xFF" "cd\xC3"},            // invalid bytes are kept as they are
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(UnicodeUpper, IgnoresTheDefaultLocale) {
  // Under a Turkish default locale a locale-sensitive mapping turns i into İ; ours must not.
  const std::string saved = uloc_getDefault();
  // ICU functions do nothing when the status they are given already holds a failure, so it must
  // start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // The é keeps the text from being pure ASCII, so a shortcut for ASCII input alone could not pass
  // this test.
  const std::string upper = to_upper("ifc\xC3\xA9wall");
  // The default locale belongs to the whole process; left Turkish, it would carry over into later
  // tests.
  uloc_setDefault(saved.c_str(), &status);
  EXPECT_EQ(upper, "IFC\xC3\x89WALL");
}

TEST(UnicodeAscii, CaseInsensitiveEqualityAndAsciiUpper) {
  EXPECT_TRUE(equals_ascii_ignore_case("IfcWall", "IFCWALL"));
  EXPECT_FALSE(equals_ascii_ignore_case("IfcWall", "IFCWALLS"));
  // Letters outside ASCII are compared byte for byte, so é and É differ here although to_upper
  // maps one to the other.
  EXPECT_FALSE(equals_ascii_ignore_case("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(to_ascii_upper("ifc\xC3\xA9x"), "IFC\xC3\xA9X");
}

TEST(UnicodeWhiteSpace, ExactlyTwentyFiveCodePoints) {
  std::vector<char32_t> found;
  // The scan goes upwards over the whole code space, surrogates included, so the result is sorted
  // and can be compared with the list directly.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

TEST(UnicodeWhiteSpace, Trim) {
  const std::pair<std::string, std::string> cases[] = {
      {"  IFC4 \t\r\n", "IFC4"},
      {"\xC2\x85IFC4\xC2\xA0", "IFC4"},                   // NEL and no-break space
      {"\xE3\x80\x80" "a b" "\xE2\x80\xA8", "a b"},         // ideographic space, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},             // zero width space is not White_Space
      {"\xFF  ", "\xFF"},                                   // invalid bytes stop trimming
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(UnicodeProperties, PrintableAndGraphemeExtend) {
  EXPECT_TRUE(is_printable(U'a'));
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(0xFFFD));
  EXPECT_TRUE(is_printable(0xE9));
  EXPECT_FALSE(is_printable(0x7F));
  EXPECT_FALSE(is_printable(0x0A));
  EXPECT_FALSE(is_printable(0xA0));    // space separator
  EXPECT_FALSE(is_printable(0x200B));  // format
  EXPECT_FALSE(is_printable(0x2028));  // line separator
  EXPECT_FALSE(is_printable(0xE000));  // private use
  EXPECT_FALSE(is_printable(0x110000));
  EXPECT_TRUE(is_grapheme_extend(0x301));
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));  // variation selector
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  EXPECT_FALSE(is_grapheme_extend(0x110000));
}

// The label names the case in failure output, where the invalid bytes themselves would be
// unreadable.
struct LossyCase {
  const char* label;
  std::string in;
  std::string out;
};

TEST(UnicodeUtf8, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  // A truncated but so far valid start counts as one subpart: E2 82 gives one replacement. A0 may
  // not follow ED, so in ED A0 80 each byte stands alone and gives three. After E2 82 a new lead
  // byte E2 starts afresh, and the full character behind it survives.
  const LossyCase cases[] = {
      {"valid", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone_continuation", "a\x80" "b", "a" + r + "b"},
      {"truncated_three", "\xE2\x82", r},
      {"truncated_four_then_ascii", "\xF0\x9F\x98" "A", r + "A"},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"overlong", "\xC0\xAF", r + r},
      {"above_max", "\xF4\x90\x80\x80", r + r + r + r},
      {"bad_lead", "\xF5\x80", r + r},
      {"two_subparts", "\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const LossyCase& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.label;
    // Replacement changes every invalid input, so unchanged output means valid input.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.label;
    std::string storage;
    // The view may point into storage, so storage has to outlive it. For valid input it must point
    // at the input itself.
    const std::string_view view = to_utf8_lossy(c.in, storage);
    EXPECT_EQ(view, c.out) << c.label;
    if (c.in == c.out) {
      EXPECT_EQ(view.data(), c.in.data()) << c.label << ": valid input must not be copied";
    }
  }
}

TEST(UnicodeUtf8, DecodeAndAppend) {
  // The payload bits 0, 1F, 18 and 0 combine to 0x1F000 + 0x600 = 0x1F600.
  const DecodedChar d = decode_utf8("\xF0\x9F\x98\x80", 0);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.code_point, 0x1F600u);
  EXPECT_EQ(d.length, 4u);
  const DecodedChar bad = decode_utf8("\xE2\x82" "x", 0);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.code_point, kReplacementCharacter);
  // The length covers the two bytes of the broken sequence and not the x, so a loop advancing by
  // length reads x next.
  EXPECT_EQ(bad.length, 2u);
  std::string out;
  append_utf8(out, 0xE9);
  append_utf8(out, 0xD800);    // a surrogate becomes U+FFFD
  append_utf8(out, 0x110000);  // so does a value beyond U+10FFFF
  EXPECT_EQ(out, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvo::core::unicode
