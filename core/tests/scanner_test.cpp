/*
 * Checks the reading of STEP text from whole files down to single tokens. The record tests pass a
 * text through one helper that drains an EntityScanner, then compare the ids, keywords, byte spans
 * and offsets of skipped records. Later tests call the pieces below that level directly: comment
 * skipping, record closing, resynchronising after damage, keyword search and finding the data
 * section. The report tests install a receiver in the shared report sink, so each must clear it
 * again before its local line buffer dies.
 */
#include "korvo/core/entity_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvo/core/report_sink.hpp"
#include "korvo/core/step_header.hpp"

namespace korvo::core {
namespace {

// Everything one pass over a text gives: the accepted records, and the byte offsets at which
// records with too large an id and damaged records start.
struct Scan {
  std::vector<ScannedRecord> records;
  std::vector<std::uint64_t> oversized;
  std::vector<std::uint64_t> malformed;
};

Scan scan(std::string_view text) {
  Scan out;
  EntityScanner scanner(text);
  while (auto rec = scanner.next_entity()) out.records.push_back(*rec);
  EXPECT_FALSE(scanner.next_entity().has_value());  // stays exhausted
  // Both lists are read only after the loop has run dry, so they cover skips up to the end of the
  // text.
  out.oversized = scanner.oversized_starts();
  out.malformed = scanner.malformed_starts();
  return out;
}

std::vector<std::uint32_t> ids(const Scan& s) {
  std::vector<std::uint32_t> out;
  for (const auto& r : s.records) out.push_back(r.id);
  return out;
}

// The semicolon and equals sign inside the quoted string must not end or split the first record.
// The second shows that blanks are accepted around the id, keyword, parentheses and semicolon.
TEST(EntityScanner, YieldsIdKeywordAndSpan) {
  const std::string text = "#1=IFCWALL('a;b=c',$);\n#2 = IFCSLAB ( 1 ) ;";
  const auto s = scan(text);
  // A wrong count stops the test here, since the lines below index into the vector.
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].id, 1u);
  EXPECT_EQ(s.records[0].keyword, "IFCWALL");
  // A span runs from the '#' to one past the ';', so end - start is the record's full length and
  // the last record ends at text.size().
  EXPECT_EQ(text.substr(s.records[0].start, s.records[0].end - s.records[0].start), "#1=IFCWALL('a;b=c',$);");
  EXPECT_EQ(s.records[1].keyword, "IFCSLAB");
  EXPECT_EQ(s.records[1].end, text.size());
  EXPECT_TRUE(s.malformed.empty());
}

TEST(EntityScanner, AcceptedRecordTable) {
  struct Case {
    const char* text;
    std::uint32_t id;
    const char* keyword;
  };
  // Each text holds exactly one good record. A record that opens with a parenthesis instead of a
  // keyword is still yielded, with an empty keyword, and id 0 is an ordinary id. Comments may
  // stand before the '=', before the keyword, after a string and before the ';'.
  const Case cases[] = {
      {"#1=X('it''s');", 1, "X"},
      {"#1=X('a\\S\\'b');", 1, "X"},                 // escaped quote keeps the string open
      {"#1=X('a'\n'b');", 1, "X"},                   // quote, line break, quote
      {"#3 /*a*/ = /*b*/ IFCWALL(1) /*c*/ ;", 3, "IFCWALL"},
      {"#007=IFCWALL();", 7, "IFCWALL"},
      {"#0=IFCWALL();", 0, "IFCWALL"},
      {"#4294967295=IFCWALL();", 4294967295u, "IFCWALL"},
      {"#5=(IFCNAMEDUNIT(*,.LENGTHUNIT.)IFCSIUNIT(.MILLI.,.METRE.));", 5, ""},
      {"#6=!MYTYPE(1);", 6, "!MYTYPE"},
      {"#8=X(1)/*c*/;", 8, "X"},
      {"#9=X('a' /*c*/ ,2);", 9, "X"},
  };
  for (const auto& c : cases) {
    const auto s = scan(c.text);
    ASSERT_EQ(s.records.size(), 1u) << c.text;
    EXPECT_EQ(s.records[0].id, c.id) << c.text;
    EXPECT_EQ(s.records[0].keyword, c.keyword) << c.text;
    EXPECT_TRUE(s.malformed.empty()) << c.text;
  }
}

