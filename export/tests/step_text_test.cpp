// The STEP record toolkit: string encoding, reference scan, record framing and rewrites.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/exports/step.hpp"

namespace korvo::exports {
namespace {

using namespace std::string_literals;

TEST(StepEscape, EncodesEachCharacterOnItsOwn) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"It's", "It''s"},
      {"C:\\x", "C:\\\\x"},
      {"\t", "\\X2\\0009\\X0\\"},
      {"\x7F", "\\X2\\007F\\X0\\"},
      {"\n", "\\X2\\000A\\X0\\"},
      {"\xC3\xA9\xC3\xBC", "\\X2\\00E9\\X0\\\\X2\\00FC\\X0\\"},
      {"\xF0\x9F\x98\x80", "\\X4\\0001F600\\X0\\"},
      {"a\xFF", "a\\X2\\FFFD\\X0\\"},  // an invalid byte reads as U+FFFD
      {"", ""},
      {"plain ~text", "plain ~text"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_text::escape(c.in), c.out) << c.in;
  EXPECT_EQ(step_text::quoted(""), "''");
  EXPECT_EQ(step_text::quoted("O'Neil"), "'O''Neil'");
}

// Spans with an overflowing id are kept here, so tests can check their extent; valid_ids drops
// them.
std::vector<RefSpan> spans_of(std::string_view text) {
  std::vector<RefSpan> out;
  for (const RefSpan& s : step_text::ref_spans(text)) out.push_back(s);
  return out;
}

std::vector<std::uint32_t> valid_ids(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (const RefSpan& s : spans_of(text))
    if (s.valid) out.push_back(s.id);
  return out;
}

TEST(StepRefSpans, SkipsStringsAndComments) {
  EXPECT_EQ(valid_ids("#1,'#2',/* #3 */#4"), (std::vector<std::uint32_t>{1, 4}));
  // The doubled apostrophe is data, so the string goes on and #5 is still inside it.
  EXPECT_TRUE(spans_of("'a''#5'").empty());
  EXPECT_TRUE(spans_of("'\\S\\'#6'").empty());
  EXPECT_TRUE(spans_of("#").empty());
  EXPECT_TRUE(spans_of("#x").empty());
  EXPECT_TRUE(spans_of("'open #7").empty());      // an unterminated string ends the scan
  // An unterminated comment hides what follows it but doesn't take back the references found
  // before it.
  EXPECT_EQ(valid_ids("#8 /* open #9"), (std::vector<std::uint32_t>{8}));
  EXPECT_EQ(valid_ids("#8 /*"), (std::vector<std::uint32_t>{8}));
}

// The scan reads several bytes at a time: references, strings and comments are found wherever
// they fall in a word, beside bytes one above or below the ones it looks for and beside bytes
// above 0x7F.
TEST(StepRefSpans, FindsEveryPositionWithinAWord) {
  // The second filler holds the neighbours of the three bytes that matter: " and $ around #, & and
  // ( around the apostrophe, . and 0 around the slash. A word-wide comparison that lets a carry
  // spill into the next byte would trip over them.
  for (const std::string_view filler : {"a", "\"$&(.0", "\xc3\xa9\xff\x80"}) {
    // Leads of 0 to 17 bytes move each token through every offset of an eight-byte word more than
    // twice.
    for (std::size_t pad = 0; pad < 18; ++pad) {
      std::string lead;
      while (lead.size() < pad) lead += filler;
      // The loop can overshoot by part of a filler; the cut makes the lead exactly pad bytes, so
      // the first reference starts at pad.
      lead.resize(pad);
      const std::string text = lead + "#12" + lead + "'#3'" + lead + "/*#4*/" + lead + "#5";
      const auto spans = spans_of(text);
      ASSERT_EQ(spans.size(), 2u) << text;
      EXPECT_EQ(spans[0].start, pad) << text;
      EXPECT_EQ(spans[0].id, 12u);
      EXPECT_EQ(spans[1].start, text.size() - 2) << text;
      EXPECT_EQ(spans[1].id, 5u);
    }
  }
}

