// The plain STEP writer: id filter closure, mutations, copy-on-write clones, generated property sets,
// statistics and closed output.
#include <gtest/gtest.h>

#include <string>

#include "korvo/core/guid.hpp"
#include "korvo/exports/step.hpp"

namespace korvo::exports {
namespace {

// The data goes in exactly as given, with no line feed added before ENDSEC, so a caller can test a
// DATA section whose last record touches the end marker.
std::string file_of(std::string_view data, std::string_view schema = "IFC4") {
  std::string f = "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('a.ifc','',(''),(''),'','','');\n";
  f += "FILE_SCHEMA(('" + std::string(schema) + "'));\nENDSEC;\nDATA;\n";
  f += data;
  f += "ENDSEC;\nEND-ISO-10303-21;\n";
  return f;
}

// The DATA section of an output, one record a line.
std::string data_of(const std::string& out) {
  // The header closes with its own ENDSEC, so the end is searched from the back; the 6 skips the
  // length of "DATA;\n". Both markers must be present in the output.
  const auto a = out.find("DATA;\n");
  const auto b = out.rfind("ENDSEC;");
  return out.substr(a + 6, b - a - 6);
}

// A failed export is reported with EXPECT because ASSERT needs a function returning void. The
// caller then goes on with a default StepExport, so its own checks may fail as well.
StepExport run(std::string_view data, const step_api::StepOptions& options = {}) {
  auto r = step::export_step_with_diagnostics(file_of(data), options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : StepExport{};
}

// Wall #5 reaches #1 directly and #2 through #4 and #3, while #6 and #7 are reached by nothing it
// references. The highest id is 7, so generated records start at #8. Each record ends in a single
// line feed, which lets tests compare this text directly with the output.
constexpr std::string_view kWall =
    "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#3=IFCAXIS2PLACEMENT3D(#2,$,$);\n"
    "#4=IFCLOCALPLACEMENT($,#3);\n"
    "#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'W',$,$,#4,$,$,$);\n"
    "#6=IFCBUILDINGSTOREY('1abcdefghijklmnopqrstu',#1,'L',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#7=IFCRELCONTAINEDINSPATIALSTRUCTURE('2abcdefghijklmnopqrstu',#1,$,$,(#5),#6);\n";

TEST(PlainExport, WholeFileIsCopiedByteForByte) {
  // Bytes that are not UTF-8 inside a string survive untouched.
  const std::string data = std::string(kWall) + "#8=IFCLABEL('caf\xE9 /* x */');\n";
  // The comment marks in #8 stand inside a quoted string, so they are text and must not be dropped
  // as a comment would be.
  const auto out = run(data);
  EXPECT_EQ(data_of(out.bytes), data);
  EXPECT_EQ(out.stats.source_records, 8u);
  EXPECT_EQ(out.stats.written_records, 8u);
  EXPECT_EQ(out.stats.dangling_references, 0u);
  // The closing text is 26 bytes long: 8 for the ENDSEC line and 18 for the end line. Finding it
  // at size minus 26 shows that nothing follows it.
  EXPECT_EQ(out.bytes.rfind("ENDSEC;\nEND-ISO-10303-21;\n"), out.bytes.size() - 26);
}

// The spliced form of a file (records copied as they stand left in the source) writes the same
// bytes as the file in one string, whatever stands between the source's records.
TEST(PlainExport, SplicedFileIsTheSameFile) {
  struct Case {
    const char* name;
    std::string data;
    std::string schema;
    step_api::StepOptions options;
  };
  step_api::StepOptions edit_middle;
  // Attribute positions count from zero: in #5, 0 is the GUID, 1 the owner history and 2 the name
  // 'W'. Editing #5 puts a rewritten record between copied ones.
  edit_middle.attribute_mutations = {{"'Renamed'", 2, 5}};
  step_api::StepOptions filtered;
  filtered.ids = std::vector<std::uint32_t>{5};
  step_api::StepOptions generated;
  generated.property_mutations = {{"Pset_X", "P", "IFCLABEL('v')", 5}};
  // The cases vary what lies between copied records or which records can be copied. With a
  // repeated id, for instance, the first #1 is dropped, so the output is not one unbroken stretch
  // of the source.
  const std::vector<Case> cases = {
      {"line feeds", std::string(kWall), "IFC4", {}},
      {"carriage returns", "#1=IFCA('x');\r\n#2=IFCB(#1);\r\n#3=IFCC(#2);\r\n", "IFC4", {}},
      {"comments and blanks", "#1=IFCA('x'); /* c */\n\n#2=IFCB(#1);\n  #3=IFCC(#2);\n", "IFC4", {}},
      {"no feed before ENDSEC", "#1=IFCA('x');\n#2=IFCB(#1);", "IFC4", {}},
      {"repeated id", "#1=IFCA('old');\n#2=IFCB(#1);\n#1=IFCA('new');\n#3=IFCC(#2);\n", "IFC4", {}},
      {"edit in the middle", std::string(kWall), "IFC4", edit_middle},
      {"id filter", std::string(kWall), "IFC4", filtered},
      {"generated sets", std::string(kWall), "IFC4", generated},
      {"IFC2X3 body", std::string(kWall), "IFC2X3", {}},
  };
  for (const Case& c : cases) {
    // The source stays in a named string because the spliced result needs the same text again in
    // flatten and for_each_piece.
    const std::string source = file_of(c.data, c.schema);
    const auto whole = step::export_step_with_diagnostics(source, c.options);
    const auto spliced = step::export_step_spliced(source, c.options);
    // This has to be fatal, since both results are dereferenced right after it.
    ASSERT_TRUE(whole && spliced) << c.name;
    EXPECT_EQ(spliced->file.flatten(source), whole->bytes) << c.name;
    EXPECT_EQ(spliced->file.size(), whole->bytes.size()) << c.name;
    EXPECT_EQ(spliced->stats.written_records, whole->stats.written_records) << c.name;
    EXPECT_EQ(spliced->stats.dangling_references, whole->stats.dangling_references) << c.name;
    std::string pieces;
    spliced->file.for_each_piece(source, [&](std::string_view p) {
      pieces.append(p);
      return true;
    });
    EXPECT_EQ(pieces, whole->bytes) << c.name;
  }
  // Records copied one after another are one run, whatever separates them in the source, and never
  // text of the writer's own; those that follow each other with one line feed go out as one piece.
  std::string crlf;
  // The copy is 7 bytes longer than kWall, one carriage return for each record, while the records
  // themselves stay the same.
  for (const char c : kWall) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* name;
    std::string data;
    std::size_t record_pieces;
  } stretches[] = {{"line feeds", std::string(kWall), 1}, {"carriage returns", crlf, 7}};
  for (const auto& c : stretches) {
    const std::string source = file_of(c.data);
    const auto spliced = step::export_step_spliced(source, {});
    ASSERT_TRUE(spliced) << c.name;
    ASSERT_EQ(spliced->file.runs.size(), 1u) << c.name;
    // The run's size counts output bytes, not source bytes: the carriage return source is longer,
    // yet its run is still as long as kWall because records are written with single line feeds.
    EXPECT_EQ(spliced->file.runs[0].size, kWall.size()) << c.name;
    EXPECT_EQ(spliced->file.text.find("IFCWALL"), std::string::npos) << c.name;
    std::size_t record_pieces = 0;
    spliced->file.for_each_piece(source, [&](std::string_view p) {
      // Only pieces that start with a record are counted, so header and closing text do not
      // matter. A piece holding all seven records counts once; with carriage returns each record
      // comes as its own piece, giving 7.
      record_pieces += p.starts_with("#") ? 1 : 0;
      return true;
    });
    EXPECT_EQ(record_pieces, c.record_pieces) << c.name;
  }
}

// References are followed only from a record to what it names: #5 brings in #1 and #4, then #3,
// then #2. #7 names #5 but is left out, and so is #6. The output keeps file order, not the order
// of discovery.
TEST(PlainExport, IdFilterTakesTheReferenceClosureOnly) {
  step_api::StepOptions options;
  options.ids = std::vector<std::uint32_t>{5};
  const auto out = run(kWall, options);
  EXPECT_EQ(data_of(out.bytes),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
            "#3=IFCAXIS2PLACEMENT3D(#2,$,$);\n#4=IFCLOCALPLACEMENT($,#3);\n"
            "#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'W',$,$,#4,$,$,$);\n");
  // A list that is set but empty selects nothing, unlike ids left unset, which writes the whole
  // file.
  options.ids = std::vector<std::uint32_t>{};
  const auto none = run(kWall, options);
  EXPECT_EQ(none.stats.written_records, 0u);
  EXPECT_EQ(data_of(none.bytes), "");
}

// The surviving record keeps its own place in the file, so #2 comes out before the #1 it refers
// to. source_records counts distinct ids, here 2 of the 3 records read.
TEST(PlainExport, DuplicateIdsKeepTheLastRecord) {
  const auto out = run("#1=IFCA('old');\n#2=IFCB(#1);\n#1=IFCA('new');\n");
  EXPECT_EQ(data_of(out.bytes), "#2=IFCB(#1);\n#1=IFCA('new');\n");
  EXPECT_EQ(out.stats.duplicate_ids, 1u);
  EXPECT_EQ(out.stats.source_records, 2u);
}

TEST(PlainExport, AttributeMutations) {
  step_api::StepOptions options;
  options.attribute_mutations = {
      {"'First'", 2, 5},
      {"'Second'", 2, 5},        // later wins
      {"1 /* x */", 3, 5},       // refused: a comment
      {"IFCLABEL(", 3, 5},       // refused: not one value
      {"$", 20, 6},              // beyond the attributes: counted once for the record
      {"$", 21, 6},
  };
  const auto out = run(kWall, options);
  EXPECT_NE(out.bytes.find("#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'Second',$,$,#4,$,$,$);"), std::string::npos);
  // The three failures are the comment, the unfinished value and one for #6, whose two entries
  // both lie past its ten attributes. Being overridden by a later entry, as 'First' is, does not
  // count.
  EXPECT_EQ(out.stats.mutation_failures, 3u);
}

constexpr std::string_view kPset =
    "#50=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
    "#51=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('b'),$);\n"
    "#60=IFCPROPERTYSET('3abcdefghijklmnopqrstu',$,'P',$,(#50,#51));\n"
    "#61=IFCPROPERTYSET('4abcdefghijklmnopqrstu',$,'Q',$,(#50));\n";

TEST(PlainExport, CopyOnWriteClonesTheSharedRecordForOneHolder) {
  step_api::StepOptions options;
  // The fields are the new value, its position in the shared record, the position of the reference
  // in the holder, the shared id and the holder id. Position 2 of #50 is its value and position 4
  // of #60 its property list. The clone takes #62, one past the highest id, and #61 goes on using
  // the unchanged #50.
  options.copy_on_write = {{"IFCLABEL('x')", 2, 4, 50, 60}};
  const auto out = run(kPset, options);
  EXPECT_EQ(data_of(out.bytes),
            "#50=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
            "#51=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('b'),$);\n"
            "#60=IFCPROPERTYSET('3abcdefghijklmnopqrstu',$,'P',$,(#62,#51));\n"
            "#61=IFCPROPERTYSET('4abcdefghijklmnopqrstu',$,'Q',$,(#50));\n"
            "#62=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('x'),$);\n");
  EXPECT_EQ(out.stats.cow_skipped, 0u);
  EXPECT_EQ(out.stats.dangling_references, 0u);

  options.copy_on_write = {{"IFCLABEL('x')", 2, 4, 50, 60}, {"IFCLABEL('y')", 2, 4, 51, 60}};
  // Two clones for one holder must both land in the same list: #50 becomes #62 and #51 becomes
  // #63, so the second edit may not start again from the original #60.
  const auto two = run(kPset, options);
  EXPECT_NE(two.bytes.find("#60=IFCPROPERTYSET('3abcdefghijklmnopqrstu',$,'P',$,(#62,#63));"), std::string::npos);
  EXPECT_NE(two.bytes.find("#63=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('y'),$);"), std::string::npos);

  // A holder that does not reference the shared record, a bad value, a missing record.
  options.copy_on_write = {{"IFCLABEL('x')", 2, 4, 51, 61}, {"(", 2, 4, 50, 60}, {"$", 2, 4, 99, 60}};
  EXPECT_EQ(run(kPset, options).stats.cow_skipped, 3u);
}

TEST(PlainExport, NoIdsLeftMeansNoClonesAndNoPropertySets) {
  step_api::StepOptions options;
  options.copy_on_write = {{"IFCLABEL('x')", 2, 4, 50, 60}};
  options.property_mutations = {{"P", "A", "IFCLABEL('a')", 60}};
  // 4294967295 is the largest 32-bit id, so there is no next id for a clone or a generated record.
  // Both requests are counted as skipped, and just the five source records are written.
  const std::string data = std::string(kPset) + "#4294967295=IFCA();\n";
  const auto out = run(data, options);
  EXPECT_EQ(out.stats.cow_skipped, 1u);
  EXPECT_EQ(out.stats.skipped_properties, 1u);
  EXPECT_EQ(out.stats.written_records, 5u);
}

TEST(PlainExport, PropertyMutationsMakeSetsWithConsecutiveIds) {
  step_api::StepOptions options;
  options.property_mutations = {
      {"Pset_A", "X", "IFCLABEL('1')", 5},
      {"Pset_A", "Y", "IFCREAL(2.)", 5},
      {"Pset_A", "Z", "IFCLABEL(", 5},  // refused
      {"Pset_A", "Q", "$", 99},          // not kept (the id has no record: kept ids are file ids)
  };
  // Entries for the same set name and the same element share one set. Ids run on from 7:
  // properties #8 and #9, then the set #10, then the relation #11 tying it to #5. The refused Z
  // uses up no id, and each generated GUID is derived from the record's own id.
  const auto out = run(kWall, options);
  const std::string expected = "#8=IFCPROPERTYSINGLEVALUE('X',$,IFCLABEL('1'),$);\n"
                               "#9=IFCPROPERTYSINGLEVALUE('Y',$,IFCREAL(2.),$);\n"
                               "#10=IFCPROPERTYSET('" + core::guid::placeholder(10) + "',$,'Pset_A',$,(#8,#9));\n"
                               "#11=IFCRELDEFINESBYPROPERTIES('" + core::guid::placeholder(11) + "',$,$,$,(#5),#10);\n";
  EXPECT_EQ(data_of(out.bytes), std::string(kWall) + expected);
  EXPECT_EQ(out.stats.skipped_properties, 2u);
  EXPECT_EQ(out.stats.written_records, 7u + 4u);
}

TEST(PlainExport, ReferencesTheSourceLacksAreCountedApart) {
  // #9 is missing from the input itself, so it counts as a source fault and not as a reference
  // broken by the export.
  const auto out = run("#1=IFCA(#2,#9);\n#2=IFCB();\n");
  EXPECT_EQ(out.stats.source_dangling_references, 1u);
  EXPECT_EQ(out.stats.dangling_references, 0u);
  // A mutation that names a record the id filter leaves out makes the output open.
  step_api::StepOptions options;
  options.ids = std::vector<std::uint32_t>{2};
  // The filter keeps #2 and, through it, #3. The edit then makes #3 point at #1, which the closure
  // does not pick up because it follows the source's references.
  options.attribute_mutations = {{"#1", 0, 3}};
  const auto open = run("#1=IFCA();\n#2=IFCB(#3);\n#3=IFCC($);\n", options);
  EXPECT_EQ(open.stats.dangling_references, 1u);
  ASSERT_TRUE(open.stats.first_dangling);
  // The report names the record holding the reference, its type and the id that was not written:
  // #3, IFCC, #1.
  EXPECT_EQ(*open.stats.first_dangling, (DanglingReference{3, "IFCC", 1}));
}

TEST(PlainExport, HeaderAndSchemas) {
  step_api::StepOptions options;
  options.file_name = "out.ifc";
  options.target_schema = "IFC4X1";  // the same family: nothing to convert
  const std::string src = file_of(kWall, "IFC4X3_ADD2");
  auto same = step::export_step_with_stats(file_of(kWall, "IFC4"), options);
  ASSERT_TRUE(same);
  // The header keeps the source's IFC4, not the requested IFC4X1, because no conversion took
  // place.
  EXPECT_NE(same->first.find("FILE_SCHEMA(('IFC4'));"), std::string::npos);
  EXPECT_NE(same->first.find("FILE_NAME('out.ifc',"), std::string::npos);
  // With no target set, the schema name passes through as it stands, including its _ADD2 suffix.
  options.target_schema.reset();
  auto kept = step::export_step_with_stats(src, options);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->first.find("FILE_SCHEMA(('IFC4X3_ADD2'));"), std::string::npos);
  options.target_schema = "IFC2X3";
  auto converted = step::export_step_with_stats(file_of(kWall, "IFC4"), options);
  ASSERT_TRUE(converted);
  EXPECT_NE(converted->first.find("FILE_SCHEMA(('IFC2X3'));"), std::string::npos);
  // IFC2X3 walls have eight attributes where IFC4 has nine, so conversion drops the last one and
  // the record ends in two $ after #4 instead of three.
  EXPECT_NE(converted->first.find("#5=IFCWALL('0abcdefghijklmnopqrstu',#1,'W',$,$,#4,$,$);"), std::string::npos);
}

}  // namespace
}  // namespace korvo::exports