// Ids of every length up to and past the 32-bit limit, with leading zeros, and keywords long and
// short enough to end inside and after a 16-byte block, each before the various terminators.
TEST(EntityScanner, IdDigitRunsAndKeywordEnds) {
  struct Case {
    std::string text;
    bool yielded;
    std::uint32_t id;
    std::string keyword;
  };
  // The value of an id decides, not its digit count: twenty digits with leading zeros still give
  // 4294967295, while 4294967296 is refused. A keyword ends at a blank (including vertical tab and
  // form feed), a comment or a parenthesis, but a lone '/' or the control byte 0x0e stays part of
  // it. The byte 0xc3 followed by 'L' is broken UTF-8, which turns the whole keyword into UNKNOWN.
  const Case cases[] = {
      {"#7=X();", true, 7, "X"},
      {"#12345678=X();", true, 12345678u, "X"},
      {"#123456789=X();", true, 123456789u, "X"},
      {"#1234567890=X();", true, 1234567890u, "X"},
      {"#4294967295=X();", true, 4294967295u, "X"},
      {"#00000000004294967295=X();", true, 4294967295u, "X"},
      {"#0000000000000000001=X();", true, 1, "X"},
      {"#4294967296=X();", false, 0, ""},
      {"#99999999999999999999999=X();", false, 0, ""},
      {"#9876543 =X();", true, 9876543u, "X"},
      {"#87654321/**/=X();", true, 87654321u, "X"},
      {"#1=IFCCARTESIANPOINTLISTWITHALONGNAME((1.));", true, 1, "IFCCARTESIANPOINTLISTWITHALONGNAME"},
      {"#1=IFCCARTESIANPOINTLIST3D\t((1.));", true, 1, "IFCCARTESIANPOINTLIST3D"},
      {"#1=IFCCARTESIANPOINTLIST\v((1.));", true, 1, "IFCCARTESIANPOINTLIST"},
      {"#1=IFCCARTESIANPOINTLIST3D\n((1.));", true, 1, "IFCCARTESIANPOINTLIST3D"},
      {"#1=IFCCARTESIANPOINTLIST3D\t ((1.));", true, 1, "IFCCARTESIANPOINTLIST3D"},
      {"#1=IFCCARTESIANPOINTLIST3D/*c*/((1.));", true, 1, "IFCCARTESIANPOINTLIST3D"},
      {"#1=IFCCARTESIAN/POINTLIST3D((1.));", true, 1, "IFCCARTESIAN/POINTLIST3D"},
      {"#1=IFCCARTESIANPOINT\xc3\xa9LIST((1.));", true, 1, "IFCCARTESIANPOINT\xc3\xa9LIST"},
      {"#1=IFCCARTESIANPOINT\xc3LIST((1.));", true, 1, "UNKNOWN"},
      {"#1=IFCCARTESIANPOINTLIST3D\x0c((1.));", true, 1, "IFCCARTESIANPOINTLIST3D"},
      {"#1=IFCCARTESIANPOINTLIST3D\x0e((1.));", true, 1, "IFCCARTESIANPOINTLIST3D\x0e"},
  };
  for (const auto& c : cases) {
    const auto s = scan(c.text);
    ASSERT_EQ(s.records.size(), c.yielded ? 1u : 0u) << c.text;
    EXPECT_TRUE(s.malformed.empty()) << c.text;
    if (!c.yielded) {
      // A refused id is reported as oversized, not malformed, at the offset of its '#'. There is
      // no record to look at afterwards, hence the continue.
      EXPECT_EQ(s.oversized, std::vector<std::uint64_t>{0}) << c.text;
      continue;
    }
    EXPECT_EQ(s.records[0].id, c.id) << c.text;
    EXPECT_EQ(s.records[0].keyword, c.keyword) << c.text;
  }
}

// Bad bytes in a keyword cost only the name: the record is still yielded. A valid two-byte
// character is kept as it stands.
TEST(EntityScanner, InvalidUtf8KeywordIsUnknown) {
  const auto s = scan("#1=IFC\xff\xfeWALL(1);");
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].keyword, "UNKNOWN");
  const auto ok = scan("#1=IFC\xc3\xa9(1);");
  EXPECT_EQ(ok.records[0].keyword, "IFC\xc3\xa9");
}