// The digits of an id are read several at a time: every length, ended by each byte just outside
// the digits ('/' and ':'), by bytes above 0x7F, or by the end of the text.
TEST(StepRefSpans, ReadsIdsOfEveryLengthWhateverEndsThem) {
  // The first nine digits still fit in 32 bits, but all ten give 9081726354, which is over
  // 4294967295, so the longest id is invalid even without a tail.
  const std::string digits = "9081726354";
  for (std::size_t length = 1; length <= digits.size(); ++length) {
    const std::string id = digits.substr(0, length);
    const std::uint64_t value = std::stoull(id);
    // 0xB9 and 0xBA are '9' and ':' with the top bit set, which a digit test that ignores that bit
    // would misread.
    for (const std::string_view after : {"", ",", "/", ":", ")", "\x80", "\xB9", "\xBA", "\xFF", "a", " #1"}) {
      for (const std::string_view tail : {"", "0000000000"}) {
        const std::string text = "(#" + id + std::string(after) + std::string(tail);
        SCOPED_TRACE(text);
        const auto spans = spans_of(text);
        ASSERT_FALSE(spans.empty());
        // Digits run on into a tail that follows them directly.
        const bool joined = after.empty() && !tail.empty();
        // The 2 stands for the opening parenthesis and the # in front of the digits.
        const std::size_t end = 2 + length + (joined ? tail.size() : 0);
        EXPECT_EQ(spans[0].start, 1u);
        EXPECT_EQ(spans[0].end, end);
        // Ten more digits put any id past 32 bits.
        const bool valid = !joined && value <= 0xFFFFFFFFull;
        EXPECT_EQ(spans[0].valid, valid);
        if (valid) {
          EXPECT_EQ(spans[0].id, value);
        }
      }
    }
  }
  // Leading zeros don't count towards overflow: the value decides, not the number of digits.
  EXPECT_EQ(valid_ids("#00000000000012,#0"), (std::vector<std::uint32_t>{12, 0}));
}

// 4294967296 is 2^32, the first id that doesn't fit. Its span still covers the # and all ten
// digits, from 0 to 11, so a caller can find the text even though the id can't be used.
TEST(StepRefSpans, ReportsOverflowingDigitsAsInvalid) {
  const auto big = spans_of("#4294967296");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_FALSE(big[0].valid);
  EXPECT_EQ(big[0].start, 0u);
  EXPECT_EQ(big[0].end, 11u);
  const auto max = spans_of("(#4294967295)");
  ASSERT_EQ(max.size(), 1u);
  EXPECT_TRUE(max[0].valid);
  EXPECT_EQ(max[0].id, 4294967295u);
  EXPECT_EQ(max[0].start, 1u);
  EXPECT_FALSE(spans_of("#99999999999999999999999")[0].valid);
}

TEST(StepRecordHead, AcceptsTriviaAndRefusesBrokenHeads) {
  // The offsets count from the start of the text, comment included. The keyword end is exclusive:
  // IFCWALL fills 14 to 20, so the end is 21 and the parenthesis follows the space at 22.
  const auto h = step_record_frame::record_head("/* c */ #12 = IFCWALL (");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->eq, 12u);
  EXPECT_EQ(h->keyword_start, 14u);
  EXPECT_EQ(h->keyword_end, 21u);
  EXPECT_EQ(h->open, 22u);
  EXPECT_TRUE(step_record_frame::record_head("#12=IFCWALL("));
  // Each text lacks one required part: the digits, the equals sign, the #, the keyword, the whole
  // record, the end of a comment, or the opening parenthesis.
  for (const char* bad : {"#=IFCWALL(", "#12 IFCWALL(", "12=IFCWALL(", "#12=(", "/**/", "/* open #1=A(", "#1=A"}) {
    EXPECT_FALSE(step_record_frame::record_head(bad)) << bad;
  }
}

