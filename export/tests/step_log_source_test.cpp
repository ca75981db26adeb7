// The indexed source text of an edit export and the one-line readers.
#include <gtest/gtest.h>

#include <string>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

using Ids = std::vector<std::uint32_t>;

// Wraps records in a minimal file so that a test lists just its DATA lines. ENDSEC is appended
// directly, so data has to end with a newline for it to start on its own line.
std::string file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// The last record with a given id wins everywhere: in its line, its type and the keyword lists.
TEST(SourceIndex, RepeatedIdsAndKeywords) {
  const std::string text = file(
      "#7=IFCPROPERTYSET('g',$,'P',$,(#1));\n"
      "#3=IfcPropertySet('g',$,'Q',$,(#1));\n"
      "#7=IFCWALL('w',$,$,$,$,$,$,$,$);\n"
      "#9=IFCMAPCONVERSIONSCALED(#1,#2,0.,0.,0.,$,$,$,1.,1.,1.);\n"
      "#10=IFCMAPCONVERSION(#1,#2,0.,0.,0.,$,$,$);\n"
      "#11=IFCGEOMETRICREPRESENTATIONSUBCONTEXT('Body','Model',*,*,*,*,#12,$,.MODEL_VIEW.,$);\n"
      "#20=IFCX(1);\n#20=IFCX(2);\n#20=IFCX(3);\n#2=IFCX(4);\n");
  const Source s = Source::index(text);
  EXPECT_EQ(s.line(7), "#7=IFCWALL('w',$,$,$,$,$,$,$,$);");
  EXPECT_EQ(s.line(20), "#20=IFCX(3);");
  EXPECT_FALSE(s.line(8).has_value());
  // One entry is kept for each repeat after the first, so #7, written twice, appears once and #20,
  // written three times, appears twice.
  EXPECT_EQ(s.duplicates(), (Ids{7, 20, 20}));
  // Ids come out ascending and unique, although the text starts with #7 and ends with #2.
  EXPECT_EQ(Ids(s.ids().begin(), s.ids().end()), (Ids{2, 3, 7, 9, 10, 11, 20}));
  EXPECT_EQ(s.max_id(), 20u);
  // The first #7 was a property set, but the later IFCWALL replaced it, which leaves #3. Its
  // mixed-case keyword is folded to upper case.
  EXPECT_EQ(s.by_type("IFCPROPERTYSET"), (Ids{3}));
  EXPECT_EQ(s.by_type("IFCMAPCONVERSIONSCALED"), (Ids{9}));
  // Keywords match whole: #9 begins with the same letters but belongs to the longer keyword.
  EXPECT_EQ(s.by_type("IFCMAPCONVERSION"), (Ids{10}));
  EXPECT_TRUE(s.by_type("IFCGEOMETRICREPRESENTATIONCONTEXT").empty());
  // Only the record's keyword is folded; the keyword asked for must already be upper case.
  EXPECT_TRUE(s.by_type("IfcPropertySet").empty());
  EXPECT_EQ(s.type_of(3), "IFCPROPERTYSET");
  EXPECT_FALSE(s.type_of(99).has_value());
  EXPECT_TRUE(s.has(2));

  // A string literal lives for the whole program, so indexing it directly leaves no dangling view.
  const Source empty = Source::index("no records at all");
  EXPECT_TRUE(empty.ids().empty());
  EXPECT_EQ(empty.max_id(), 0u);
}

