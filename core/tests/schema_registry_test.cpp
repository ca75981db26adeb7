/*
 * Checks the generated entity tables of the IFC versions and the registry that answers questions
 * from them. A label is resolved to a SchemaVersion, which then looks up entities, parents,
 * attribute layouts and enumerations in that version's own declarations. The same name can
 * therefore have a different parent or layout, or be unknown, depending on the version. The
 * template helper applies one set of structural rules to four version enumerations, and later
 * tests pin known differences between versions. Several pointer comparisons also require lookups
 * to hand out the table's own data instead of copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_version.hpp"
#include "schema/version_ifc_type.hpp"

namespace korvo::core {
namespace {

namespace gen = generated;

// Copies the views into owning strings, so that a span can be compared with a plain vector of
// expected names.
std::vector<std::string> names_of(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

// ---- per-version enumerations

// The same checks for each version's enumeration type.
template <typename T>
void expect_version_invariants(const generated::TypeTables& tables, std::size_t expected_count) {
  // Iteration below is bounded by this count, so a table of the wrong size ends the check at once.
  ASSERT_EQ(tables.count, expected_count);
  std::size_t roots = 0;
  for (std::size_t i = 0; i < tables.count; ++i) {
    const std::string_view name = tables.canonical_names[i];
    const auto t = T::from_canonical_name(name);
    ASSERT_TRUE(t) << name;
    // The canonical name must survive the round trip through the enumeration value, which fails if
    // two entries share a name or the lookup lands on the wrong entry.
    EXPECT_EQ(t->known_as_str(), name);
    // Names and flags are parallel arrays: position i in one describes position i in the other.
    EXPECT_EQ(t->attribute_names().size(), t->attribute_flags().size()) << name;
    // Every known name of a version is also a canonical name of the union.
    EXPECT_TRUE(IfcType::from_canonical_name(name)) << name;
    const auto parent = t->parent();
    if (!parent) {
      ++roots;
      continue;
    }
    ASSERT_TRUE(parent->known_as_str());
    const auto pn = parent->attribute_names();
    const auto pf = parent->attribute_flags();
    // Inherited attributes come first and in the parent's order, so an attribute index found on an
    // ancestor stays valid on its subtypes. The size check must precede std::equal, which reads as
    // many elements from the child as the parent has and would run past a shorter child.
    ASSERT_LE(pn.size(), t->attribute_names().size()) << name;
    EXPECT_TRUE(std::equal(pn.begin(), pn.end(), t->attribute_names().begin())) << name;
    EXPECT_TRUE(std::equal(pf.begin(), pf.end(), t->attribute_flags().begin())) << name;
  }
  // A table in which each type had a parent would contain a cycle or a broken link, so at least
  // one root is required.
  EXPECT_GT(roots, 0u);
  // An unknown type answers with empty results instead of failing, so callers can query it without
  // checking first.
  const T unknown = T::from_str("IFCNOSUCHTHING");
  EXPECT_TRUE(unknown.is_unknown());
  EXPECT_FALSE(unknown.known_as_str());
  EXPECT_FALSE(unknown.parent());
  EXPECT_FALSE(unknown.is_abstract());
  EXPECT_TRUE(unknown.attribute_names().empty());
  EXPECT_TRUE(unknown.attribute_flags().empty());
  // Entity names are not trimmed. The trailing blank makes this an unknown type that keeps its
  // exact spelling, and its id is the CRC-32 of those bytes, blank included.
  const T blank = T::from_str("IFCWALL ");
  EXPECT_TRUE(blank.is_unknown());
  EXPECT_EQ(blank.unknown_name(), "IFCWALL ");
  EXPECT_EQ(blank.unknown_id(), crc32("IFCWALL "));
}

TEST(VersionEnumerations, InvariantsHoldForEveryVersion) {
  expect_version_invariants<gen::ifc2x3::schema::IfcType>(gen::ifc2x3::schema::kTables, 653);
  expect_version_invariants<gen::ifc4::schema::IfcType>(gen::ifc4::schema::kTables, 776);
  expect_version_invariants<gen::ifc4x1::schema::IfcType>(gen::ifc4x1::schema::kTables, 801);
  expect_version_invariants<gen::ifc4x2::schema::IfcType>(gen::ifc4x2::schema::kTables, 816);
}

// Lookup limits are set for each version. IFCFAN has six characters, below the IFC2X3 minimum of
// seven that IFCWALL just meets, so it is unknown there and known in the later versions.
TEST(VersionEnumerations, LookupWindowAndBucketsFollowTheVersion) {
  EXPECT_EQ(gen::ifc2x3::schema::kTables.min_length, 7);
  EXPECT_EQ(gen::ifc2x3::schema::kTables.bucket_count, 164);
  EXPECT_EQ(gen::ifc4::schema::kTables.bucket_count, 194);
  EXPECT_EQ(gen::ifc4x1::schema::kTables.bucket_count, 201);
  EXPECT_EQ(gen::ifc4x2::schema::kTables.bucket_count, 204);
  EXPECT_EQ(gen::schema::kTables.bucket_count, 256);
  EXPECT_TRUE(gen::ifc2x3::schema::IfcType::from_str("IFCFAN").is_unknown());
  EXPECT_FALSE(gen::ifc4::schema::IfcType::from_str("IFCFAN").is_unknown());
  EXPECT_FALSE(gen::ifc4x1::schema::IfcType::from_str("IFCFAN").is_unknown());
  EXPECT_FALSE(gen::ifc4x2::schema::IfcType::from_str("IfcFan").is_unknown());
}

// The ninth attribute, PredefinedType, is new on walls in IFC4. Reading a wall by the wrong
// version's layout would expect nine values where an IFC2X3 record has eight.
TEST(VersionEnumerations, WallDiffersBetweenIfc2x3AndIfc4) {
  for (const char* name : {"IfcWall", "ifcwall"}) {
    const auto w2 = gen::ifc2x3::schema::IfcType::from_str(name);
    ASSERT_FALSE(w2.is_unknown());
    EXPECT_EQ(w2.attribute_names().size(), 8u);
    EXPECT_EQ(w2.attribute_names().back(), "Tag");
    const auto w4 = gen::ifc4::schema::IfcType::from_str(name);
    ASSERT_FALSE(w4.is_unknown());
    EXPECT_EQ(w4.attribute_names().size(), 9u);
    EXPECT_EQ(w4.attribute_names().back(), "PredefinedType");
    EXPECT_EQ(w4.attribute_flags().back(), 0x26);
  }
}

TEST(VersionEnumerations, VersionSpecificDeclarations) {
  const auto p2 = gen::ifc2x3::schema::IfcType::from_str("IFCELECTRICDISTRIBUTIONPOINT");
  ASSERT_FALSE(p2.is_unknown());
  ASSERT_EQ(p2.attribute_names().size(), 10u);
  EXPECT_EQ(p2.attribute_names()[8], "DistributionPointFunction");
  EXPECT_EQ(p2.attribute_flags()[8], 0x06);
  EXPECT_TRUE(gen::ifc4::schema::IfcType::from_str("IFCELECTRICDISTRIBUTIONPOINT").is_unknown());
  // The union enumeration knows this name, since the names of each version checked above must be
  // canonical in it, but holds no layout for it. Its attributes can only be had from the IFC2X3
  // tables.
  EXPECT_TRUE(IfcType::from_str("IFCELECTRICDISTRIBUTIONPOINT").attribute_names().empty());

  EXPECT_EQ(gen::ifc2x3::schema::IfcType::from_str("IFCPROJECT").parent()->known_as_str(), "IFCOBJECT");
  EXPECT_EQ(gen::ifc4::schema::IfcType::from_str("IFCPROJECT").parent()->known_as_str(), "IFCCONTEXT");
  EXPECT_FALSE(gen::ifc2x3::schema::IfcType::from_str("IFCROOT").parent());
  EXPECT_FALSE(gen::ifc4x2::schema::IfcType::from_str("IFCROOT").parent());

  // The oldest and newest of the four version enumerations must agree on this layout, in names and
  // in flags.
  for (const auto& [names, flags] :
       {std::pair{gen::ifc2x3::schema::IfcType::from_str("IFCPROPERTYSINGLEVALUE").attribute_names(),
                  gen::ifc2x3::schema::IfcType::from_str("IFCPROPERTYSINGLEVALUE").attribute_flags()},
        std::pair{gen::ifc4x2::schema::IfcType::from_str("IFCPROPERTYSINGLEVALUE").attribute_names(),
                  gen::ifc4x2::schema::IfcType::from_str("IFCPROPERTYSINGLEVALUE").attribute_flags()}}) {
    EXPECT_EQ(names_of(names), (std::vector<std::string>{"Name", "Description", "NominalValue", "Unit"}));
    EXPECT_EQ(std::vector<std::uint8_t>(flags.begin(), flags.end()), (std::vector<std::uint8_t>{0x05, 0x25, 0x39, 0x20}));
  }
}

// ---- schema registry

struct LabelCase {
  std::string label;
  std::optional<SchemaVersion> expected;
};

// Outer white space and ASCII case are ignored, and then the whole label must fit: a known base
// followed by nothing or by suffixes of _ADD, _TC or _RC, each with digits. "IFC4X3_TC1_ADD2"
// passes, while "IFC4X3_ADD" lacks the digits and "IFC4X3X" continues without an underscore. This
// is stricter than family detection, which accepts any ending.
TEST(SchemaRegistry, VersionFromLabel) {
  const LabelCase cases[] = {
      {"IFC4X3_ADD2", SchemaVersion::Ifc4x3},
      {" ifc4x3_add2 ", SchemaVersion::Ifc4x3},
      {"\t\xE3\x80\x80ifc4x3_add2\r\n", SchemaVersion::Ifc4x3},  // ideographic space is White_Space
      {"Ifc4x3", SchemaVersion::Ifc4x3},
      {"IFC2X3_TC1", SchemaVersion::Ifc2x3},
      {"IFC4_ADD2_TC1", SchemaVersion::Ifc4},
      {"IFC4", SchemaVersion::Ifc4},
      {"IFC4X1", SchemaVersion::Ifc4x1},
      {"IFC4X2", SchemaVersion::Ifc4x2},
      {"IFC4X3_RC4", SchemaVersion::Ifc4x3},
      {"IFC4X3_ADD02", SchemaVersion::Ifc4x3},
      {"IFC4X3_TC1_ADD2", SchemaVersion::Ifc4x3},
      {"IFC4X3_ADD", std::nullopt},
      {"IFC4X3_TC", std::nullopt},
      {"IFC4X3_ADD2_", std::nullopt},
      {"IFC4X3__ADD2", std::nullopt},
      {"IFC4X3_ADD2A", std::nullopt},
      {"IFC4X3-ADD2", std::nullopt},
      {"IFC4X3 ADD2", std::nullopt},
      {"IFC4X3X", std::nullopt},
      {"IFC5", std::nullopt},
      {"IFC2X2_FINAL", std::nullopt},
      {"'IFC4'", std::nullopt},
      {"", std::nullopt},
      {"ifc4x3_add\xC3\x9F", std::nullopt},  // only ASCII letters are upper-cased
  };
  for (const LabelCase& c : cases) {
    EXPECT_EQ(SchemaVersion::from_file_schema(c.label), c.expected) << '"' << c.label << '"';
  }
}

TEST(SchemaRegistry, CodesAndCounts) {
  const std::pair<SchemaVersion, std::size_t> rows[] = {{SchemaVersion::Ifc2x3, 653},
                                                        {SchemaVersion::Ifc4, 776},
                                                        {SchemaVersion::Ifc4x1, 801},
                                                        {SchemaVersion::Ifc4x2, 816},
                                                        {SchemaVersion::Ifc4x3, 876}};
  // Rows are listed in code order, so the counter doubles as the expected code: Ifc2x3 is 0 and
  // Ifc4x3 is 4.
  std::uint8_t code = 0;
  for (const auto& [v, count] : rows) {
    EXPECT_EQ(v.code(), code);
    EXPECT_EQ(SchemaVersion::from_code(code), v);
    EXPECT_EQ(v.declared_type_count(), count);
    EXPECT_EQ(SchemaVersion::from_file_schema(v.base_label()), v);
    ++code;
  }
  // Five is the first code past the last version. The byte 255 stands for no version, outside the
  // range of real codes.
  EXPECT_FALSE(SchemaVersion::from_code(5));
  EXPECT_EQ(SchemaVersion::to_byte(std::nullopt), 255);
}

TEST(SchemaRegistry, Ifc4x3DeclaresOnlyItsOwnTypes) {
  const SchemaVersion v = SchemaVersion::Ifc4x3;
  EXPECT_TRUE(v.declares("IFCWALL"));
  EXPECT_FALSE(v.declares("IFCBUILDINGELEMENT"));
  EXPECT_FALSE(v.entity_info("IFCBUILDINGELEMENT"));
  EXPECT_FALSE(v.attribute_layout("IFCBUILDINGELEMENT"));
  EXPECT_FALSE(v.attribute_names("IFCBUILDINGELEMENT"));
  EXPECT_TRUE(SchemaVersion(SchemaVersion::Ifc2x3).declares("IFCBUILDINGELEMENT"));
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc2x3).declares("IFCBUILTELEMENT"));
  // A type without attributes has an empty layout, which is not none.
  const auto empty = v.attribute_layout("IfcRepresentationItem");
  // Callers must test the optional, not the length: an undeclared type gives no layout, a declared
  // one without attributes gives an empty layout.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->names.empty());
}

TEST(SchemaRegistry, EntityInfoPerVersion) {
  // Lookup ignores case, but the returned name is the canonical upper-case one, whatever spelling
  // was asked for.
  const auto info2 = SchemaVersion(SchemaVersion::Ifc2x3).entity_info("ifcproject");
  ASSERT_TRUE(info2);
  EXPECT_EQ(info2->name, "IFCPROJECT");
  EXPECT_EQ(info2->parent, "IFCOBJECT");
  EXPECT_FALSE(info2->is_abstract);
  const auto storey = SchemaVersion(SchemaVersion::Ifc4x2).entity_info("IFCBUILDINGSTOREY");
  ASSERT_TRUE(storey);
  EXPECT_EQ(storey->parent, "IFCFACILITYPART");
  // The storey's parent moves between versions: IFCFACILITYPART in IFC4X2,
  // IFCSPATIALSTRUCTUREELEMENT in IFC4X3. A hierarchy taken from one version cannot be reused for
  // another.
  EXPECT_EQ(SchemaVersion(SchemaVersion::Ifc4x3).entity_info("IFCBUILDINGSTOREY")->parent,
            "IFCSPATIALSTRUCTUREELEMENT");
  const auto root = SchemaVersion(SchemaVersion::Ifc4x3).entity_info("IfcRoot");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->parent);
  EXPECT_TRUE(root->is_abstract);
  // Abstractness also depends on the version: IFCPROFILEDEF can be instantiated from IFC4 on but
  // not in IFC2X3.
  EXPECT_TRUE(SchemaVersion(SchemaVersion::Ifc2x3).entity_info("IFCPROFILEDEF")->is_abstract);
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc4).entity_info("IFCPROFILEDEF")->is_abstract);
  EXPECT_TRUE(SchemaVersion(SchemaVersion::Ifc4x1).entity_info("IFCLINEARPOSITIONINGELEMENT")->is_abstract);
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc4x2).entity_info("IFCLINEARPOSITIONINGELEMENT")->is_abstract);
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc4).entity_info("IFCALIGNMENT"));
  EXPECT_TRUE(SchemaVersion(SchemaVersion::Ifc4x1).entity_info("IFCALIGNMENT"));
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc4x1).entity_info("IFCBRIDGE"));
  EXPECT_TRUE(SchemaVersion(SchemaVersion::Ifc4x2).entity_info("IFCBRIDGE"));
}

struct SubtypeByName {
  SchemaVersion version;
  const char* entity;
  const char* ancestor;
  bool expected;
};

// A type counts as its own subtype, and both names must be declared by the version asked. IFCWALL
// is a building element in IFC2X3, but not in IFC4X3, where IFCBUILDINGELEMENT does not exist.
TEST(SchemaRegistry, SubtypeByName) {
  const SubtypeByName cases[] = {
      {SchemaVersion::Ifc4x3, "IFCWALL", "IfcProduct", true},
      {SchemaVersion::Ifc4x3, "IFCWALL", "IFCWALL", true},
      {SchemaVersion::Ifc4x3, "ifcwall", "ifcroot", true},
      {SchemaVersion::Ifc4x3, "IFCWALL", "IFCNOSUCHTYPE", false},
      {SchemaVersion::Ifc4x3, "IFCNOSUCHTYPE", "IFCROOT", false},
      {SchemaVersion::Ifc4x3, "IFCWALL", "IFCBUILDINGELEMENT", false},
      {SchemaVersion::Ifc4x3, "IFCBUILDINGELEMENT", "IFCELEMENT", false},  // not declared by IFC4X3
      {SchemaVersion::Ifc2x3, "IFCWALL", "IfcBuildingElement", true},
      {SchemaVersion::Ifc2x3, "IFCSTRUCTURALCURVEMEMBER", "IfcStructuralMember", true},
      {SchemaVersion::Ifc2x3, "IFCPROJECT", "IfcContext", false},
      {SchemaVersion::Ifc4, "IFCPROJECT", "IfcContext", true},
      {SchemaVersion::Ifc4x2, "IFCBUILDINGSTOREY", "IFCFACILITYPART", true},
      {SchemaVersion::Ifc4x3, "IFCBUILDINGSTOREY", "IFCFACILITYPART", false},
  };
  for (const SubtypeByName& c : cases) {
    EXPECT_EQ(c.version.is_subtype_of(c.entity, c.ancestor), c.expected)
        << c.version.base_label() << ' ' << c.entity << " < " << c.ancestor;
  }
}

TEST(SchemaRegistry, AttributeByName) {
  const SchemaVersion v = SchemaVersion::Ifc4x3;
  const auto upper = v.attribute("IfcGrid", "UAxes");
  const auto lower = v.attribute("IfcGrid", "uaxes");
  ASSERT_TRUE(upper);
  ASSERT_TRUE(lower);
  EXPECT_EQ(upper->index, lower->index);
  EXPECT_EQ(upper->kind, 1);
  EXPECT_TRUE(upper->aggregate);
  EXPECT_FALSE(v.attribute("IfcGrid", "NoSuchAttribute"));
  EXPECT_FALSE(v.attribute("IfcRepresentationItem", "Name"));
  EXPECT_FALSE(v.attribute("IfcNoSuchType", "Name"));
  const auto rep = v.attribute("IFCWALL", "Representation");
  ASSERT_TRUE(rep);
  // Indexes count from zero over inherited attributes too: GlobalId, OwnerHistory, Name,
  // Description, ObjectType and ObjectPlacement take 0 to 5, which leaves 6 for Representation.
  EXPECT_EQ(rep->index, 6u);
  EXPECT_EQ(rep->kind, 0);
  EXPECT_FALSE(rep->aggregate);
  EXPECT_TRUE(rep->optional);
  const auto owner = SchemaVersion(SchemaVersion::Ifc2x3).attribute("IFCWALL", "OwnerHistory");
  ASSERT_TRUE(owner);
  EXPECT_FALSE(owner->optional);
  EXPECT_FALSE(SchemaVersion(SchemaVersion::Ifc2x3).attribute("IFCWALL", "PredefinedType"));
  // The kind of an attribute comes from the version's own declaration: CountValue is 4 in IFC4X3
  // and 3 in IFC4, so it must not be cached by name alone.
  EXPECT_EQ(SchemaVersion(SchemaVersion::Ifc4x3).attribute("IFCQUANTITYCOUNT", "CountValue")->kind, 4);
  EXPECT_EQ(SchemaVersion(SchemaVersion::Ifc4).attribute("IFCQUANTITYCOUNT", "CountValue")->kind, 3);
}

TEST(SchemaRegistry, NonAsciiEntityNamesHaveNoLayout) {
  for (std::uint8_t code = 0; code < SchemaVersion::kCount; ++code) {
    // Dereferencing is fine because each code below kCount names a version.
    const SchemaVersion v = *SchemaVersion::from_code(code);
    // The dotless i upper-cases to IFCWALL, yet layouts refuse any byte of 0x80 or above.
    EXPECT_FALSE(v.attribute_layout("\xC4\xB1" "fcwall")) << v.base_label();
    // Entity lookup does upper-case beyond ASCII and finds the wall that the layout lookup
    // refuses. The literal is split because the hex escape would otherwise swallow the letters f
    // and c that follow it.
    EXPECT_TRUE(v.entity_info("\xC4\xB1" "fcwall")) << v.base_label();
    EXPECT_TRUE(v.attribute_layout("ifcwall")) << v.base_label();
  }
}

TEST(SchemaRegistry, LabelForms) {
  // An unresolved label gives false even when a type is compared with itself, since no version
  // declares it.
  EXPECT_FALSE(is_subtype_of_for_schema("IFC2X2", "IFCWALL", "IFCWALL"));
  EXPECT_TRUE(is_subtype_of_for_schema("IFC2X3", "IFCWALL", "IFCBUILDINGELEMENT"));
  const auto names = attribute_names_for_schema("IFC4X3_ADD2", "IFCWALL");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 9u);
  // The same address shows that the label form returns the existing table of names without copying
  // it.
  EXPECT_EQ(names->data(), IfcType::IfcWall.attribute_names().data());
  EXPECT_FALSE(attribute_names_for_schema("IFC2X2", "IFCWALL"));
}

// The helper checks a label against one base: what follows must be empty or a chain of suffixes
// with digits, and repeats are allowed. It does not fold case, so "IFC4_add2" fails and callers
// must upper-case first. "IFC4X3" is not in the IFC4 family here, because an X is no suffix.
TEST(SchemaRegistry, SuffixGrammar) {
  EXPECT_TRUE(is_schema_family("IFC4", "IFC4"));
  EXPECT_TRUE(is_schema_family("IFC4_TC1_TC1_RC2", "IFC4"));
  EXPECT_FALSE(is_schema_family("IFC4X3", "IFC4"));
  EXPECT_FALSE(is_schema_family("IFC4_", "IFC4"));
  EXPECT_FALSE(is_schema_family("IFC4_RC", "IFC4"));
  EXPECT_FALSE(is_schema_family("IFC4_add2", "IFC4"));
  EXPECT_FALSE(is_schema_family("IFC", "IFC4"));
}

TEST(SchemaRegistry, EnumerationLiterals) {
  const SchemaVersion v = SchemaVersion::Ifc4x3;
  const EnumerationType* walls = v.enumeration("ifcwalltypeenum");
  ASSERT_NE(walls, nullptr);
  EXPECT_EQ(walls->name, "IfcWallTypeEnum");
  EXPECT_NE(std::find(walls->literals.begin(), walls->literals.end(), "USERDEFINED"), walls->literals.end());
  EXPECT_NE(std::find(walls->literals.begin(), walls->literals.end(), "NOTDEFINED"), walls->literals.end());
  // Equal pointers mean that both routes, by enumeration name and by attribute, reach one shared
  // object. A null pointer covers an unknown enumeration as well as an attribute that is not of an
  // enumeration type.
  EXPECT_EQ(v.attribute_enumeration("IFCWALL", "PredefinedType"), walls);
  EXPECT_EQ(v.attribute_enumeration("IFCWALL", "Name"), nullptr);
  EXPECT_EQ(v.enumeration("IfcNoSuchEnum"), nullptr);
  const EnumerationType* si = v.attribute_enumeration("IFCSIUNIT", "Prefix");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->name, "IfcSIPrefix");
  // IFC2X3 has no PredefinedType on walls, but its own IfcWallTypeEnum.
  EXPECT_EQ(SchemaVersion(SchemaVersion::Ifc2x3).attribute_enumeration("IFCWALL", "PredefinedType"), nullptr);
  EXPECT_NE(SchemaVersion(SchemaVersion::Ifc2x3).enumeration("IfcWallTypeEnum"), nullptr);
  for (std::uint8_t code = 0; code < SchemaVersion::kCount; ++code) {
    const auto all = SchemaVersion::from_code(code)->enumerations();
    EXPECT_FALSE(all.empty());
    // Finding each entry by its name must lead back to that very entry, which would fail for a
    // duplicate name or for a list handed out as a copy.
    for (const EnumerationType& e : all) EXPECT_EQ(SchemaVersion::from_code(code)->enumeration(e.name), &e);
  }
}

}  // namespace
}  // namespace korvo::core
