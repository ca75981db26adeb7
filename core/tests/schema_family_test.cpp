/*
 * Pins how a schema label or a whole STEP file maps to a schema family, and how IFC entity names
 * are classed as having geometry or as spatial containers without it. Family detection goes from
 * the FILE_SCHEMA record to a search of the opening text, and ends in an empty optional, which
 * callers turn into a byte or a default label. Classification has two routes that must agree:
 * functions that compute an answer from a name, and one table shared by the process. Most
 * expectations sit in case tables, whose label or name is printed when a row fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvo/core/compatibility.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/schema_helpers.hpp"

namespace korvo::core {
namespace {

using F = SchemaFamily;

// A label must begin with a known family once outer white space is gone, so "XIFC4" gives none.
// The longer prefix has to win: "IFC4X3_ADD2" also starts with "IFC4", yet is Ifc4x3, while
// "IFC4X1", "IFC4X2" and even a bare "IFC4X" fall back to Ifc4.
TEST(SchemaFamily, FromStepLabel) {
  struct Case {
    std::string label;
    std::optional<SchemaFamily> family;
  };
  const Case cases[] = {
      {"IFC4X3_ADD2", F::Ifc4x3},
      {"IFC4X3", F::Ifc4x3},
      {"ifc4x3_tc1", F::Ifc4x3},
      {"IFC4X1", F::Ifc4},
      {"IFC4X2", F::Ifc4},
      {"IFC4", F::Ifc4},
      {"IFC4X", F::Ifc4},
      {"IFC4_ADD2_TC1", F::Ifc4},
      {" ifc2x3_tc1 ", F::Ifc2x3},
      {"\xc2\xa0IFC2X3\xe3\x80\x80", F::Ifc2x3},  // NO-BREAK SPACE and IDEOGRAPHIC SPACE trimmed
      {"IFC5", F::Ifc5},
      {"ifc5_dev", F::Ifc5},
      {"IFC", std::nullopt},
      {"IFC2X", std::nullopt},
      {"IFC2X2", std::nullopt},
      {"IFCX", std::nullopt},
      {"   IFC   ", std::nullopt},
      {"", std::nullopt},
      {"XIFC4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(F::from_step_label(c.label), c.family) << c.label;
}

// from_label differs from from_step_label in one respect shown here: it takes the IFCX prefix as
// Ifc5, where the STEP variant returns none for the same text.
TEST(SchemaFamily, FromLabelAcceptsIfcx) {
  EXPECT_EQ(F::from_label("IFCX"), F::Ifc5);
  EXPECT_EQ(F::from_label("ifcx"), F::Ifc5);
  EXPECT_EQ(F::from_label(" IFCX_ALPHA "), F::Ifc5);
  EXPECT_EQ(F::from_label("IFC4"), F::Ifc4);
  EXPECT_EQ(F::from_label("IFC2X3"), F::Ifc2x3);
  EXPECT_EQ(F::from_label("IFC"), std::nullopt);
}

TEST(SchemaFamily, CodesAndLabels) {
  EXPECT_EQ(F(F::Ifc2x3).code(), 0);
  EXPECT_EQ(F(F::Ifc4).code(), 1);
  EXPECT_EQ(F(F::Ifc4x3).code(), 2);
  EXPECT_EQ(F(F::Ifc5).code(), 3);
  // 255 is the byte for "no family". It lies outside the codes 0 to 3, so an absent family cannot
  // be mistaken for a real one.
  EXPECT_EQ(F::to_byte(std::nullopt), 255);
  EXPECT_EQ(F::from_code(4), std::nullopt);
  EXPECT_EQ(F(F::Ifc4x3).label(), "IFC4X3");
  // An absent family is labelled IFC4, so code that uses label_or_default cannot tell an
  // undetected file from a real IFC4 one.
  EXPECT_EQ(F::label_or_default(std::nullopt), "IFC4");
  EXPECT_EQ(F::label_or_default(F::Ifc5), "IFC5");
}

std::string with_header(std::string_view schema_record, std::string_view data = "#1=IFCWALL($);\n") {
  // The data argument must end with its own newline, because ENDSEC is appended to it directly.
  // The schema record gets a newline here and must not bring one.
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition'),'2;1');\n" + std::string(schema_record) +
         "\nENDSEC;\nDATA;\n" + std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

TEST(SchemaFamily, Detect) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<SchemaFamily> family;
  };
  // Longer than the 2000-byte search window: after the seven bytes of "HEADER;" the label in that
  // case starts at byte 2107 and is not seen.
  const std::string padding(2100, ' ');
  // In the window-end case 1996 spaces put "IFC4" in bytes 1996 to 1999, so the "X3" after it is
  // cut off and the answer is Ifc4, not Ifc4x3. A header naming only IFCX gives no family by
  // itself, and the search then goes on to the text. The last literal is split in two so that the
  // digit 4 is not read as part of the hex escape.
  const Case cases[] = {
      {"header IFC4X1", with_header("FILE_SCHEMA(('IFC4X1'));"), F::Ifc4},
      {"header IFC4X2", with_header("FILE_SCHEMA(('IFC4X2'));"), F::Ifc4},
      {"unknown then IFC2X3", with_header("FILE_SCHEMA(('FOO','IFC2X3'));"), F::Ifc2x3},
      {"header wins over text", with_header("/* IFC5 */ FILE_SCHEMA(('IFC2X3'));"), F::Ifc2x3},
      // Without FILE_SCHEMA, the text: IFC4 is looked for before IFC2X3.
      {"text both", "HEADER;\n/* made for IFC2X3 and ifc4 */\nENDSEC;\nDATA;\nENDSEC;\n", F::Ifc4},
      {"text IFC4X3 before IFC4", "HEADER; /* ifc4 ifc4x3 */ ENDSEC;", F::Ifc4x3},
      {"text IFC5 first", "HEADER; /* IFC2X3 ifc5 */ ENDSEC;", F::Ifc5},
      {"text beyond 2000 bytes", "HEADER;" + padding + "IFC2X3", std::nullopt},
      {"text at the window end", std::string(2000 - 4, ' ') + "IFC4" + "X3", F::Ifc4},
      {"IFCX only", with_header("FILE_SCHEMA(('IFCX'));"), std::nullopt},
      {"IFCX, family in text", with_header("FILE_SCHEMA(('IFCX'));", "#1=IFCWALL('IFC4');\n"), F::Ifc4},
      {"empty file", "", std::nullopt},
      {"invalid bytes", "\xff\xfe IFC\xff" "4 \xc3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(F::detect(c.content), c.family) << c.name;
}