// The records of a keyword are picked while the file is scanned; a record counts when its head, as
// `type_of` reads it, has the keyword, however the head is spaced or commented.
TEST(SourceIndex, KeywordsByTheRecordHead) {
  struct Case {
    const char* record;
    bool listed;
  };
  // The literal is split after \xA9 because the C that follows would otherwise be read as another
  // hex digit.
  const Case cases[] = {
      {"#1=IFCPROJECT('a');", true},
      {"#1 = IFCPROJECT ('a');", true},
      {"#1=\tifcProject\r\n('a');", true},
      {"#1=/*c*/IFCPROJECT/*d*/('a');", true},
      {"#1 /* c */ =  /**/ IFCPROJECT /* d */ ('a');", true},
      {"#1=IFCPROJECT x('a');", false},
      {"#1=IFCPROJECT/('a');", false},
      {"#1=IFCPROJECTS('a');", false},
      {"#1=IFCPROJEC('a');", false},
      {"#1=(IFCPROJECT('a')IFCX());", false},
      {"#1=IFCPROJ\xC3\xA9" "CT('a');", false},
      {"#1=IFC\xFF" "PROJECT('a');", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The index views the text, so the text must outlive it.
    const std::string text = file(std::string(c.record) + "\n#2=IFCX(#1);\n");
    const Source s = Source::index(text);
    // A record whose head yields no matching keyword is still indexed under its id.
    ASSERT_TRUE(s.has(1));
    EXPECT_EQ(s.by_type("IFCPROJECT"), c.listed ? Ids{1} : Ids{});
    // An empty optional compares unequal to the keyword, so this also holds when no type can be
    // read.
    EXPECT_EQ(s.type_of(1) == "IFCPROJECT", c.listed);
  }
}

TEST(SourceIndex, LinesKeepTheirBytes) {
  // A Latin-1 byte in an untouched record stays as it is.
  const std::string text = file("#1=IFCWALL('Mauer \xE4u\xDF',$);\n");
  const Source s = Source::index(text);
  EXPECT_EQ(s.line(1), "#1=IFCWALL('Mauer \xE4u\xDF',$);");
}

TEST(SourceReaders, QuotedThird) {
  const std::string_view line = "#1=IFCPROPERTYSET('0abc',#2,'Pset_WallCommon',$,(#3,#4));";
  EXPECT_EQ(readers::quoted_third(line, "IFCPROPERTYSET"), "Pset_WallCommon");
  // The value is returned raw, with the doubled quote still doubled.
  EXPECT_EQ(readers::quoted_third("#1=ifcpropertyset ('0abc',#2,'It''s',$,(#3));", "IFCPROPERTYSET"), "It''s");
  // Blanks after the commas, as many writers put them.
  EXPECT_EQ(readers::quoted_third("#1=IFCPROPERTYSET('0abc',#2, 'P',$,(#3));", "IFCPROPERTYSET"), "P");
  EXPECT_EQ(readers::quoted_third("#1 = IFCPROPERTYSET('0abc', #2,\r\n\t'P', $, (#3));", "IFCPROPERTYSET"), "P");
  EXPECT_FALSE(readers::quoted_third("#1=IFCPROPERTYSET('0abc',#2, $,$,(#3));", "IFCPROPERTYSET").has_value());
  EXPECT_FALSE(readers::quoted_third("#1=IFCPROPERTYSET('0abc',#2,'open", "IFCPROPERTYSET").has_value());
  // The first argument holds a quote after \S\, which does not disturb the count of commas leading
  // to the third argument.
  EXPECT_EQ(readers::quoted_third("#1=IFCPROPERTYSET('a\\S\\'b',#2,'N',$,());", "IFCPROPERTYSET"), "N");
  // A comma inside the first argument shifts the count.
  EXPECT_FALSE(readers::quoted_third("#1=IFCPROPERTYSET('a,b',#2,'P',$,(#3));", "IFCPROPERTYSET").has_value());
  // A later occurrence is tried when an earlier one is rejected.
  EXPECT_EQ(readers::quoted_third("IFCELEMENTQUANTITY x IFCELEMENTQUANTITY('g',#5,'Qto',$,$,());",
                                  "IFCELEMENTQUANTITY"),
            "Qto");
  // Many rejected occurrences over one long line.
  std::string many;
  // This makes 3,000,000 characters without a comma. Scanning to the end again for each occurrence
  // would take hundreds of billions of steps.
  for (int i = 0; i < 200000; ++i) many += "IFCPROPERTYSET(";
  EXPECT_FALSE(readers::quoted_third(many, "IFCPROPERTYSET").has_value());
  // Now every occurrence finds the same two commas and an opening quote, and fails only because
  // the quote is never closed.
  many += ",,'";
  EXPECT_FALSE(readers::quoted_third(many, "IFCPROPERTYSET").has_value());
  // ... and a long run of blanks after the second comma they all share.
  std::string blanks;
  for (int i = 0; i < 200000; ++i) blanks += "IFCPROPERTYSET(";
  // Skipping the blanks anew for each occurrence would cost 200000 × 200000 steps, or 40 billion.
  blanks += ",," + std::string(200000, ' ') + "x";
  EXPECT_FALSE(readers::quoted_third(blanks, "IFCPROPERTYSET").has_value());
}

TEST(SourceReaders, IdsAndReferences) {
  // Only the ids in the closing list count; the #2 in the second argument is left out.
  EXPECT_EQ(readers::property_ids_in_set("#1=IFCPROPERTYSET('0abc',#2,'Pset_WallCommon',$,(#3,#4));"), (Ids{3, 4}));
  EXPECT_EQ(readers::property_ids_in_set("#1=IFCPROPERTYSET('0abc',#2,'P',$,( #3 , #4 ));"), (Ids{3, 4}));
  EXPECT_TRUE(readers::property_ids_in_set("#1=IFCPROPERTYSET('0abc',#2,'P',$,$);").empty());
  EXPECT_TRUE(readers::property_ids_in_set("not a record").empty());
  // Leading zeros are accepted and repeats kept, while a number too large for 32 bits and a bare #
  // are dropped.
  EXPECT_EQ(readers::hash_ids("#12,#0012,#99999999999,#"), (Ids{12, 12}));

  // Stricter than hash_ids: the whole text must be one reference, with blanks allowed around it
  // but no leading zeros, so #012 gives nothing while #0 is valid. The largest id is 4294967295,
  // the 32-bit maximum.
  const struct {
    const char* text;
    Ids ids;
  } refs[] = {{" #12 ", {12}}, {"#012", {}},  {"#", {}},  {"12", {}}, {"#12a", {}},
              {"#+12", {}},    {"#4294967296", {}}, {"#4294967295", {4294967295u}}, {"#0", {0}}};
  for (const auto& r : refs) EXPECT_EQ(readers::authored_entity_refs(r.text), r.ids) << r.text;
}

TEST(SourceLines, SlotsAndReplacement) {
  const auto slots = lines::read_slots("#5=ifcwall('a', (1,2) ,$);");
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ(slots->keyword, "IFCWALL");
  // Only top-level commas split, so (1,2) stays one argument, and the blanks around it are kept.
  EXPECT_EQ(slots->args, (std::vector<std::string>{"'a'", " (1,2) ", "$"}));
  EXPECT_FALSE(lines::read_slots("#5=IFCWALL('a';").has_value());
  // Positions count from zero, so 1 is the second argument.
  EXPECT_EQ(lines::replace_argument("#5=IFCWALL('a',$,$);", 1, "#9"), "#5=IFCWALL('a',#9,$);");
  // Everything outside the replaced argument is kept, including the blanks around $ and the
  // trailing comment.
  EXPECT_EQ(lines::replace_argument("#5=IFCWALL('a', $ ,$) /* c */;", 2, "'x'"), "#5=IFCWALL('a', $ ,'x') /* c */;");
  // Three arguments have positions 0 to 2, so 3 is refused rather than appended.
  EXPECT_FALSE(lines::replace_argument("#5=IFCWALL('a',$,$);", 3, "#9").has_value());
  // An empty argument list has no position 0 to replace.
  EXPECT_FALSE(lines::replace_argument("#6=IFCX();", 0, "#9").has_value());
}

}  // namespace
}  // namespace korvo::exports::step_log
