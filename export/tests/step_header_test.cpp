// Reading a source header, writing an export header, and the record index.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <tbb/global_control.h>

#include "korvo/exports/step.hpp"

namespace korvo::exports {
namespace {

// Checks the text written as a STEP export header, the values parsed from a source header, and the
// index that finds records by id. The header tests parse literal text into an optional source,
// pass it with the options through this helper and compare the resulting string; a null source
// stands for an export with nothing to inherit. The index tests build from an in-memory file and
// hand the same text back to look up a record's line. Each test makes its own data, so none
// depends on another having run.
std::string header_of(const step_api::StepOptions& options, const SourceHeader* source, std::string_view schema,
                      std::uint64_t modifications = 0) {
  std::string out;
  step_header::write_header_inner(out, options, source, schema, modifications);
  return out;
}

// Compares the whole output, so line breaks, record order and the empty lists written as ('') are
// all pinned. A change to any default shows up here first.
TEST(StepHeader, DefaultsWithoutSource) {
  EXPECT_EQ(header_of({}, nullptr, "IFC4"),
            "ISO-10303-21;\nHEADER;\n"
            "FILE_DESCRIPTION(('Exported from korvo'),'2;1');\n"
            "FILE_NAME('export.ifc','',(''),(''),'korvo','korvo','');\n"
            "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n");
}

// The source has only FILE_DESCRIPTION, so fields of the absent FILE_NAME must stay unset rather
// than become empty strings. The modification note is added as a further list entry after the
// source's own description, with the singular for 1 and the plural for 3.
TEST(StepHeader, KeepsTheSourceDescriptionAndCountsModifications) {
  const auto source = source_header::parse_source_header(
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\nENDSEC;\nDATA;\n");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->description, std::vector<std::string>{"ViewDefinition [CoordinationView]"});
  EXPECT_FALSE(source->name);
  EXPECT_FALSE(source->author);
  EXPECT_FALSE(source->originating_system);
  const std::string one = header_of({}, &*source, "IFC2X3", 1);
  EXPECT_NE(one.find("FILE_DESCRIPTION(('ViewDefinition [CoordinationView]','Re-exported by korvo, 1 modification'),"
                     "'2;1');"),
            std::string::npos)
      << one;
  const std::string three = header_of({}, &*source, "IFC2X3", 3);
  EXPECT_NE(three.find("'Re-exported by korvo, 3 modifications'"), std::string::npos);
}

// An option wins over the source value, and the source fills what the options leave unset. The
// preprocessor field is the exception: the source's 'Tool 1' is replaced by 'korvo', or by the
// application option once that is set, while 'App 2' survives as the originating system.
TEST(StepHeader, FileNameValuesChooseOptionsThenSource) {
  const auto source = source_header::parse_source_header(
      "ISO-10303-21;HEADER;FILE_NAME('a.ifc','2020-01-01T00:00:00',('Ann'),('Firm'),'Tool 1','App 2','');"
      "FILE_SCHEMA(('IFC4'));ENDSEC;");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->name, "a.ifc");
  EXPECT_EQ(source->preprocessor_version, "Tool 1");
  step_api::StepOptions options;
  options.file_name = "b.ifc";
  EXPECT_NE(header_of(options, &*source, "IFC4")
                .find("FILE_NAME('b.ifc','2020-01-01T00:00:00',('Ann'),('Firm'),'korvo','App 2','');"),
            std::string::npos);
  // These values need escaping on output: the apostrophe is doubled, and the UTF-8 bytes C3 BC,
  // which are U+00FC, become \X2\00FC\X0\.
  options.author = "O'Neil";
  options.organization = "J\xC3\xBCrg";
  options.application = "Viewer";
  EXPECT_NE(header_of(options, &*source, "IFC4")
                .find("FILE_NAME('b.ifc','2020-01-01T00:00:00',('O''Neil'),('J\\X2\\00FC\\X0\\rg'),'Viewer','App 2','');"),
            std::string::npos);
}

// The end of the header has to be found with string quoting in mind. A plain search for ENDSEC;
// would stop inside the description and lose the schema record after it.
TEST(StepHeader, EndsecInsideAStringDoesNotEndTheHeader) {
  const auto source = source_header::parse_source_header(
      "ISO-10303-21;HEADER;FILE_DESCRIPTION(('x ENDSEC; y'),'2;1');FILE_SCHEMA(('IFC2X3'));ENDSEC;DATA;");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->description, std::vector<std::string>{"x ENDSEC; y"});
  EXPECT_EQ(source->schema_identifiers, std::vector<std::string>{"IFC2X3"});
  // A header section with no records gives no source at all, not a source with empty fields.
  EXPECT_FALSE(source_header::parse_source_header("ISO-10303-21;HEADER;ENDSEC;DATA;"));
}

// A header read in place (valid UTF-8 up to ENDSEC) and one read from a converted copy (bytes that
// are not UTF-8 before it) must give the same values for the same text.
TEST(StepHeader, HeaderBytesThatAreNotUtf8) {
  // An unset author_first means the parsed header must have no author list, which differs from a
  // list holding an empty name.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> description;
    std::optional<std::string> author_first;
  };
  // The stray byte moves through the places that matter: after the header, inside a value, in a
  // comment between records, before a quoted ENDSEC, and in a header that never ends. Within a
  // value each such byte is read as U+FFFD, the bytes EF BF BD, so 'J\xfcrg' keeps its other
  // letters.
  const std::vector<Case> cases = {
      {"valid header, Latin-1 in the data", "ISO-10303-21;HEADER;FILE_DESCRIPTION(('plain'),'2;1');"
       "FILE_NAME('a','',('Ann'),(''),'','','');ENDSEC;DATA;#1=IFCWALL('J\xfcrg');",
       {"plain"}, "Ann"},
      {"Latin-1 in the header", "ISO-10303-21;HEADER;FILE_DESCRIPTION(('J\xfcrg'),'2;1');"
       "FILE_NAME('a','',('Ann'),(''),'','','');ENDSEC;DATA;",
       {"J\xEF\xBF\xBDrg"}, "Ann"},
      {"Latin-1 between the records and ENDSEC", "ISO-10303-21;HEADER;FILE_DESCRIPTION(('plain'),'2;1');"
       "/* \xe9 */FILE_NAME('a','',('Ann'),(''),'','','');ENDSEC;DATA;",
       {"plain"}, "Ann"},
      {"ENDSEC in a string after Latin-1", "ISO-10303-21;HEADER;FILE_NAME('\xe9','',('x ENDSEC; y'),(''),'','','');"
       "FILE_DESCRIPTION(('d'),'2;1');ENDSEC;DATA;",
       {"d"}, "x ENDSEC; y"},
      {"no ENDSEC, Latin-1", "ISO-10303-21;HEADER;FILE_DESCRIPTION(('\xe9'),'2;1');",
       {"\xEF\xBF\xBD"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto source = source_header::parse_source_header(c.file);
    ASSERT_TRUE(source) << c.name;
    EXPECT_EQ(source->description, c.description) << c.name;
    if (c.author_first) {
      // Stops the test before front() is called on a missing or empty list.
      ASSERT_TRUE(source->author && !source->author->empty()) << c.name;
      EXPECT_EQ(source->author->front(), *c.author_first) << c.name;
    } else {
      EXPECT_FALSE(source->author) << c.name;
    }
  }
}

// The source's identifier is kept when the schema is unchanged, and the target is used on
// conversion. Without a source, IFC4X3 is written as IFC4X3_ADD2.
TEST(StepHeader, SchemaIdentifierKeepsTheSourceOnlyWithoutConversion) {
  SourceHeader source;
  source.schema_identifiers = {"IFC4X3_ADD2"};
  EXPECT_EQ(step_header::schema_identifier(&source, false, "IFC4X3"), "IFC4X3_ADD2");
  EXPECT_EQ(step_header::schema_identifier(&source, true, "IFC4"), "IFC4");
  EXPECT_EQ(step_header::schema_identifier(nullptr, false, "IFC4X3"), "IFC4X3_ADD2");
  // An unset list and an empty one are written differently: ('') against ().
  EXPECT_EQ(step_header::quote_list(std::nullopt), "('')");
  EXPECT_EQ(step_header::quote_list(std::vector<std::string>{}), "()");
  EXPECT_EQ(step_header::quote_list(std::vector<std::string>{"a", "b"}), "('a','b')");
}

// The order follows each id's last occurrence: 5, 7, 5, 5, 2 leaves 7, 5, 2. Every repeat adds one
// entry to the duplicates, so three records with id 5 give two. The callback still sees all five
// records, including the superseded ones.
TEST(RecordIndex, KeepsTheLastOccurrenceOfARepeatedId) {
  const std::string file =
      "ISO-10303-21;\nHEADER;ENDSEC;\nDATA;\n#5=IFCA();\n#7=IFCB();\n#5=IFCC();\n#5=IFCD();\n#2=IFCOWNERHISTORY();\n"
      "ENDSEC;\n";
  std::vector<std::string> keywords;
  const auto index = step_index::RecordIndex::build(
      file, [&](std::string_view keyword, std::uint32_t, std::uint64_t) { keywords.emplace_back(keyword); });
  EXPECT_EQ(index.order, (step_index::IdColumn{7, 5, 2}));
  EXPECT_EQ(index.duplicates, (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(index.max_id, 7u);
  EXPECT_EQ(index.line(file, 5), "#5=IFCD();");
  EXPECT_FALSE(index.line(file, 9));
  EXPECT_EQ(keywords.size(), 5u);
}

// Ids numbered closely and ids spread over the whole 32-bit range are looked up by different
// tables; both must answer every id with its last occurrence and nothing else.
TEST(RecordIndex, FindsEveryIdWhetherNumberedCloselyOrFarApart) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;  // in file order
    step_index::IdColumn order;
    std::vector<std::uint32_t> duplicates;
    std::vector<std::uint32_t> absent;
  };
  const Case cases[] = {
      {"close", {3, 1, 2, 3}, {1, 2, 3}, {3}, {0, 4, 100000}},
      {"from zero", {0, 1}, {0, 1}, {}, {2}},
      {"far apart", {9, 4000000000u, 70000}, {9, 4000000000u, 70000}, {}, {0, 10, 3999999999u}},
      {"far apart, repeated",
       {4294967295u, 12, 4294967295u, 300000000, 12},
       {4294967295u, 300000000, 12},
       {4294967295u, 12},
       {13, 4294967294u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = "ISO-10303-21;\nHEADER;ENDSEC;\nDATA;\n";
    // The position k goes into the record's argument so that repeats of an id differ in text. In
    // the first case id 3 is written as #3=IFCA(0); and #3=IFCA(3);, and only the second may be
    // returned.
    for (std::size_t k = 0; k < c.ids.size(); ++k) file += fmt::format("#{}=IFCA({});\n", c.ids[k], k);
    file += "ENDSEC;\n";
    const auto index = step_index::RecordIndex::build(file);
    EXPECT_EQ(index.order, c.order);
    EXPECT_EQ(index.duplicates, c.duplicates);
    // Spans run parallel to the order column, so the sizes must agree before both are read with
    // the same i.
    ASSERT_EQ(index.order_spans.size(), c.order.size());
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      const std::uint32_t id = c.order[i];
      // The last record written with the id.
      std::size_t last = 0;
      for (std::size_t k = 0; k < c.ids.size(); ++k) {
        if (c.ids[k] == id) last = k;
      }
      EXPECT_EQ(index.line(file, id), fmt::format("#{}=IFCA({});", id, last)) << id;
      ASSERT_NE(index.find(id), nullptr);
      EXPECT_EQ(*index.find(id), index.order_spans[i]);
    }
    for (const std::uint32_t id : c.absent) EXPECT_FALSE(index.contains(id)) << id;
  }
}


// A file large enough to be scanned in shards on the pool is scanned by one scanner when the process
// allows one thread; both must give the same index: line ends of either kind, records written on
// several lines, text in strings that looks like records, repeated ids early and late.
TEST(RecordIndex, OneThreadIndexesAFileAsThePoolDoes) {
  std::string file = "ISO-10303-21;\r\nHEADER;ENDSEC;\r\nDATA;\r\n";
  std::uint32_t id = 10;
  while (file.size() < (std::size_t{9} << 20)) {  // past the size below which files are scanned serially
    // The quoted text spans a line break and holds something shaped like record 7. Real ids start
    // at 10, so finding 7 later would mean a string had been scanned as data. The same id is
    // written again below, which also makes it a repeat.
    if (id % 1009 == 0) file += fmt::format("#{}=IFCLABELLED('a;\n#7=IFCFAKE();',\r\n  $);\r\n", id);
    // Id 12 recurs throughout the file, so its last occurrence lies far from its first.
    if (id % 4001 == 0) file += "#12=IFCREPEATED(1);\n";
    if (id % 2) {
      file += fmt::format("#{}=IFCCARTESIANPOINT((1.,2.,3.));\r\n", id);
    } else {
      // Even ids use spaces around the equals sign, mixed case and a bare LF, while odd ids use
      // the compact form with CRLF.
      file += fmt::format("#{} = IfcDirection((0.,1.));\n", id);
    }
    ++id;
  }
  // Repeats an id from the very start in the last record, the widest distance a merge of partial
  // results has to bridge.
  file += "#11=IFCREPEATED(2);\r\nENDSEC;\r\n";
  using Seen = std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>>;
  // The keyword is copied into a string because seen is compared after the build has returned.
  const auto build = [&](Seen& seen) {
    return step_index::RecordIndex::build(file, [&](std::string_view keyword, std::uint32_t i, std::uint64_t start) {
      seen.emplace_back(std::string(keyword), i, start);
    });
  };
  Seen pooled_seen, serial_seen;
  const auto pooled = build(pooled_seen);
  // The limit holds only while the control object lives, so the lambda confines it to this build.
  // The pooled build has already run without it.
  const auto serial = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    return build(serial_seen);
  }();
  EXPECT_EQ(serial.order, pooled.order);
  EXPECT_EQ(serial.order_spans, pooled.order_spans);
  EXPECT_EQ(serial.duplicates, pooled.duplicates);
  // Makes sure the comparison above was not between two empty lists.
  EXPECT_FALSE(serial.duplicates.empty());
  EXPECT_EQ(serial.max_id, pooled.max_id);
  // Vectors compare element by element, so the callbacks must arrive in the same order in both
  // builds, not merely cover the same records.
  EXPECT_EQ(serial_seen, pooled_seen);
  EXPECT_EQ(serial.line(file, 12), pooled.line(file, 12));
  EXPECT_FALSE(serial.contains(7));
}

}  // namespace
}  // namespace korvo::exports