// These fail before a '#', digits, '=' and keyword have all been read, so they are passed over
// silently. Once a keyword has been read, as in "#5=IFCWALL;" of the damaged records below, the
// failure is listed as malformed.
TEST(EntityScanner, NotARecordWithoutDiagnostics) {
  for (const char* text : {"# 1=IFCWALL();", "#=X();", "#1 X();", "#1=1();", "#1=;", "text without hash"}) {
    const auto s = scan(text);
    EXPECT_TRUE(s.records.empty()) << text;
    EXPECT_TRUE(s.malformed.empty()) << text;
  }
}

TEST(EntityScanner, OversizedIdsAreSkippedAndCounted) {
  const auto s = scan("#4294967296=IFCWALL();#2=X();");
  EXPECT_EQ(ids(s), std::vector<std::uint32_t>{2});
  EXPECT_EQ(s.oversized, std::vector<std::uint64_t>{0});
}

TEST(EntityScanner, RecoversFromDamagedRecords) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> malformed;
  };
  // The last list holds byte offsets. "#1=X();" is 7 bytes, so a comment right after it starts at
  // 7, and with a line break between them the next record starts at 8. For the unclosed comment
  // the offset is that of the comment itself, as no record has begun there.
  const Case cases[] = {
      // A record missing only its semicolon: skipped up to its closing parenthesis.
      {"#1=X(1)\n#2=Y(2);", {2}, {0}},
      // No parentheses: resume just after its '#'.
      {"#5=IFCWALL;\n#6=Y(2);", {6}, {0}},
      // A stray quote: resume at the next line that starts a record.
      {"#7=IFCLABEL('it's');\n#8=Y(2);", {8}, {0}},
      // Last significant byte before ';' is not ')'.
      {"#3=IFCWALL(1)/;#4=Y();", {4}, {0}},
      // A string running to the end ends the scan after earlier records.
      {"#1=X();\n#2=Y('abc", {1}, {8}},
      // An unterminated comment between records ends the scan.
      {"#1=X();/* never closed", {1}, {7}},
  };
  for (const auto& c : cases) {
    const auto s = scan(c.text);
    EXPECT_EQ(ids(s), c.ids) << c.text;
    EXPECT_EQ(s.malformed, c.malformed) << c.text;
  }
}

// Damaged records whose strings and parentheses make every later record walk to the end of the
// file again: each unit is one malformed record, and the good record after them is still found. At
// these sizes a scan that walks again from every record takes hours.
TEST(EntityScanner, DamagedRecordsThatShareOneWalk) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t k = 0; k < n; ++k) out += unit;
    return out;
  };
  // No time is checked: a scan that walks to the end from every record would pass about 300000 *
  // 150000 = 4.5e10 units, and shows up as a test that does not finish.
  constexpr std::size_t n = 300000;
  const std::string good = "\n#7=GOOD(1);\n";
  struct Case {
    std::string text;
    std::size_t malformed;
  };
  const Case cases[] = {
      // An escaped quote outside a string opens one, and the escaped quotes after it never close it.
      {repeat("#1=X(;\\S\\'", n) + "'", n},
      // Records inside strings whose escaped quote reopens the string that the outer walk is in.
      {"#0=X(;" + repeat("'#1=X(;\\S\\'',", n) + good, n + 1},
      // The same, with the first record deep in parentheses.
      {"#0=X(" + repeat("(", n) + ";" + repeat("'#1=X(;\\S\\'',", n) + good, n + 1},
      // Comments that each record opens and only the last closes; doubled quotes.
      {repeat("#1=X(;/*", n) + "*/" + good, 1},
      {repeat("#1=X(;''", n) + good, n},
  };
  for (const auto& c : cases) {
    const auto s = scan(c.text);
    EXPECT_EQ(s.malformed.size(), c.malformed) << c.text.substr(0, 40);
    // A text without the good record at its end must yield no ids at all.
    const bool has_good = c.text.ends_with(good);
    EXPECT_EQ(ids(s), has_good ? std::vector<std::uint32_t>{7} : std::vector<std::uint32_t>{}) << c.text.substr(0, 40);
  }
}