// The arguments are what lies between the outer parentheses, without them. Comments and whitespace
// may stand on either side of the semicolon, but any other text after it refuses the record.
TEST(StepRecordFrame, FramesRecordsWithTrailingTrivia) {
  const std::string text = "#1=IFCX('a');";
  const auto f = step_record_frame::record_frame(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->args(text), "'a'");
  EXPECT_EQ(f->semicolon, text.size() - 1);
  const std::string commented = "#1=IFCX('a') /* c */ ; /* d */\n";
  const auto g = step_record_frame::record_frame(commented);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->args(commented), "'a'");
  EXPECT_EQ(commented[g->semicolon], ';');
  for (const char* bad : {"#1=IFCX('a')", "#1=IFCX('a'); x", "#1=IFCX;", "#1=IFCX(;"}) {
    EXPECT_FALSE(step_record_frame::record_frame(bad)) << bad;
  }
}

TEST(StepRecordFrame, TrailingCommentOpenersAreCheckedForwards) {
  // "/*/" never counts as a comment.
  EXPECT_EQ(step_record_frame::trivia_back("a/*/", 4, false), 4u);
  // The result is where the trailing trivia begins: the spaces and the comment are passed over
  // back to just behind the "a". Text made only of spaces goes back to 0, and the text above gives
  // back its own end because nothing was passed over.
  EXPECT_EQ(step_record_frame::trivia_back("a /* x */ ", 10, false), 1u);
  EXPECT_EQ(step_record_frame::trivia_back("   ", 3, false), 0u);
  // A string holding "/*" before the closing comment: the nearest opener is the comment's own.
  const std::string t = "#1=X('/*'); /* c */";
  const auto f = step_record_frame::record_frame(t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->args(t), "'/*'");
}

TEST(StepRecordFrame, OpensRecord) {
  // The digits and the equals sign are enough; no keyword is required, unlike in record_head.
  EXPECT_TRUE(step_record_frame::opens_record("  #12 ="));
  EXPECT_TRUE(step_record_frame::opens_record("/* x */#1/* y */=IFCWALL"));
  EXPECT_FALSE(step_record_frame::opens_record("#12"));
  EXPECT_FALSE(step_record_frame::opens_record("#=1"));
  EXPECT_FALSE(step_record_frame::opens_record("ENDSEC;"));
  EXPECT_FALSE(step_record_frame::opens_record("/*#1="));
}

// Everything up to and including the equals sign is rewritten, so leading spaces and the one
// before it vanish while the one after it stays. The line ending is dropped too. A line that isn't
// a record comes back unchanged, newline included.
TEST(StepRewrites, Renumber) {
  EXPECT_EQ(step_text::renumber("#12 = IFCWALL('x');\r\n", 7), "#7= IFCWALL('x');");
  EXPECT_EQ(step_text::renumber("  #12 = IFCWALL('x');\n", 5), "#5= IFCWALL('x');");
  EXPECT_EQ(step_text::renumber("ENDSEC;\n", 5), "ENDSEC;\n");
}

// Positions count from zero and the text keeps its spaces, so position 1 gives " 2". A position
// past the last argument or a broken record gives nothing. Substitution compares whole ids,
// leaving #100 alone when 10 is replaced, and skips strings; when nothing was replaced there is no
// result.
TEST(StepRewrites, AttributeOfAndSubstitution) {
  EXPECT_EQ(step_text::attribute_of("#1=IFCX(1, 2,3);", 1), " 2");
  EXPECT_FALSE(step_text::attribute_of("#1=IFCX(1, 2,3);", 3));
  EXPECT_FALSE(step_text::attribute_of("#1=IFCX('a);", 0));
  EXPECT_EQ(step_text::substitute_ref_in_attr("(#10,#100,'#10')", 10, 3), "(#3,#100,'#10')");
  EXPECT_FALSE(step_text::substitute_ref_in_attr("(#10,#100,'#10')", 11, 3));
}