// The sample models include no IFC4X2 file: version and family of one written here.
TEST(SchemaFamily, Ifc4x2FileHasItsVersionAndTheIfc4Family) {
  const std::string content = with_header("FILE_SCHEMA(('IFC4X2'));", "#1=IFCBRIDGE('0B',$,'B',$,$,$,$,$,$,$);\n");
  EntityDecoder decoder(content);
  // Version and family are separate answers: the decoder keeps Ifc4x2 apart, while detection folds
  // the same file into Ifc4.
  EXPECT_EQ(decoder.schema_version(), SchemaVersion::Ifc4x2);
  EXPECT_EQ(F::detect(content), F::Ifc4);
  EXPECT_EQ(F::label_or_default(F::detect(content)), "IFC4");
}

struct ClassCase {
  const char* name;
  bool has_geometry;
  bool container;
};

// The compute functions compare names as given, so "ifcvoidstratum" is refused where its
// upper-case form has geometry. No row sets both flags, and a name can have neither, as IFCPROJECT
// does.
TEST(TypeClassification, ComputedAnswers) {
  const ClassCase cases[] = {
      {"IFCWALL", true, false},
      {"IFCSITE", true, false},
      {"IFCBUILDING", true, false},
      {"IFCSPACE", true, false},
      {"IFCSPATIALZONE", true, false},
      {"IFCEXTERNALSPATIALELEMENT", false, true},
      {"IFCBUILDINGSTOREY", false, true},
      {"IFCBRIDGE", false, true},
      {"IFCFACILITYPART", false, true},
      {"IFCROADPART", false, true},
      {"IFCPROJECT", false, false},
      {"IFCWALLTYPE", false, false},
      {"IFCVOIDSTRATUM", true, false},
      {"IFCWATERSTRATUM", true, false},
      {"IFCREINFORCINGGRID", true, false},
      {"IFCREINFORCEDCONCRETE", true, false},
      {"IFCFOO", false, false},
      {"ifcvoidstratum", false, false},
      {"IFCBUILDINGELEMENT", true, false},  // legacy-only
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_has_geometry(c.name), c.has_geometry) << c.name;
    EXPECT_EQ(compute_is_representationless_spatial_container(c.name), c.container) << c.name;
  }
}

