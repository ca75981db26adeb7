/*
 * Checks the text-level readers of a STEP header and the splitter for comma-separated lists,
 * neither of which needs an entity decoder. The schema tests build a whole file around one
 * FILE_SCHEMA record, while the string and list tests pass bare argument text. Quoting, nesting
 * and comments decide which commas and parentheses count.
 */
#include <gtest/gtest.h>

#include "korvo/core/list_items.hpp"
#include "korvo/core/step_header.hpp"

namespace korvo::core {
namespace {

// An empty record gives a header with no schema line at all.
std::string file_with_schema(std::string_view schema_record) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition'),'2;1');\n" + std::string(schema_record) +
         "\nENDSEC;\nDATA;\n#1=IFCPROJECT('x',$,$,$,$,$,$,$,$);\nENDSEC;\n";
}

TEST(HeaderReader, DeclaredSchema) {
  struct Case {
    const char* record;
    std::optional<std::string> schema;
  };
  const Case cases[] = {
      {"FILE_SCHEMA(('IFC4X3_ADD2'));", "IFC4X3_ADD2"},
      {"FILE_SCHEMA(('IFC2X3','IFC4'));", "IFC2X3"},
      {"FILE_SCHEMA('IFC4');", "IFC4"},
      {"FILE_SCHEMA(('XYZ','IFC4'));", "XYZ"},
      {"FILE_SCHEMA(($));", std::nullopt},
      {"FILE_SCHEMA(());", std::nullopt},
      {"", std::nullopt},
      {"file_schema ( ( 'ifc4' ) ) ;", "ifc4"},
  };
  // The first label is returned as written, with no check that it is a known schema and no change
  // of case.
  for (const auto& c : cases) EXPECT_EQ(header::declared_schema(file_with_schema(c.record)), c.schema) << c.record;
}

TEST(HeaderReader, FirstDeclaredSchemaSkipsUnrecognised) {
  const auto recognise = [](std::string_view label) -> std::optional<int> {
    if (label == "IFC4") return 4;
    return std::nullopt;
  };
  // XYZ is passed over because the callback returns nothing for it, whereas declared_schema would
  // return it.
  EXPECT_EQ(header::first_declared_schema(file_with_schema("FILE_SCHEMA(('XYZ','IFC4'));"), recognise), 4);
  EXPECT_EQ(header::first_declared_schema(file_with_schema("FILE_SCHEMA(('XYZ'));"), recognise), std::nullopt);
  // A FILE_SCHEMA after ENDSEC is not read.
  EXPECT_EQ(header::first_declared_schema(std::string("HEADER;ENDSEC;FILE_SCHEMA(('IFC4'));DATA;"), recognise),
            std::nullopt);
}

TEST(HeaderReader, StringDecoding) {
  EXPECT_EQ(header::decode_opt_string(" 'it''s' "), "it's");
  EXPECT_EQ(header::decode_opt_string("'\\X2\\00E9\\X0\\'"), "\xc3\xa9");
  EXPECT_EQ(header::decode_opt_string(" $ "), std::nullopt);
  EXPECT_EQ(header::decode_opt_string("*"), std::nullopt);
  EXPECT_EQ(header::decode_opt_string(".T."), ".T.");
  EXPECT_EQ(header::decode_opt_string("\xc2\xa0'a'\xe3\x80\x80"), "a");  // Unicode white space trimmed
  EXPECT_EQ(header::decode_opt_string_list("()"), std::vector<std::string>{});
  // Unset items are dropped from a list, but a list holding nothing else counts as unset, unlike
  // the empty list above.
  EXPECT_EQ(header::decode_opt_string_list("($,$)"), std::nullopt);
  EXPECT_EQ(header::decode_opt_string_list("('a',$,'b')"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(header::decode_string_list("$"), std::vector<std::string>{});
  // The parenthesis inside the quoted text must not count as nesting, or the record would seem
  // unclosed.
  EXPECT_EQ(header::extract_record_args("FILE_NAME('a(',(1));", "FILE_NAME"), "'a(',(1)");
  EXPECT_EQ(header::split_top_level("'a,b', (1,2) ,c"), (std::vector<std::string>{"'a,b'", "(1,2)", "c"}));
}

TEST(SplitTopLevelRanges, Table) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  // Each pair is a start and a past-the-end byte offset with outer blanks removed, so b at offset
  // 4 gives {4, 5}.
  EXPECT_EQ(split_top_level_ranges("a , b ,c"), (R{{0, 1}, {4, 5}, {7, 8}}));
  // An empty item is reported as {0, 0}, not at its own offset.
  EXPECT_EQ(split_top_level_ranges("a,"), (R{{0, 1}, {0, 0}}));
  EXPECT_EQ(split_top_level_ranges(",a"), (R{{0, 0}, {1, 2}}));
  // After a stray closing parenthesis the comma no longer counts as top level, so the text stays
  // one item.
  EXPECT_EQ(split_top_level_ranges("a)b,c"), (R{{0, 5}}));
  EXPECT_EQ(split_top_level_ranges("(a,b"), (R{{0, 4}}));
  EXPECT_EQ(split_top_level_ranges(""), R{});
  EXPECT_EQ(split_top_level_ranges(" /* c */ "), R{});
  // An unclosed string runs to the end and takes the second comma with it.
  EXPECT_EQ(split_top_level_ranges("a,'b,c"), (R{{0, 1}, {2, 6}}));
}

}  // namespace
}  // namespace korvo::core
