/*
 * Pins down the 22-character IFC GlobalId code and the streaming content hash. Identifiers come
 * from encoding 128 bits, either a hash of some text or a numbered placeholder, and are then
 * recognised, read or replaced inside raw STEP records. The hash tests compare ContentHash with
 * the one-shot XXH3 function and check what goes in ahead of the bytes of a float list. Several
 * expected values are fixed literals, so a change to the encoding or hashing shows up at once.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <xxhash.h>

#include "korvo/core/guid.hpp"
#include "korvo/core/hash.hpp"

namespace guid = korvo::core::guid;
using korvo::core::ContentHash;
using korvo::core::Value128;

TEST(GlobalId, EncodeExtremes) {
  EXPECT_EQ(guid::encode(0, 0), std::string(22, '0'));
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Of the 22 digits the last 21 hold 6 bits each, 126 in all, which leaves 2 bits for the first.
  // It can therefore reach only 3, while the others go up to `$`, the digit for 63.
  EXPECT_EQ(guid::encode(max, max), "3" + std::string(21, '$'));
}

TEST(GlobalId, Hash128WorkedExample) {
  const Value128 v = guid::hash128("abc");
  EXPECT_EQ(v.high, 0xCCF1B37EAF099243ULL);
  EXPECT_EQ(v.low, 0xA902316A86702B42ULL);
  // The text is the encoded hash, high half first. The leading byte 0xCC starts with the bits 11,
  // digit 3, and the next six, 001100, are 12, digit C.
  EXPECT_EQ(guid::deterministic("abc"), "3CyRD_hmcIGwa2CMg6S2j2");
}

TEST(GlobalId, Hash128WalksUtf16Units) {
  // U+1F600 is the surrogate pair D83D DE00; U+00E9 is one unit. Both must differ from their bytes.
  EXPECT_NE(guid::hash128("\xF0\x9F\x98\x80"), guid::hash128("\xC3\xA9"));
  EXPECT_EQ(guid::deterministic("abc"), guid::deterministic("abc"));
  EXPECT_NE(guid::deterministic("abc"), guid::deterministic("abd"));
  // The empty text only runs the final mixing of the initial lanes; stable and 22 characters long.
  EXPECT_EQ(guid::deterministic("").size(), 22U);
  EXPECT_TRUE(guid::is_global_id_shaped(guid::deterministic("")));
}

TEST(GlobalId, Placeholders) {
  struct Case {
    std::uint32_t n;
    const char* expected;
  };
  // The expected digits read as n + 0x10000000 in base 64, where G is 16. For 0x30000000 the sum
  // is 0x40000000, so it carries into the next digit and gives 100000.
  const Case cases[] = {
      {0, "00000000000000000G0000"},
      {1, "00000000000000000G0001"},
      {63, "00000000000000000G000$"},
      {0x30000000U, "0000000000000000100000"},
      {0xFFFFFFFFU, "00000000000000004F$$$$"},
  };
  for (const auto& c : cases) EXPECT_EQ(guid::placeholder(c.n), c.expected) << c.n;
}

TEST(GlobalId, Shape) {
  EXPECT_TRUE(guid::is_global_id_shaped("3CyRD_hmcIGwa2CMg6S2j2"));
  // The shape check looks at length and alphabet only; encode itself cannot produce such a first
  // digit.
  EXPECT_TRUE(guid::is_global_id_shaped("zzzzzzzzzzzzzzzzzzzzz$"));  // first digit above 3 allowed
  EXPECT_FALSE(guid::is_global_id_shaped("3CyRD_hmcIGwa2CMg6S2j"));
  EXPECT_FALSE(guid::is_global_id_shaped("3CyRD_hmcIGwa2CMg6S2j2x"));
  EXPECT_FALSE(guid::is_global_id_shaped("3CyRD-hmcIGwa2CMg6S2j2"));
  EXPECT_FALSE(guid::is_global_id_shaped("3CyRD hmcIGwa2CMg6S2j2"));
}

TEST(GlobalId, LeadingGlobalId) {
  const std::string id = "3CyRD_hmcIGwa2CMg6S2j2";
  struct Case {
    std::string record;
    bool found;
  };
  // The identifier must be the first attribute, and only the first 128 bytes are searched. In the
  // last row it fills offsets 106 to 127, so its closing quote sits at offset 128, just outside.
  const std::vector<Case> cases = {
      {"#1=IFCWALL('" + id + "',#2,$);", true},
      {"#1=IFCWALL( \n\t'" + id + "',#2);", true},
      {"#1=IFCWALL(#2,'" + id + "');", false},
      {"#1=IFCWALL(1.,'" + id + "');", false},
      {"#1=IFCWALL('abc',#2);", false},
      {"#1=IFCWALL('" + id.substr(0, 21) + "!',#2);", false},
      {"#1=IFCWALL", false},
      {"#1=IFCWALL(", false},
      {"#1=" + std::string(120, ' ') + "IFCWALL('" + id + "');", false},  // '(' beyond byte 128
      {"#1=" + std::string(100, ' ') + "W('" + id + "');", false},        // closing quote beyond 128
  };
  for (const auto& c : cases) {
    const auto got = guid::leading_global_id(c.record);
    EXPECT_EQ(got.has_value(), c.found) << c.record;
    if (got) {
      EXPECT_EQ(*got, id);
    }
  }
  // Invalid UTF-8 between the quotes is refused even when the bytes would be 22 long.
  EXPECT_FALSE(guid::leading_global_id("#1=X('\xFF" + id.substr(1) + "');"));
}

TEST(GlobalId, ReadAndReplace) {
  const std::string id = "3CyRD_hmcIGwa2CMg6S2j2";
  // Unlike leading_global_id, this reader passes over the reference #5 to reach the quoted text.
  EXPECT_EQ(guid::read_leading_global_id("#1=IFCX(#5,'" + id + "');"), id);
  EXPECT_FALSE(guid::read_leading_global_id("#1=IFCX('short');"));
  EXPECT_FALSE(guid::read_leading_global_id("no parenthesis '" + id + "'"));

  // The first quoted text after the parenthesis is swapped whatever its length. With no such text,
  // or one that is never closed, the record comes back unchanged.
  EXPECT_EQ(guid::replace_rendered_global_id("#1=IFCX('old',$);", id), "#1=IFCX('" + id + "',$);");
  EXPECT_EQ(guid::replace_rendered_global_id("#1=IFCX('',$);", id), "#1=IFCX('" + id + "',$);");
  EXPECT_EQ(guid::replace_rendered_global_id("#1=IFCX($);", id), "#1=IFCX($);");
  EXPECT_EQ(guid::replace_rendered_global_id("'a' no paren", id), "'a' no paren");
  EXPECT_EQ(guid::replace_rendered_global_id("#1=IFCX('open", id), "#1=IFCX('open");
  EXPECT_EQ(guid::replace_rendered_global_id("", id), "");
}

TEST(ContentHash, MatchesOneShotXxh3) {
  // The halves are listed low first, as in the comparison with the one-shot digest below.
  EXPECT_EQ(ContentHash().finish(), (Value128{0x6001C324468D497FULL, 0x99AA06D3014798D8ULL}));
  const std::string data(1000, 'q');
  ContentHash streamed;
  // The uneven split shows that the digest does not depend on where the writes are divided.
  streamed.write(std::string_view(data).substr(0, 7)).write(std::string_view(data).substr(7));
  const XXH128_hash_t oneshot = XXH3_128bits(data.data(), data.size());
  EXPECT_EQ(streamed.finish(), (Value128{oneshot.low64, oneshot.high64}));
}

TEST(ContentHash, FloatsCarryCountAndBits) {
  const std::vector<float> none;
  ContentHash empty;
  empty.write_f32s(none);
  ContentHash eight_zeros;
  eight_zeros.write(std::string(8, '\0'));
  // An empty list still feeds its count, which for zero is eight zero bytes.
  EXPECT_EQ(empty.finish(), eight_zeros.finish());

  const std::vector<float> a{0.0F, 1.5F};
  const std::vector<float> b{-0.0F, 1.5F};
  // The two zeros compare equal as floats but differ in the sign bit, and the hash goes by the
  // bits.
  EXPECT_NE(ContentHash().write_f32s(a).finish(), ContentHash().write_f32s(b).finish());
  // The same floats as raw bytes lack the count.
  ContentHash raw;
  raw.write(a.data(), a.size() * sizeof(float));
  EXPECT_NE(raw.finish(), ContentHash().write_f32s(a).finish());

  // Copies continue independently; a moved-from hasher starts over.
  ContentHash h;
  h.write("abc");
  ContentHash copy = h;
  copy.write("d");
  EXPECT_EQ(h.finish(), ContentHash().write("abc").finish());
  EXPECT_EQ(copy.finish(), ContentHash().write("abcd").finish());
  ContentHash moved = std::move(h);
  // The digest of h was already taken above, so this also shows that finish leaves the state
  // usable.
  EXPECT_EQ(moved.finish(), ContentHash().write("abc").finish());
}