// Edits whose position exists are applied even when others on the same line fail: with 1, 7 and 8
// on a record of three arguments, the first is written and the other two add a single failure. A
// line that can't be framed is returned as it was. Trailing comments and the newline survive an
// edit.
TEST(StepRewrites, AttributeMutationsCountFailuresOncePerLine) {
  const struct {
    AttrEdits edits;
    std::string line;
    std::string out;
    std::uint64_t failures;
  } cases[] = {
      {{{1, "$"}}, "#1=IFCX(1, 2,3);", "#1=IFCX(1,$,3);", 0},
      {{{5, "$"}}, "#1=IFCX(1, 2,3);", "#1=IFCX(1, 2,3);", 1},
      {{{1, "$"}, {7, "4"}, {8, "5"}}, "#1=IFCX(1, 2,3);", "#1=IFCX(1,$,3);", 1},
      {{{0, "$"}}, "#1=IFCX('a);", "#1=IFCX('a);", 1},
      {{{0, "$"}}, "not a record", "not a record", 1},
      {{}, "#1=IFCX(1);", "#1=IFCX(1);", 0},
      {{{0, "'b'"}}, "#1=IFCX('a') /* t */;\n", "#1=IFCX('b') /* t */;\n", 0},
  };
  for (const auto& c : cases) {
    std::uint64_t failures = 0;
    EXPECT_EQ(step_text::apply_attr_mutations_counted(c.line, c.edits, failures), c.out) << c.line;
    EXPECT_EQ(failures, c.failures) << c.line;
  }
}

// With one side missing, the result points at the caller's own map instead of a copy, so that map
// must outlive it. Only when both exist is a new map built, and the second one wins where they
// overlap: position 2 becomes "c".
TEST(StepRewrites, MergeEdits) {
  const AttrEdits a{{0, "a"}, {2, "b"}};
  const AttrEdits b{{2, "c"}};
  EXPECT_FALSE(step_text::merge_edits(nullptr, nullptr));
  const auto only_a = step_text::merge_edits(&a, nullptr);
  EXPECT_EQ(only_a.get(), &a);
  EXPECT_FALSE(only_a.is_owned());
  EXPECT_EQ(step_text::merge_edits(nullptr, &b).get(), &b);
  const auto both = step_text::merge_edits(&a, &b);
  ASSERT_TRUE(both.is_owned());
  EXPECT_EQ(*both.get(), (AttrEdits{{0, "a"}, {2, "c"}}));
}

// Commas inside parentheses or strings don't split, and each piece keeps its spaces. Blank text
// gives an empty list, which is different from the missing result for an unclosed parenthesis.
TEST(StepSlots, SplitsTopLevelArguments) {
  EXPECT_EQ(step_slot::split_top_level_args("1, (2,3) ,'a,b'"),
            (std::vector<std::string>{"1", " (2,3) ", "'a,b'"}));
  EXPECT_EQ(step_slot::split_top_level_args("  "), std::vector<std::string>{});
  EXPECT_FALSE(step_slot::split_top_level_args("(1"));
}

// The case of the name doesn't matter, and an unknown name counts as not rooted instead of being
// an error.
TEST(RootedType, RootsAndStrata) {
  EXPECT_TRUE(rooted_type::is_rooted_type("ifcwall"));
  EXPECT_TRUE(rooted_type::is_rooted_type("IFCWATERSTRATUM"));
  EXPECT_TRUE(rooted_type::is_rooted_type("IFCRELAGGREGATES"));
  EXPECT_FALSE(rooted_type::is_rooted_type("IFCCARTESIANPOINT"));
  EXPECT_FALSE(rooted_type::is_rooted_type("NOTATYPE"));
}

}  // namespace
}  // namespace korvo::exports