// The "#9=X();" in the header is quoted text ahead of the data section and must not come out as a
// record. ENDSEC does not stop the scan, so "#2" after it does.
TEST(EntityScanner, StartsAtDataSectionAndScansPastEndsec) {
  const std::string text =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('#9=X();'),'2;1');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\n"
      "DATA;\n#1=IFCWALL();\nENDSEC;\n#2=AFTER();\nEND-ISO-10303-21;\n";
  const auto s = scan(text);
  EXPECT_EQ(ids(s), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ScanReports, LinesGoThroughTheSink) {
  std::vector<std::string> lines;
  report_sink::set_receiver([&](std::string_view line) { lines.emplace_back(line); });
  // The count may already include reports from earlier tests, so only the difference is compared.
  const auto before = report_sink::report_count();
  // Nothing skipped and nothing dropped gives no line; both expected lines come from the next
  // call.
  report_scan_diagnostics(0, false);
  report_scan_diagnostics(1, true);
  // The receiver holds a reference to the local vector, so it must be gone before the vector is.
  report_sink::set_receiver({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[korvo] scan: skipped 1 record(s) with an express id above 4294967295 (#3395)");
  // 8 is the length of the "[korvo] " tag and 189 that of the message after it; a change of
  // wording must change this number too.
  EXPECT_EQ(lines[1].size(), 8u + 189u);
  EXPECT_EQ(lines[1],
            "[korvo] scan: dropped a record with no terminating ';' (an unterminated or unescaped quoted string, "
            "comment, or truncated file); the entities returned may be an incomplete view of this file (#3695)");
  EXPECT_EQ(report_sink::report_count(), before + 2);
}

TEST(ScanReports, RawLinesKeepTheirOwnTag) {
  std::vector<std::string> lines;
  report_sink::set_receiver([&](std::string_view line) { lines.emplace_back(line); });
  const auto before = report_sink::report_count();
  // A raw line reaches the receiver without the "[korvo] " tag, yet counts as a report like the
  // others.
  report_sink::emit_raw("[material-layers] product #5: 3 layers");
  report_sink::set_receiver({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[material-layers] product #5: 3 layers");
  EXPECT_EQ(report_sink::report_count(), before + 1);
}

TEST(Lexical, SkipCommentAndCloseRecord) {
  using lexical::skip_step_comment;
  EXPECT_EQ(skip_step_comment("/**/x", 0), 4u);
  EXPECT_EQ(skip_step_comment("/* a */", 0), 7u);
  EXPECT_FALSE(skip_step_comment("/*/", 0));
  EXPECT_FALSE(skip_step_comment("/* a", 0));
  EXPECT_FALSE(skip_step_comment("x/**/", 0));

  struct Case {
    const char* text;
    RecordClose kind;
    std::size_t offset;
  };
  // The offset is one past the closing parenthesis: in the first text the ')' at 10 is inside a
  // string, the one at 12 closes the record, giving 13. An '=' outside a string, or a string
  // followed by other text, gives NotClosed; a string or comment that runs to the end gives
  // Unterminated.
  const Case cases[] = {
      {"X(1,(2),'a)')rest", RecordClose::Closed, 13},
      {"", RecordClose::NotClosed, 0},
      {"X(1", RecordClose::NotClosed, 0},
      {")", RecordClose::NotClosed, 0},
      {"X(1=2)", RecordClose::NotClosed, 0},
      {"X('abc", RecordClose::Unterminated, 0},
      {"X(/* abc", RecordClose::Unterminated, 0},
      {"X('a'b)", RecordClose::NotClosed, 0},
  };
  for (const auto& c : cases) {
    const auto r = lexical::close_step_record(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    // The offset means something only for Closed; the zeros in the other rows are not compared.
    if (c.kind == RecordClose::Closed) {
      EXPECT_EQ(r.offset, c.offset) << c.text;
    }
  }
}

TEST(RecordStrings, StringParameterEndAndResync) {
  using record_strings::string_parameter_end;
  // The second argument is the offset of the closing quote itself. The string counts as ended
  // when, past blanks, a ')' or ',' follows, or another quote after a line break.
  EXPECT_EQ(string_parameter_end("'a')", 2), StringEnd::Ends);
  EXPECT_EQ(string_parameter_end("'a' ,", 2), StringEnd::Ends);
  EXPECT_EQ(string_parameter_end("'a'\r\n'b'", 2), StringEnd::Ends);
  EXPECT_EQ(string_parameter_end("'a'", 2), StringEnd::DoesNotEnd);
  EXPECT_EQ(string_parameter_end("'a'b", 2), StringEnd::DoesNotEnd);
  EXPECT_EQ(string_parameter_end("'a' /* x", 2), StringEnd::Unterminated);

  using record_strings::resync_at_record_start;
  // A record may start after a line break and blanks (offset 5) or straight after a ';' (offset
  // 12). With none left the result is the length of the text, also when the search begins beyond
  // it.
  const std::string_view t = "x y\n #12 =A;#3=B;";
  EXPECT_EQ(resync_at_record_start(t, 0), 5u);
  EXPECT_EQ(resync_at_record_start(t, 6), 12u);
  EXPECT_EQ(resync_at_record_start("no record here;", 0), 15u);
  EXPECT_EQ(resync_at_record_start("abc", 10), 3u);
}

TEST(FindKeyword, CaseInsensitiveLeftmost) {
  EXPECT_EQ(find_keyword("xx ifcsite( IFCSITE(", "IFCSITE("), 3u);
  EXPECT_EQ(find_keyword("IFCPROJECT", "IFCPROJECT"), 0u);
  EXPECT_FALSE(find_keyword("IFCPROJEC", "IFCPROJECT"));
  EXPECT_EQ(find_keyword("aaaJzz", "jz"), 3u);
  EXPECT_EQ(find_keyword("a_b_c", "_c"), 3u);
  EXPECT_EQ(find_keyword("'IFCWALLSTANDARDCASE' IFCWALLSTANDARDCASEX", "ifcwallstandardcasex"), 22u);
}

TEST(DataSectionStart, FindsTheOpening) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  const std::string long_header = "HEADER;" + std::string(262144, ' ') + "DATA;#1=X();";
  // The expected value is the offset just past the opening's ';', such as 7 + 7 + 5 = 19 in the
  // first row, and 0 when there is no complete opening. In the last row DATA stands at 262151,
  // behind 262144 blanks, and the search gives up before it.
  const Case cases[] = {
      {"HEADER;ENDSEC;DATA;#1=X();", 19},
      {"DATA('main',('IFC4'));#1=X();", 22},
      {"data;", 5},
      {"DATA /* c */ ;", 14},
      {"FILE_DESCRIPTION(('DATA;'));DATA;", 33},
      {"/* DATA; */ x", 0},
      {"IFCDATA; DATA_1; DATA;", 22},
      {"DATA x;", 0},
      {"DATA('x';", 0},
      {"DATA('x') x;", 0},
      {"#1=X();", 0},
      {long_header, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(data_section_start(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(FindKeywordThen, ModesAndBoundaries) {
  // The pair is the offset of the keyword and that of the character required after it, here the
  // '(' at 15 past a blank.
  EXPECT_EQ(find_keyword_then("A; FILE_SCHEMA (('X'));", "FILE_SCHEMA", FollowedBy::Paren),
            (std::pair<std::size_t, std::size_t>{3, 15}));
  EXPECT_FALSE(find_keyword_then("ENDSEC(", "ENDSEC", FollowedBy::Semicolon));
  EXPECT_TRUE(find_keyword_then("endsec ;", "ENDSEC", FollowedBy::Semicolon));
  EXPECT_FALSE(find_keyword_then("DATA", "DATA", FollowedBy::Either));
  EXPECT_FALSE(find_keyword_then("'DATA;", "DATA", FollowedBy::Either));  // unterminated string ends the search
  // Unlike close_step_record, this gives the offset of the closing parenthesis itself, not one
  // past it.
  EXPECT_EQ(close_paren("(a,(b),')')", 0), 10u);
  EXPECT_FALSE(close_paren("(a", 0));
}

}  // namespace
}  // namespace korvo::core