TEST(TypeClassification, TableMatchesComputation) {
  const ClassificationTable& table = classifications();
  // A wrong size stops the test here, before the totals below are counted over an incomplete
  // table.
  ASSERT_EQ(table.size(), kClassificationCount);
  std::size_t geometric = 0;
  std::size_t containers = 0;
  for (const auto& [name, cls] : table) {
    geometric += cls.has_geometry ? 1 : 0;
    containers += cls.is_representationless_spatial_container ? 1 : 0;
    // Only the geometry flag is compared name by name. The container flag is held by its total
    // alone, so two opposite mistakes in it would cancel out in this test.
    EXPECT_EQ(cls.has_geometry, compute_has_geometry(name)) << name;
  }
  EXPECT_EQ(geometric, 201u);
  EXPECT_EQ(containers, 16u);
  EXPECT_TRUE(table.contains("IFCVOIDSTRATUM"));
  EXPECT_FALSE(table.contains("IFCBUILDINGELEMENT"));
  // Keys are upper case and lookup is exact, so a mixed-case name has to be normalised before it
  // is looked up in the table.
  EXPECT_FALSE(table.contains("IfcWall"));
  EXPECT_EQ(&classifications(), &table);  // built once
}

TEST(TypeClassification, SixteenNonGeometricSpatialTypes) {
  std::size_t count = 0;
  // The cast relies on the known kinds being numbered from 0 without gaps, with kKnownCount as the
  // exclusive end.
  for (std::size_t i = 0; i < IfcType::kKnownCount; ++i) {
    count += is_non_geometric_spatial(IfcType(static_cast<IfcType::Kind>(i))) ? 1 : 0;
  }
  EXPECT_EQ(count, 16u);
  EXPECT_FALSE(is_non_geometric_spatial(IfcType::from_str("IFCFOO")));
}

// Lookup by name ignores ASCII case and is not limited to the table: IFCBUILDINGELEMENT is absent
// from the table, yet has geometry here.
TEST(TypeClassification, HasGeometryByName) {
  EXPECT_TRUE(has_geometry_by_name("ifcvoidstratum"));
  EXPECT_TRUE(has_geometry_by_name("IfcWall"));
  EXPECT_FALSE(has_geometry_by_name("IfcBuildingStorey"));
  EXPECT_TRUE(has_geometry_by_name("IFCBUILDINGELEMENT"));
  EXPECT_TRUE(has_geometry_by_name("IfcReinforcingThing"));
  EXPECT_FALSE(has_geometry_by_name("IfcPropertySet"));
}

TEST(TypeClassification, ConcurrentFirstCallersShareOneTable) {
  // Sized before any thread starts, so each thread writes its own slot and the vector never
  // reallocates under them. The joins must come before the slots are read.
  std::vector<const ClassificationTable*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &classifications(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(TypeClassification, NormaliseUppercase) {
  const std::string upper = "IFCWALL";
  const UppercaseName same = normalise_uppercase(upper);
  EXPECT_TRUE(same.is_borrowed());
  // An already upper-case name is not copied: the view points into the caller's string, which
  // therefore has to outlive the result.
  EXPECT_EQ(same.view().data(), upper.data());
  const UppercaseName changed = normalise_uppercase("IfcW\xc3\xa4ll");  // ä stays as its bytes
  EXPECT_FALSE(changed.is_borrowed());
  EXPECT_EQ(changed.view(), "IFCW\xc3\xa4LL");
}

TEST(TypeClassification, StratumAliasIsByteExact) {
  EXPECT_TRUE(is_exporter_stratum_alias("IFCSOLIDSTRATUM"));
  EXPECT_FALSE(is_exporter_stratum_alias("IfcSolidStratum"));
  EXPECT_FALSE(is_exporter_stratum_alias(" IFCSOLIDSTRATUM"));
}

// A name must both end in TYPE or STYLE and be a known type product. IFCSURFACESTYLE passes the
// first condition and fails the second, and a name as short as "ABC" must simply give none.
TEST(Compatibility, TypeProductIfcType) {
  struct Case {
    const char* name;
    std::optional<IfcType> type;
  };
  const Case cases[] = {
      {"IFCWALLTYPE", IfcType::IfcWallType},
      {"IfcDoorStyle", IfcType::IfcDoorStyle},
      {"ifcwindowstyle", IfcType::IfcWindowStyle},
      {"IFCTYPEPRODUCT", std::nullopt},    // wrong ending
      {"IFCSURFACESTYLE", std::nullopt},   // not a type product
      {"IFCPROPERTYSET", std::nullopt},
      {"IFCFOOTYPE", std::nullopt},        // unknown
      {"TYPE", std::nullopt},
      {"ABC", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(type_product_ifc_type(c.name), c.type) << c.name;
  EXPECT_EQ(ifc_type_from_keyword("IFCWALL"), IfcType::IfcWall);
  EXPECT_EQ(ifc_type_from_keyword("IfcWall"), IfcType::IfcWall);
  EXPECT_TRUE(ifc_type_from_keyword("IFCNOPE").is_unknown());
}

}  // namespace
}  // namespace korvo::core
