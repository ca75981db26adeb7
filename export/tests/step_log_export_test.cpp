// The edit export: attribute tables and edits, typed values, retyping, relationship filtering, the
// replay and the rewrite of whole files.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// The caller ends its last record with a line feed when the closing ENDSEC should stand on its own
// line; without one, ENDSEC follows the record directly. The schema label goes into FILE_SCHEMA
// unchanged, so an unknown label such as "FOO" can be tried too. Empty data gives a DATA section
// without records.
std::string file(std::string_view data, std::string_view schema = "IFC4") {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
         "FILE_NAME('a.ifc','2024-01-01T00:00:00',(''),(''),'','','');\nFILE_SCHEMA(('" +
         std::string(schema) + "'));\nENDSEC;\nDATA;\n" + std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// The DATA section of an output, one record per line.
std::string data_of(const std::string& out) {
  // The header closes with an ENDSEC of its own, so the end is searched from the back and the
  // start from the front. The 6 is the length of "DATA;" plus its line feed, so this only works on
  // output with plain line feeds.
  const auto start = out.find("DATA;\n");
  const auto end = out.rfind("ENDSEC;");
  return out.substr(start + 6, end - start - 6);
}

// In the masks, bit i stands for the attribute at position i, counted from zero. For a wall, 0x100
// is bit 8, PredefinedType; 0x9d is bits 0, 2, 3, 4 and 7, which are GlobalId, Name, Description,
// ObjectType and Tag.
TEST(AttributeTable, RowsAndNames) {
  const auto wall = attrs::row("IFCWALL");
  ASSERT_TRUE(wall.has_value());
  EXPECT_EQ(wall->enumeration_mask, 0x100u);
  EXPECT_EQ(wall->string_mask, 0x9du);
  // An IFC2X3 wall ends at Tag with eight attributes, while the later schemas add a ninth,
  // PredefinedType. A position that is valid in one schema can therefore lie past the end in
  // another.
  EXPECT_EQ(attrs::schema_names("IFCWALL", "IFC2X3").size(), 8u);
  EXPECT_EQ(attrs::schema_names("IFCWALL", "IFC2X3").back(), "Tag");
  EXPECT_EQ(attrs::schema_names("IFCWALL", "IFC4X1").size(), 9u);
  // Rows are found by the upper-case keyword alone. A mixed-case name gives an empty result just
  // as an unknown type does, so callers have to upper-case the name first.
  EXPECT_FALSE(attrs::row("IfcWall").has_value());
  EXPECT_FALSE(attrs::row("IFCFOO").has_value());
  const auto storey = attrs::row("IFCBUILDINGSTOREY");
  // 0x200 is bit 9, the Elevation of a storey. It comes out the same under the three labels here,
  // although the mask is asked for per schema.
  for (const char* label : {"IFC2X3", "IFC4", "IFC4X3"}) EXPECT_EQ(attrs::real_mask(*storey, label), 0x200u) << label;
  const auto map = attrs::row("IFCMAPCONVERSION");
  // 0xfc sets bits 2 to 7, the six numbers that follow the two references of a map conversion. In
  // the unit record below, 0xe sets bits 1 to 3: the unit type, prefix and name are enumerations,
  // and position 0 is not.
  EXPECT_EQ(attrs::real_mask(*map, "IFC4"), 0xfcu);
  EXPECT_EQ(attrs::row("IFCSIUNIT")->enumeration_mask, 0xeu);
  EXPECT_EQ(attrs::real_mask(*attrs::row("IFCCARTESIANPOINT"), "IFC2X3"), 0x1u);  // a list of lengths
  EXPECT_EQ(attrs::real_mask(*attrs::row("IFCSURFACESTYLERENDERING"), "IFC4"), 0x2u);
  // The family is read from the text of a whole file, not from a bare label. An addendum suffix is
  // dropped, so "IFC4X3_ADD2" becomes "IFC4X3", and an unknown label falls back to "IFC4".
  EXPECT_EQ(attrs::schema_family(file("", "IFC4X3_ADD2")), "IFC4X3");
  EXPECT_EQ(attrs::schema_family(file("", "FOO")), "IFC4");
}

// One text value is spelled by the type of the slot it lands in. In a string slot it is quoted
// with apostrophes doubled, in an enumeration slot it is upper-cased between dots, and in a REAL
// slot it is parsed as a number and written with a decimal point.
TEST(AttributeEdits, NamedValuesTakeTheSlotsType) {
  const std::string wall = "#1=IFCWALL('g',$,'W',$,$,$,$,$,.SHEAR.);";
  const std::string storey = "#2=IFCBUILDINGSTOREY('g',$,'S',$,$,$,$,$,.ELEMENT.,0.);";
  const struct {
    const std::string* line;
    std::string keyword, name, value, expected;
    // True when the value cannot be spelled for a REAL slot. The record then keeps its old token
    // and the edit is reported in the unwritten list. An attribute name that does not exist also
    // leaves the record as it was, but reports nothing.
    bool unwritten;
  } cases[] = {
      {&wall, "IFCWALL", "Name", "Wall 7", "#1=IFCWALL('g',$,'Wall 7',$,$,$,$,$,.SHEAR.);", false},
      {&wall, "IFCWALL", "Name", "$", "#1=IFCWALL('g',$,$,$,$,$,$,$,.SHEAR.);", false},
      {&wall, "IFCWALL", "Name", "it's", "#1=IFCWALL('g',$,'it''s',$,$,$,$,$,.SHEAR.);", false},
      {&wall, "IFCWALL", "PredefinedType", "standard", "#1=IFCWALL('g',$,'W',$,$,$,$,$,.STANDARD.);", false},
      {&wall, "IFCWALL", "PredefinedType", "1a", "#1=IFCWALL('g',$,'W',$,$,$,$,$,'1a');", false},
      {&wall, "IFCWALL", "name", "x", wall, false},  // names compare exactly
      {&wall, "IFCWALL", "Width", "x", wall, false},
      {&storey, "IFCBUILDINGSTOREY", "Elevation", " 3 ", "#2=IFCBUILDINGSTOREY('g',$,'S',$,$,$,$,$,.ELEMENT.,3.);", false},
      {&storey, "IFCBUILDINGSTOREY", "Elevation", "0x10", "#2=IFCBUILDINGSTOREY('g',$,'S',$,$,$,$,$,.ELEMENT.,16.);", false},
      {&storey, "IFCBUILDINGSTOREY", "Elevation", "", "#2=IFCBUILDINGSTOREY('g',$,'S',$,$,$,$,$,.ELEMENT.,$);", false},
      {&storey, "IFCBUILDINGSTOREY", "Elevation", "abc", storey, true},
      {&storey, "IFCBUILDINGSTOREY", "Elevation", "$", storey, true},
  };
  // Two pairs of cases are easy to confuse. "$" clears a string slot but is not a number, so a
  // REAL slot rejects it and has to be cleared with an empty text. "1a" cannot be an enumeration
  // name because it begins with a digit, so it is written as a quoted string instead.
  for (const auto& c : cases) {
    const auto applied = attrs::apply_named(*c.line, c.keyword, {{c.name, c.value}}, "IFC4", {});
    EXPECT_EQ(applied.line, c.expected) << c.name << "=" << c.value;
    EXPECT_EQ(applied.unwritten.size(), c.unwritten ? 1u : 0u) << c.name << "=" << c.value;
  }
}

// When the attribute table has no type for a slot, the new value imitates the token already there:
// "7" stays 7 over 5, becomes 7. over 5. and '7' over a string. Over .T. a text that is neither
// true nor false becomes .U., the unknown logical value.
TEST(AttributeEdits, UntypedSlotsFollowTheCurrentToken) {
  const struct {
    std::string current, value, expected;
  } cases[] = {
      {"5", "7", "7"},           {"5.", "7", "7."},         {"'x'", "7", "'7'"},         {".T.", "false", ".F."},
      {".T.", "maybe", ".U."},   {".ELEMENT.", "partial", ".PARTIAL."}, {"5", "abc", "'abc'"}, {"5", "#12", "#12"},
      {"5", "", "$"},            {"5", "1e999", "$"},
  };
  // IFCCARTESIANPOINT's only attribute is a list: no enumeration, string or REAL bit at 5.
  for (const auto& c : cases) {
    // Position 40 lies far past the six attributes of IFCRELAGGREGATES, so no type bit can apply
    // and only the current token decides. "1e999" is too large for a double and has no finite
    // value, so the result is "$" and not an infinite number.
    EXPECT_EQ(attrs::named_attribute("IFCRELAGGREGATES", 40, c.value, c.current, "IFC4"), c.expected)
        << c.current << " <- " << c.value;
  }
  // A number needs at least one digit beside the point and, if it has an exponent, at least one
  // digit there. A leading sign and either case of the exponent letter are accepted, but
  // surrounding blanks are not, so the caller trims beforehand.
  for (const char* yes : {"5", "-5.", ".5", "1E3", "+1.5e-3"}) EXPECT_TRUE(attrs::is_step_number(yes)) << yes;
  for (const char* no : {".", "e3", "1E", "1.2.3", " 5"}) EXPECT_FALSE(attrs::is_step_number(no)) << no;
}

TEST(AttributeEdits, PositionalOverrides) {
  const std::string line = "#5=IFCCARTESIANPOINT((0.,0.));";
  // The only attribute of a point is a list of lengths, so the REAL type of the slot reaches down
  // to the list members: the integers 1 and 2 are written as 1. and 2.
  EXPECT_EQ(*attrs::apply_positional(line, "IFCCARTESIANPOINT", {{0, Json::array({1, 2})}}, "IFC4"),
            "#5=IFCCARTESIANPOINT((1.,2.));");
  const std::string storey = "#2=IFCBUILDINGSTOREY('s',$,'S',$,$,$,$,$,.ELEMENT.,0.);";
  // The edits are given as 9 before 2, so the result must not depend on their order. Each index
  // refers to the record's own argument positions, and changing one argument does not shift the
  // others.
  EXPECT_EQ(*attrs::apply_positional(storey, "IFCBUILDINGSTOREY", {{9, Json(2)}, {2, Json("x")}}, "IFC4"),
            "#2=IFCBUILDINGSTOREY('s',$,'x',$,$,$,$,$,.ELEMENT.,2.);");
  EXPECT_EQ(*attrs::apply_positional(line, "IFCCARTESIANPOINT", {{1, Json(3)}}, "IFC4"), line);  // beyond the slots
  // A bad member fails the entire call instead of being replaced by "$", so no partly written list
  // comes back. The result is an error and not a changed line.
  const auto bad = attrs::apply_positional(line, "IFCCARTESIANPOINT",
                                           {{0, Json::array({1, Json{{"__nonFiniteNumber", "NaN"}}})}}, "IFC4");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("is not a legal list element"), std::string::npos);
  // The scan reports only whether an argument list can be split. Text with no record in it passes,
  // while a string left open hides the closing parenthesis and fails.
  EXPECT_TRUE(attrs::argument_list_scans("not a record"));
  EXPECT_FALSE(attrs::argument_list_scans("#1=IFCWALL('unclosed,$);"));
}

TEST(Values, TokensOfJsonValues) {
  // Folding the error into the returned text lets success and refusal be compared in the same way.
  // The real flag stands for a slot typed REAL and is off unless a case sets it.
  const auto token = [](const Json& v, bool real = false) {
    auto t = values::step_value_at(v, real, false, true);
    return t ? *t : "ERR " + t.error().message;
  };
  // Blanks are trimmed only when what remains reads as a reference or an enumeration. Ordinary
  // text keeps its blanks inside the quotes, as " x " shows two lines further down.
  EXPECT_EQ(token("  #12 "), "#12");
  EXPECT_EQ(token(".elem."), ".ELEM.");
  EXPECT_EQ(token(" x "), "' x '");
  EXPECT_EQ(token("it's"), "'it''s'");
  // Without the REAL flag a number keeps the form it had in JSON, so 1 stays an integer beside
  // 2.5. With the flag set, as in the next case, the whole list is written as REALs.
  EXPECT_EQ(token(Json::array({1, 2.5, "a"})), "(1,2.5,'a')");
  EXPECT_EQ(token(Json::array({1, 2}), true), "(1.,2.)");
  EXPECT_EQ(token(Json::object()), "'[object Object]'");
  EXPECT_EQ(token(Json{{"real", "3"}}), "3.");
  EXPECT_EQ(token(Json{{"typed", {{"type", "IfcLabel"}, {"value", "x"}}}}), "IFCLABEL('x')");
  // An infinite number on its own becomes "$", but inside a list a non-finite member is an error.
  // The error has to surface because a "$" among the members would change what the list says.
  EXPECT_EQ(token(Json{{"__nonFiniteNumber", "Infinity"}}), "$");
  EXPECT_NE(token(Json::array({1, Json{{"__nonFiniteNumber", "NaN"}}})).find("ERR Cannot write NaN as a STEP list member"),
            std::string::npos);

  // The type name is upper-cased and given the IFC prefix when it has none, so "lengthmeasure" and
  // "IfcLengthMeasure" give the same token. A name that is not an identifier is refused, since it
  // would otherwise be copied straight into the record.
  const auto typed = [](std::string_view type, const Json& v) {
    auto t = values::typed_marker(type, v);
    return t ? *t : "ERR " + t.error().message;
  };
  EXPECT_EQ(typed("IfcLengthMeasure", 2), "IFCLENGTHMEASURE(2.)");
  EXPECT_EQ(typed("lengthmeasure", 2), "IFCLENGTHMEASURE(2.)");
  // The named type decides the spelling, not the JSON value. A label turns 7 into a string, an
  // integer cuts 2.7 down to 2, a boolean takes the text "yes" as false, and a logical writes null
  // as unknown. A type the table does not know, such as IfcFoo, follows the value instead.
  EXPECT_EQ(typed("IfcLabel", 7), "IFCLABEL('7')");
  EXPECT_EQ(typed("IfcInteger", 2.7), "IFCINTEGER(2)");
  EXPECT_EQ(typed("IfcBoolean", "yes"), "IFCBOOLEAN(.F.)");
  EXPECT_EQ(typed("IfcLogical", nullptr), "IFCLOGICAL(.U.)");
  EXPECT_EQ(typed("IfcFoo", 3), "IFCFOO(3)");
  EXPECT_EQ(typed("IfcFoo", 3.5), "IFCFOO(3.5)");
  EXPECT_EQ(typed("Ifc-Label", 1), "ERR Cannot write \"Ifc-Label\" as a STEP type name: it is not an IFC identifier");
  EXPECT_EQ(typed("IfcReal", Json{{"__nonFiniteNumber", "NaN"}}), "ERR Cannot write NaN as a STEP REAL: it has no finite value");

  // The result has two layers. An empty outer value means that the slot needs no type wrapper for
  // this value and the ordinary spelling applies; a filled one holds either the wrapped token or
  // an error. The outer layer has to be tested before the inner one is read.
  const auto select = [](std::string_view keyword, std::size_t position, const Json& v) -> std::string {
    auto q = values::qualified_select(keyword, position, v);
    if (!q) return "none";
    return q->has_value() ? **q : "ERR";
  };
  EXPECT_EQ(select("IFCPROPERTYSINGLEVALUE", 2, true), "IFCBOOLEAN(.T.)");
  EXPECT_EQ(select("IFCPROPERTYSINGLEVALUE", 2, 2.5), "none");
  EXPECT_EQ(select("IFCPROPERTYSINGLEVALUE", 2, "abc"), "none");
  EXPECT_EQ(select("IFCSURFACESTYLERENDERING", 2, 0.5), "IFCNORMALISEDRATIOMEASURE(0.5)");
  // The kind of JSON value chooses the member of the select: at the same position a text becomes a
  // duration and a number becomes a ratio. The wrapper is needed because a reader could not tell
  // the two apart by position.
  EXPECT_EQ(select("IFCLAGTIME", 3, "P1D"), "IFCDURATION('P1D')");
  EXPECT_EQ(select("IFCLAGTIME", 3, 0.5), "IFCRATIOMEASURE(0.5)");
  EXPECT_EQ(select("IFCTEXTSTYLETEXTMODEL", 0, "10pt"), "IFCDESCRIPTIVEMEASURE('10pt')");

  // Position 5 of a wall is not one of its string or enumeration bits, so the last token decides.
  // The new value 5 is written as "5." over "2.0" and as "5" over "2".
  EXPECT_EQ(*values::positional_override("IFCWALL", 5, 5, "2.0", "IFC4"), "5.");
  EXPECT_EQ(*values::positional_override("IFCWALL", 5, 5, "2", "IFC4"), "5");
  // The text "x" parses to no number, so the message speaks of NaN. At this level the keyword and
  // the position are put in front of the message, which lets the reader of an export error find
  // the attribute.
  EXPECT_EQ(values::attribute_slot("IFCCARTESIANPOINT", 0, Json::array({1, Json{{"real", "x"}}}), "IFC4").error().message,
            "IFCCARTESIANPOINT attribute 0: Cannot write NaN as a STEP REAL: it has no finite value");
}

// The old arguments are matched to the new type by attribute name. An enumeration is carried over
// only if the new type has that value: SHEAR means nothing to a slab and becomes "$", while
// NOTDEFINED exists in both and is kept.
TEST(Retype, CarriesAttributesByName) {
  const std::string wall = "#1=IFCWALL('g',#2,'W',$,$,#3,#4,'T',.SHEAR.);";
  EXPECT_EQ(retype::retype_line(wall, "IFCWALL", "IfcSlab", std::nullopt, "IFC4"),
            "#1=IFCSLAB('g',#2,'W',$,$,#3,#4,'T',$);");
  EXPECT_EQ(retype::retype_line("#1=IFCWALL('g',#2,'W',$,$,#3,#4,'T',.NOTDEFINED.);", "IFCWALL", "IfcSlab",
                                std::nullopt, "IFC4"),
            "#1=IFCSLAB('g',#2,'W',$,$,#3,#4,'T',.NOTDEFINED.);");
  // A predefined type given by the caller is trimmed of blanks and dots and upper-cased before it
  // is looked up, so " .Floor. " matches FLOOR.
  EXPECT_EQ(retype::retype_line(wall, "IFCWALL", "IFCSLAB", std::string(" .Floor. "), "IFC4"),
            "#1=IFCSLAB('g',#2,'W',$,$,#3,#4,'T',.FLOOR.);");
  // A slab has no predefined type called "deck". The value is kept all the same: PredefinedType
  // becomes USERDEFINED and the text moves to ObjectType at position 4, which is where IFC expects
  // the user's own name.
  EXPECT_EQ(retype::retype_line(wall, "IFCWALL", "IFCSLAB", std::string("deck"), "IFC4"),
            "#1=IFCSLAB('g',#2,'W',$,'deck',#3,#4,'T',.USERDEFINED.);");
  // A type neither schema knows keeps the arguments; an unreadable line is returned as it is.
  EXPECT_EQ(retype::retype_line(wall, "IFCWALL", "IFCFOO", std::nullopt, "IFC4"),
            "#1=IFCFOO('g',#2,'W',$,$,#3,#4,'T',.SHEAR.);");
  EXPECT_EQ(retype::retype_line("#1=IFCWALL('g,$);", "IFCWALL", "IFCSLAB", std::nullopt, "IFC4"), "#1=IFCWALL('g,$);");
  EXPECT_TRUE(retype::known_type("IFC5", "IfcCourse"));
  EXPECT_FALSE(retype::known_type("IFC2X3", "IfcCourse"));
}

TEST(Refilter, RelationshipsAndAggregates) {
  // One record, #5, counts as removed throughout this test, so the outcomes below depend only on
  // where #5 appears and on what that slot allows.
  const auto removed = [](std::uint32_t id) { return id == 5; };
  using K = refilter::Outcome::Kind;
  const auto rel = refilter::relationship("#7=IFCRELAGGREGATES('g',#1,$,$,#2,(#4,#5,#6));", removed, std::nullopt);
  EXPECT_EQ(rel.kind, K::Rewritten);
  EXPECT_EQ(rel.text, "#7=IFCRELAGGREGATES('g',#1,$,$,#2,(#4,#6));");
  // A relationship is withheld when the removal empties its member list, and also when it takes
  // the single object on the other side, as in the next case. In both, what is left would no
  // longer relate anything.
  EXPECT_EQ(refilter::relationship("#7=IFCRELAGGREGATES('g',#1,$,$,#2,(#5));", removed, std::nullopt).kind, K::Withheld);
  EXPECT_EQ(refilter::relationship("#7=IFCRELAGGREGATES('g',#1,$,$,#5,(#4));", removed, std::nullopt).kind, K::Withheld);
  // Only the list that loses a member is written again, so its inner blanks and its comment
  // disappear. The blanks before and after the parentheses belong to the untouched text and stay.
  EXPECT_EQ(refilter::relationship("#7=IFCRELAGGREGATES('g',#1,$,$,#2, ( #4 , #5 /*c*/ ,#6 ) );", removed,
                                   std::nullopt)
                .text,
            "#7=IFCRELAGGREGATES('g',#1,$,$,#2, (#4,#6) );");
  // The lost reference sits in the last slot, position 9, which is optional in the schema. It can
  // be replaced by "$", so the relationship survives, unlike one that loses a required object.
  EXPECT_EQ(refilter::relationship("#7=IFCRELCONNECTSSTRUCTURALMEMBER('g',$,$,$,#1,#2,$,$,$,#5);", removed, std::nullopt)
                .text,
            "#7=IFCRELCONNECTSSTRUCTURALMEMBER('g',$,$,$,#1,#2,$,$,$,$);");
  // A string that reads like a reference is one item and never a reference.
  EXPECT_EQ(refilter::relationship("#7=IFCRELAGGREGATES('#5,(',#1,$,$,#2,(#4,'#5'));", removed, std::nullopt).kind,
            K::Unchanged);
  // Presentation minimum: a texture map's vertices keep three.
  EXPECT_EQ(refilter::relationship("#8=IFCTEXTUREMAP((#1),(#2,#3,#5),#9);", removed, "IFC4").kind, K::Unchanged);
  // Four vertices less one leaves three, which still meets the minimum, so the list is rewritten.
  // In the case before, three less one would leave two, and the record is left alone with #5 still
  // in it. Under IFC5 no such minimum applies and two vertices are written.
  EXPECT_EQ(refilter::relationship("#8=IFCTEXTUREMAP((#1),(#2,#3,#4,#5),#9);", removed, "IFC4").text,
            "#8=IFCTEXTUREMAP((#1),(#2,#3,#4),#9);");
  EXPECT_EQ(refilter::relationship("#8=IFCTEXTUREMAP((#1),(#2,#3,#5),#9);", removed, "IFC5").text,
            "#8=IFCTEXTUREMAP((#1),(#2,#3),#9);");

  const auto line = [&](std::string_view text, std::string_view type) {
    return refilter::filter_source_line(text, 8, type, "IFC4", removed, true);
  };
  // A list emptied by the filter becomes "$" where the attribute is optional, as with the
  // addresses of a person. The properties of a property set are required, so there the record is
  // left unchanged and still names #5.
  EXPECT_EQ(line("#8=IFCPERSON($,$,$,$,$,$,$,(#5));", "IFCPERSON").text, "#8=IFCPERSON($,$,$,$,$,$,$,$);");
  EXPECT_EQ(line("#8=IFCPROPERTYSET('g',$,'P',$,(#5));", "IFCPROPERTYSET").kind, K::Unchanged);
  EXPECT_EQ(line("#8=IFCFACE((#4,#5));", "IFCFACE").text, "#8=IFCFACE((#4));");
  // With the last argument false, lists in records that are not relationships are not filtered,
  // and the face keeps both bounds.
  EXPECT_EQ(refilter::filter_source_line("#8=IFCFACE((#4,#5));", 8, "IFCFACE", "IFC4", removed, false).kind,
            K::Unchanged);
  const auto withheld = line("#8=IFCRELVOIDSELEMENT('g',$,$,$,#5,#6);", "IFCRELVOIDSELEMENT");
  EXPECT_EQ(withheld.kind, K::Withheld);
  // For a withheld record the text field holds the warning for the user and not a record line. The
  // kind has to be checked before the text is written anywhere.
  EXPECT_TRUE(withheld.text.starts_with("Relationship #8 (IFCRELVOIDSELEMENT) was withheld from the export"));

  // Blanks and comments around the reference are ignored, but anything else beside it makes it no
  // bare reference. 4294967296 is 2 to the power of 32, one more than a 32-bit id can hold, so it
  // is rejected and not wrapped round to 0.
  for (const char* yes : {"#12", " #12 ", "/*c*/ #12", "#12 /*c*/"}) EXPECT_EQ(refilter::bare_ref(yes), 12u) << yes;
  for (const char* no : {"#", "#12a", "#-1", "$", "(#12)", "#4294967296"}) EXPECT_FALSE(refilter::bare_ref(no)) << no;
  EXPECT_TRUE(refilter::has_aggregate_rows("IFC2X3", "IFCPROPERTYSET"));
  EXPECT_FALSE(refilter::has_aggregate_rows("IFC4", "IFCWALL"));
}

// Text and index are static so that they outlive the call, and each call replaces both. The text
// must be set before it is indexed. The base sets are built for the ids that the log's mutations
// mention; ids found only among the new entities are not collected.
std::expected<Overlay, std::string> replay_of(const MutationLog& log, std::string_view source_data = "") {
  static std::string text;
  text = file(source_data);
  static std::optional<Source> source;
  source.emplace(Source::index(text));
  core::IdHashSet touched;
  for (const auto& m : log.mutations) touched.insert(m.entity_id);
  BaseSets base(*source, touched);
  return replay(log, base);
}

// Only the kind and the entity are filled in. The remaining fields keep their defaults, so a test
// that needs a type name, an attribute or a value sets it on the returned object.
LogMutation mutation(MutationKind kind, std::uint32_t entity) {
  LogMutation m;
  m.kind = kind;
  m.entity_id = entity;
  return m;
}

LogMutation attribute(std::uint32_t entity, std::string name, Json value) {
  LogMutation m = mutation(MutationKind::UpdateAttribute, entity);
  m.attribute_name = std::move(name);
  m.new_value = std::move(value);
  return m;
}

TEST(Replay, FoldsTheLog) {
  {
    // A later edit of the same attribute replaces the value but keeps the place of the first:
    // Name, Description, Name folds to Name "C" and then Description "B". Values are turned into
    // text here, so 12 becomes "12" and the list of 1 and 2 becomes "1,2".
    auto log = MutationLog::of({attribute(1, "Name", "A"), attribute(1, "Description", "B"), attribute(1, "Name", "C"),
                                attribute(2, "Name", 12), attribute(2, "Tag", true), attribute(3, "Name", Json::array({1, 2})),
                                attribute(3, "Tag", Json::object())});
    // The new value is never set, which differs from setting it to null. An edit without a value
    // is skipped and entity 4 does not enter the order, whereas an explicit null is refused
    // further down.
    LogMutation absent = mutation(MutationKind::UpdateAttribute, 4);
    absent.attribute_name = "Name";
    log.mutations.push_back(absent);
    const auto overlay = replay_of(log);
    ASSERT_TRUE(overlay.has_value());
    EXPECT_EQ(overlay->attribute_order, (std::vector<std::uint32_t>{1, 2, 3}));
    const auto& one = overlay->named_edits.at(1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].name, "Name");
    EXPECT_EQ(one[0].value, "C");
    EXPECT_EQ(one[1].value, "B");
    EXPECT_EQ(overlay->named_edits.at(2)[0].value, "12");
    EXPECT_EQ(overlay->named_edits.at(2)[1].value, "true");
    EXPECT_EQ(overlay->named_edits.at(3)[0].value, "1,2");
    EXPECT_EQ(overlay->named_edits.at(3)[1].value, "[object Object]");
  }
  {
    std::vector<LogMutation> ms;
    // A positional edit carries its index in the name after an "@". Fractions, negative numbers,
    // letters and a missing "@" are skipped without an error. A lone "@" counts as index 0, so the
    // list ends up with positions 3 and 0.
    for (const char* name : {"@3", "@1.5", "@-1", "@x", "3", "@"}) {
      LogMutation m = mutation(MutationKind::UpdatePositionalAttribute, 9);
      m.attribute_name = name;
      m.new_value = 1;
      ms.push_back(m);
    }
    const auto overlay = replay_of(MutationLog::of(ms));
    const auto& list = overlay->positional_edits.at(9);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, 3u);
    EXPECT_EQ(list[1].first, 0u);
  }
  {
    // The last retype with a name wins and the entity is listed once in the order. The third
    // mutation has an empty type name and is ignored; its new value "IfcBeam" is not used in its
    // place.
    LogMutation retype = mutation(MutationKind::UpdateEntityType, 5);
    retype.entity_type = " IfcWallStandardCase ";
    LogMutation again = retype;
    again.entity_type = "IfcSlab";
    LogMutation empty = retype;
    empty.entity_type = "";
    empty.new_value = "IfcBeam";
    const auto overlay = replay_of(MutationLog::of({retype, again, empty}));
    EXPECT_EQ(overlay->retype_order, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(overlay->retypes.at(5).type_name, "IfcSlab");
    // A type name needs letters after the prefix and may hold neither an underscore nor a hyphen.
    // The message names the entity, so that the faulty entry can be found in a long log.
    for (const char* bad : {"IFC", "IFC_WALL", "IFCWALL-X"}) {
      LogMutation m = retype;
      m.entity_type = bad;
      EXPECT_EQ(replay_of(MutationLog::of({m})).error(),
                std::string("setEntityType: \"") + bad + "\" is not a recognizable IFC entity name (entity #5)");
    }
  }
  {
    // Checked over the whole log first, in this order.
    LogMutation unknown = mutation(MutationKind::Unrecognised, 7);
    // The null value stands first in the log, yet the unknown kind is the one reported. The two
    // checks are separate passes, so the order of the mutations does not change which refusal
    // appears.
    LogMutation null_value = attribute(6, "Name", nullptr);
    EXPECT_EQ(replay_of(MutationLog::of({null_value, unknown})).error(),
              "a mutation of an unrecognised `type` (entity #7) cannot be applied");
    EXPECT_EQ(replay_of(MutationLog::of({null_value})).error(),
              "UPDATE_ATTRIBUTE Name on entity #6 has a null newValue, which has no STEP spelling; clear an attribute "
              "with an empty string");
    EXPECT_TRUE(replay_of(MutationLog::of({mutation(MutationKind::CreateEntity, 100)}))
                    .error()
                    .starts_with("CREATE_ENTITY #100 carries no payload in `newEntities`"));
  }
  {
    // Entity 100 is created, edited, deleted and edited again, and nothing of it remains, neither
    // the edit before the deletion nor the one after. Both payloads with id 100 go too. Entity 101
    // has a payload but no creation in the log, and it is still kept.
    MutationLog log = MutationLog::of({mutation(MutationKind::CreateEntity, 100), attribute(100, "Name", "x"),
                                       mutation(MutationKind::DeleteEntity, 100), attribute(100, "Tag", "y"),
                                       attribute(8, "Name", "z"), mutation(MutationKind::DeleteEntity, 8)});
    log.new_entities = {{100, "IfcWall", {}}, {101, "IfcSlab", {}}, {100, "IfcBeam", {}}};
    const auto overlay = replay_of(log);
    EXPECT_TRUE(overlay->deleted_ids.contains(100));
    EXPECT_EQ(overlay->created(100), nullptr);
    EXPECT_FALSE(overlay->named_edits.contains(100));
    ASSERT_EQ(overlay->new_entities.size(), 1u);
    EXPECT_EQ(overlay->new_entities[0].express_id, 101u);
    // The highest new id is taken from the entities that are left, which here is 101.
    EXPECT_EQ(overlay->max_new_id, 101u);
    // A source entity keeps its edits when deleted.
    EXPECT_TRUE(overlay->deleted_ids.contains(8));
    EXPECT_TRUE(overlay->named_edits.contains(8));
  }
}

// A small model with the links that matter when something is deleted: wall #20 holds opening #30,
// door #40 fills it, #50 places both walls and the door in the storey, and #62 ties the property
// set to #20 and #40. #50 names #70 before that record appears. Several tests rely on the twelve
// records and their order.
constexpr std::string_view kHouse =
    "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#10=IFCBUILDINGSTOREY('s1',#1,'S1',$,$,$,$,$,.ELEMENT.,0.);\n"
    "#20=IFCWALL('w1',#1,'W',$,$,$,$,$,.STANDARD.);\n"
    "#30=IFCOPENINGELEMENT('o1',#1,'O',$,$,$,$,$,$);\n"
    "#40=IFCDOOR('d1',#1,'D',$,$,$,$,$,$,$,$,$,$);\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('r1',#1,$,$,(#20,#40,#70),#10);\n"
    "#51=IFCRELVOIDSELEMENT('r2',#1,$,$,#20,#30);\n"
    "#52=IFCRELFILLSELEMENT('r3',#1,$,$,#30,#40);\n"
    "#60=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
    "#61=IFCPROPERTYSET('p1',#1,'Pset_WallCommon',$,(#60));\n"
    "#62=IFCRELDEFINESBYPROPERTIES('r4',#1,$,$,(#20,#40),#61);\n"
    "#70=IFCWALL('w2',#1,'W2',$,$,$,$,$,$);\n";

TEST(ExportWithLog, DeletesRecordsAndFiltersRelationships) {
  const std::string source = file(kHouse);
  // Of twelve records three are deleted and three relationships fall with them, #51, #52 and #62,
  // which leaves six. #50 survives because #70 is still a member of its list.
  const auto out = export_step_with_log(
      source, {},
      MutationLog::of({mutation(MutationKind::DeleteEntity, 20), mutation(MutationKind::DeleteEntity, 30),
                       mutation(MutationKind::DeleteEntity, 40)}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(data_of(out->bytes),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
            "#10=IFCBUILDINGSTOREY('s1',#1,'S1',$,$,$,$,$,.ELEMENT.,0.);\n"
            "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('r1',#1,$,$,(#70),#10);\n"
            "#60=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
            "#61=IFCPROPERTYSET('p1',#1,'Pset_WallCommon',$,(#60));\n"
            "#70=IFCWALL('w2',#1,'W2',$,$,$,$,$,$);\n");
  // The void and fill relationships lose a single-valued slot: withheld with a warning each; the
  // property relationship of deleted members only is withheld silently.
  ASSERT_EQ(out->stats.warnings.size(), 2u);
  EXPECT_TRUE(out->stats.warnings[0].starts_with("Relationship #51 (IFCRELVOIDSELEMENT) was withheld"));
  EXPECT_EQ(out->stats.source_records, 12u);
  EXPECT_EQ(out->stats.lines_written, 6u);
  EXPECT_EQ(out->stats.dangling_references, 0u);
  // Deletions, and the relationships filtered because of them, do not count as modifications. With
  // a count of zero the header gets no note about a re-export.
  EXPECT_EQ(out->stats.modified, 0u);
  EXPECT_EQ(out->bytes.find("Re-exported by korvo"), std::string::npos);
}

TEST(ExportWithLog, RewritesEditedRecordsAndCopiesTheRest) {
  // Records out of order and with Latin-1 bytes: the untouched ones are copied byte for byte, sorted.
  const std::string source = file(
      "#3=IFCWALL('w',$,'W\xe9',$,$,$,$,$,$);\n#2=IFCBUILDINGSTOREY('s',$,'S',$,$,$,$,$,.ELEMENT.,0.);\n"
      "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n");
  // The retype and the two attribute edits touch two records, so the modified count below is 2
  // although the log has three entries. The predefined type is given in lower case and written as
  // FLOOR.
  LogMutation retype = mutation(MutationKind::UpdateEntityType, 3);
  retype.entity_type = "IfcSlab";
  retype.predefined_type = "floor";
  const auto out = export_step_with_log(
      source, {}, MutationLog::of({attribute(2, "Elevation", "3.5"), attribute(2, "Name", "Level 1"), retype}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(data_of(out->bytes),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
            "#2=IFCBUILDINGSTOREY('s',$,'Level 1',$,$,$,$,$,.ELEMENT.,3.5);\n"
            "#3=IFCSLAB('w',$,'W\xe9',$,$,$,$,$,.FLOOR.);\n");
  EXPECT_EQ(out->stats.modified, 2u);
  EXPECT_NE(out->bytes.find("Re-exported by korvo, 2 modifications"), std::string::npos);
  ASSERT_EQ(out->stats.warnings.size(), 1u);  // the retyped record holds bytes that are not UTF-8
  EXPECT_NE(out->stats.warnings[0].find("not UTF-8"), std::string::npos);

  // A value that does not fit a REAL slot does not stop the export. The record is written without
  // that edit, the counter goes up, and the warning quotes the rejected text.
  const auto unwritten = export_step_with_log(source, {}, MutationLog::of({attribute(2, "Elevation", "high")}));
  ASSERT_TRUE(unwritten.has_value());
  EXPECT_EQ(unwritten->stats.unwritten_reals, 1u);
  EXPECT_EQ(unwritten->stats.warnings[0],
            "entity #2: attribute Elevation not written - \"high\" is not a number and the slot is REAL-typed");
}

TEST(ExportWithLog, RefusesWhatItCannotWriteFaithfully) {
  const std::string source = file(kHouse);
  // Returns an empty text when the export unexpectedly succeeds, so that the comparison at the
  // call fails as well and the error is not read from a result that has none.
  const auto message = [&](const MutationLog& log, step_api::StepOptions options = {}) {
    auto out = export_step_with_log(source, options, log);
    EXPECT_FALSE(out.has_value());
    if (out) return std::string();
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidInput);
    return out.error().message();
  };
  step_api::StepOptions included;
  included.ids = std::vector<std::uint32_t>{1};
  EXPECT_EQ(message(MutationLog{}, included), "export_step_with_log: `included` is not supported with a mutation log");
  step_api::StepOptions edits;
  edits.attribute_mutations.push_back({"$", 2, 20});
  EXPECT_EQ(message(MutationLog{}, edits),
            "export_step_with_log: pass edits in the log, not in StepOptions' attribute/property/copy-on-write vectors");
  // Created ids have to be free in the source. A clash suggests that the log belongs to another
  // file, and its other ids could then point at unrelated records, so the whole export is refused.
  MutationLog reuse = MutationLog::of({mutation(MutationKind::CreateEntity, 20)});
  reuse.new_entities = {{20, "IfcWall", {}}};
  EXPECT_EQ(message(reuse),
            "export_step_with_log: created entity #20 reuses source id #20: the log was not written against this file");
  // A deleted record that an untouched, unfiltered record still names: the output would not be closed.
  EXPECT_EQ(message(MutationLog::of({mutation(MutationKind::DeleteEntity, 1)})),
            "export_step_with_log: record #10 (IFCBUILDINGSTOREY) names #1, which this export leaves out");
  // The last two names fail for different reasons than the first two: "IFC2WALL" has a digit
  // directly after the prefix and "XYZWALL" lacks the prefix. A digit further along is fine, as in
  // IfcAxis2Placement3D.
  for (const char* bad : {"IfcWall-2", "Ifc", "IFC2WALL", "XYZWALL"}) {
    MutationLog created = MutationLog::of({mutation(MutationKind::CreateEntity, 500)});
    created.new_entities = {{500, bad, {}}};
    EXPECT_EQ(message(created),
              std::string("export_step_with_log: created entity #500: \"") + bad + "\" is not a recognizable IFC entity name");
  }
  // The name is well formed, so only a check against the schema of the file can reject it. The
  // source declares IFC4, where this type does not exist.
  LogMutation retype = mutation(MutationKind::UpdateEntityType, 20);
  retype.entity_type = "IfcCourse";  // IFC4X3 only
  EXPECT_EQ(message(MutationLog::of({retype})),
            "export_step_with_log: setEntityType: \"IfcCourse\" is not a recognizable IFC entity name (entity #20)");
}

// A relationship that loses its wall is withheld; a record that names it, before it in the file or
// after, would name a record the output lacks: the export is refused, naming the first such record.
TEST(ExportWithLog, RefusesReferencesToWithheldRecordsEitherWay) {
  // Deleting wall #5 makes #7 lose a required object, so #7 is withheld although the log does not
  // mention it. A record that names #7 is thus broken only indirectly.
  const std::string tail =
      "#5=IFCWALL('w',$,'W',$,$,$,$,$,$);\n#6=IFCOPENINGELEMENT('o',$,'O',$,$,$,$,$,$);\n"
      "#7=IFCRELVOIDSELEMENT('r',$,$,$,#5,#6);\n";
  // In the first case #2 is read before #7 is known to be withheld and #9 after it. Both name #7,
  // and the message must report #2. This only works if references to later records are checked
  // again once the outcome of those records is known.
  const struct {
    std::string data;
    const char* refusal;
  } cases[] = {
      {"#2=IFCPROPERTYREFERENCEVALUE('P',$,$,#7);\n" + tail + "#9=IFCPROPERTYREFERENCEVALUE('Q',$,$,#7);\n",
       "export_step_with_log: record #2 (IFCPROPERTYREFERENCEVALUE) names #7, which this export leaves out"},
      {tail + "#9=IFCPROPERTYREFERENCEVALUE('Q',$,$,#7);\n",
       "export_step_with_log: record #9 (IFCPROPERTYREFERENCEVALUE) names #7, which this export leaves out"},
  };
  for (const auto& c : cases) {
    const auto out = export_step_with_log(file(c.data), {}, MutationLog::of({mutation(MutationKind::DeleteEntity, 5)}));
    ASSERT_FALSE(out.has_value()) << out->bytes;
    EXPECT_EQ(out.error().message(), c.refusal);
  }
  // Without the records that name it, the relationship is withheld with its warning.
  const auto out = export_step_with_log(file(tail), {}, MutationLog::of({mutation(MutationKind::DeleteEntity, 5)}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(data_of(out->bytes), "#6=IFCOPENINGELEMENT('o',$,'O',$,$,$,$,$,$);\n");
  EXPECT_EQ(out->stats.dangling_references, 0u);
}

// Written in another schema, every record goes through the conversion after the log's edits:
// IFC2X3 walls lose PredefinedType, the header declares the target (IFC4X3 as "IFC4X3_ADD2"), and
// the deleted wall leaves the containment as it does without conversion. The file's own schema as
// a target converts nothing: the output is the one without a target.
TEST(ExportWithLog, ConvertsToAnotherSchema) {
  const std::string source = file(kHouse);
  const auto log = MutationLog::of({attribute(20, "Name", "W-1"), mutation(MutationKind::DeleteEntity, 70)});
  // A failed export is reported here and an empty result is returned, so the comparisons that
  // follow fail with a message instead of reading a value that is absent.
  const auto run = [&](std::optional<std::string> target) {
    step_api::StepOptions options;
    options.target_schema = std::move(target);
    auto out = export_step_with_log(source, options, log);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.has_value() ? *out : LogExport{};
  };
  const LogExport plain = run(std::nullopt);
  const LogExport old = run("IFC2X3");
  EXPECT_NE(old.bytes.find("FILE_SCHEMA(('IFC2X3'));"), std::string::npos) << old.bytes;
  // Only the name edit is counted. Records changed by the conversion to another schema do not add
  // to the number of modifications.
  EXPECT_NE(old.bytes.find("Re-exported by korvo, 1 modification'"), std::string::npos) << old.bytes;
  const std::string old_data = data_of(old.bytes);
  // The edited name and the eight arguments show both steps at work: the edit is applied to the
  // nine-argument record first, and the conversion then drops the last argument.
  EXPECT_NE(old_data.find("#20=IFCWALL('w1',#1,'W-1',$,$,$,$,$);\n"), std::string::npos) << old_data;
  EXPECT_NE(old_data.find("(#20,#40),#10);\n"), std::string::npos) << old_data;
  EXPECT_EQ(old_data.find("#70="), std::string::npos) << old_data;
  EXPECT_EQ(old.stats.dangling_references, 0u);

  const LogExport newer = run("IFC4X3");
  EXPECT_NE(newer.bytes.find("FILE_SCHEMA(('IFC4X3_ADD2'));"), std::string::npos) << newer.bytes;
  const std::string new_data = data_of(newer.bytes);
  EXPECT_NE(new_data.find("#20=IFCWALL('w1',#1,'W-1',$,$,$,$,$,.STANDARD.);\n"), std::string::npos) << new_data;
  EXPECT_EQ(new_data.find("#70="), std::string::npos) << new_data;
  EXPECT_EQ(newer.stats.lines_written, plain.stats.lines_written);

  const LogExport same = run("IFC4");
  EXPECT_EQ(same.bytes, plain.bytes);
  EXPECT_NE(plain.bytes.find("FILE_SCHEMA(('IFC4'));"), std::string::npos);
}

TEST(ExportWithLog, WritesCreatedEntities) {
  const std::string source = file("#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n#2=IFCBUILDINGSTOREY('s',#1,'S',$,$,$,$,$,.ELEMENT.,0.);\n");
  // The log creates 501 before 500, and the output keeps that order instead of sorting as it does
  // for source records. The edit of "tag" is dropped because attribute names are compared exactly.
  MutationLog log = MutationLog::of({mutation(MutationKind::CreateEntity, 501), mutation(MutationKind::CreateEntity, 500),
                                     mutation(MutationKind::CreateEntity, 502), attribute(501, "Tag", "T-1"),
                                     attribute(501, "tag", "dropped")});
  // The first payload has three arguments, and the edit of Tag lands at position 7. Positions 3 to
  // 6 are filled with "$" and position 8 closes the record, giving nine. The second payload is
  // empty and has no named edit, so it is written with no arguments at all.
  log.new_entities = {{501, "ifcwall", {"2O2Fr$t4X7Zf8NOew3FNld", "#1", "W"}},
                      {500, "IfcWall", {}},
                      {502, "IfcRelContainedInSpatialStructure",
                       {"3O2Fr$t4X7Zf8NOew3FNld", "#1", nullptr, nullptr, Json::array({"#501", "#500"}), "#2"}}};
  const auto out = export_step_with_log(source, {}, log);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Created lines keep the log's order; a named edit past the record's arguments fills with "$".
  EXPECT_EQ(data_of(out->bytes),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n#2=IFCBUILDINGSTOREY('s',#1,'S',$,$,$,$,$,.ELEMENT.,0.);\n"
            "#501=IFCWALL('2O2Fr$t4X7Zf8NOew3FNld',#1,'W',$,$,$,$,'T-1',$);\n"
            "#500=IFCWALL();\n"
            "#502=IFCRELCONTAINEDINSPATIALSTRUCTURE('3O2Fr$t4X7Zf8NOew3FNld',#1,$,$,(#501,#500),#2);\n");
  EXPECT_EQ(out->stats.additions, 3u);
  // Deleting a created entity takes it out of what names it.
  log.mutations.push_back(mutation(MutationKind::DeleteEntity, 500));
  const auto without = export_step_with_log(source, {}, log);
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_NE(without->bytes.find("IFCRELCONTAINEDINSPATIALSTRUCTURE('3O2Fr$t4X7Zf8NOew3FNld',#1,$,$,(#501),#2);"),
            std::string::npos);
}

// References from created records are settled once the body is written: to a created record later
// in the log, to one the log deletes again (refused), to one neither the file nor the log has.
TEST(ExportWithLog, ClosesReferencesOfCreatedEntities) {
  const std::string source = file("#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n");
  // A missing target is treated in two ways. #601 is known to the log and deleted, so a reference
  // to it would be broken by this export and is refused. #999 is known to nobody, so the reference
  // is written as given and counted with the dangling references of the source.
  const struct {
    const char* location;
    bool delete_point;
    const char* refusal;  // none: written
    std::uint64_t source_dangling;
  } cases[] = {
      {"#601", false, nullptr, 0},
      {"#601", true, "export_step_with_log: record #600 (IFCAXIS2PLACEMENT3D) names #601, which this export leaves out",
       0},
      {"#999", false, nullptr, 1},
  };
  for (const auto& c : cases) {
    MutationLog log =
        MutationLog::of({mutation(MutationKind::CreateEntity, 600), mutation(MutationKind::CreateEntity, 601)});
    if (c.delete_point) log.mutations.push_back(mutation(MutationKind::DeleteEntity, 601));
    // The placement comes before the point it names, so the reference cannot be judged when the
    // line is written. The coordinates 0 and 2 come out as 0. and 2. because the slot is a list of
    // REALs.
    log.new_entities = {{600, "IfcAxis2Placement3D", {c.location, nullptr, nullptr}},
                        {601, "IfcCartesianPoint", {Json::array({0.5, 0, 2})}}};
    const auto out = export_step_with_log(source, {}, log);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(out.has_value()) << out->bytes;
      EXPECT_EQ(out.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.location << ": " << out.error().message();
    EXPECT_EQ(data_of(out->bytes), std::string("#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n#600=IFCAXIS2PLACEMENT3D(") +
                                       c.location + ",$,$);\n#601=IFCCARTESIANPOINT((0.5,0.,2.));\n");
    EXPECT_EQ(out->stats.dangling_references, 0u);
    EXPECT_EQ(out->stats.source_dangling_references, c.source_dangling) << c.location;
  }
}

TEST(ExportWithLog, Georeferencing) {
  // A key missing from the JSON leaves the matching field unset, which is not the same as an empty
  // object. That is how the cases below can change the projected system alone, without a map
  // conversion.
  const auto run = [](std::string_view records, const Json& georef, std::string_view schema = "IFC4") {
    MutationLog log;
    GeorefMutations g;
    if (georef.contains("projectedCRS")) g.projected_crs = georef["projectedCRS"];
    if (georef.contains("mapConversion")) g.map_conversion = georef["mapConversion"];
    if (georef.contains("sourceCrs")) g.source_crs = georef["sourceCrs"].get<std::vector<std::uint32_t>>();
    log.georef = g;
    return export_step_with_log(file(records, schema), {}, log);
  };
  constexpr std::string_view kContexts =
      "#5=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Plan',2,1.E-05,#9,$);\n"
      "#6=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#9,$);\n"
      "#9=IFCAXIS2PLACEMENT3D(#10,$,$);\n#10=IFCCARTESIANPOINT((0.,0.,0.));\n";
  {
    // An existing CRS: a text becomes a quoted string, an empty one "$"; an empty Name is kept.
    const auto out = run(std::string(kContexts) + "#20=IFCPROJECTEDCRS('EPSG:1',$,$,$,$,'Z',$);\n",
                         {{"projectedCRS", {{"name", ""}, {"description", "d"}, {"mapZone", ""}, {"mapUnit", "Millimeters"}}}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The map zone 'Z' is cleared by the empty text, while the empty name leaves 'EPSG:1' in place
    // because a projected system needs one. The unit becomes a new record, numbered 21 because 20
    // is the highest id in the source.
    EXPECT_NE(out->bytes.find("#20=IFCPROJECTEDCRS('EPSG:1','d',$,$,$,$,#21);"), std::string::npos);
    EXPECT_NE(out->bytes.find("#21=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);"), std::string::npos);
  }
  {
    // New records: unit records, CRS, then the conversion on the three-dimensional model context.
    const auto out = run(kContexts, {{"projectedCRS", {{"name", "EPSG:7856"}, {"description", 0}, {"mapUnit", "foot"}}},
                                     {"mapConversion", {{"eastings", 1}, {"northings", 2}, {"orthogonalHeight", 3},
                                                        {"factorX", 1}, {"factorY", 1}, {"factorZ", 1}}}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const std::string data = data_of(out->bytes);
    // The highest source id is 10, so the projected system takes #11 and its unit records #12 to
    // #15, though the units are written first. A foot is stored as 0.3048 metres. The conversion
    // attaches to #6 and not #5, because #5 has only two dimensions.
    EXPECT_NE(data.find("#12=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n#13=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
                        "#14=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#13);\n"
                        "#15=IFCCONVERSIONBASEDUNIT(#12,.LENGTHUNIT.,'FOOT',#14);\n"
                        "#11=IFCPROJECTEDCRS('EPSG:7856',$,$,$,$,$,#15);\n"
                        "#16=IFCMAPCONVERSION(#6,#11,1.,2.,3.,$,$,$);\n"),
              std::string::npos)
        << data;
    EXPECT_EQ(out->stats.warnings.size(), 1u);  // no scaled conversion in IFC4
    // Only the projected system and the conversion count as additions; the four unit records that
    // support them do not.
    EXPECT_EQ(out->stats.additions, 2u);
    const auto scaled = run(kContexts, {{"projectedCRS", {{"name", "EPSG:7856"}}},
                                        {"mapConversion", {{"eastings", 1}, {"northings", 2}, {"orthogonalHeight", 3},
                                                           {"factorX", 1}, {"factorY", 1}, {"factorZ", 2}}}},
                            "IFC4X3_ADD2");
    // The later schema has a record type for scaled conversions, so the three factors follow the
    // eight arguments of the plain conversion. In IFC4 they were left out, with a warning.
    EXPECT_NE(scaled->bytes.find("=IFCMAPCONVERSIONSCALED(#6,#11,1.,2.,3.,$,$,$,1.,1.,2.);"), std::string::npos);
  }
  const auto failure = [&](const Json& georef, std::string_view schema = "IFC4") {
    const auto out = run(kContexts, georef, schema);
    return out ? std::string() : out.error().message();
  };
  EXPECT_EQ(failure({{"projectedCRS", {{"name", "EPSG:1"}}}}),
            "export_step_with_log: Georeferencing was not exported: no position was given for the new IfcProjectedCRS.");
  // This request lacks a name and two of the three coordinates, and the name is what gets
  // reported. In the IFC2X3 case further down, the schema is likewise reported before the missing
  // position.
  EXPECT_EQ(failure({{"projectedCRS", {{"description", "x"}}}, {"mapConversion", {{"eastings", 1}}}}),
            "export_step_with_log: Georeferencing was not exported: the IfcProjectedCRS needs a Name.");
  EXPECT_EQ(failure({{"projectedCRS", {{"name", "EPSG:1"}}}, {"mapConversion", {{"eastings", 1}}}}),
            "export_step_with_log: Georeferencing was not exported: Cannot create IfcMapConversion from a partial "
            "edit: Eastings, Northings and OrthogonalHeight are all required.");
  EXPECT_EQ(failure({{"projectedCRS", {{"name", "EPSG:1"}}}}, "IFC2X3"),
            "export_step_with_log: Georeferencing creation and editing requires IFC4 or newer. IFC2X3 does not "
            "support IfcProjectedCRS or IfcMapConversion.");
}

TEST(ExportWithLog, CountsWhatTheSourceAlreadyLacked) {
  // Reference #99 was already missing in the source, so it is copied and counted instead of
  // refused. Of the two records with id 2 the later one is used and written once, so the output
  // holds the slab and not the wall.
  const std::string source = file("#1=IFCWALL('w',#99,$,$,$,$,$,$,$);\n#2=IFCWALL('w',$,$,$,$,$,$,$,$);\n#2=IFCSLAB('s',$,$,$,$,$,$,$,$);\n");
  const auto out = export_step_with_log(source, {}, MutationLog::of({attribute(1, "Name", "x")}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stats.source_dangling_references, 1u);
  EXPECT_EQ(out->stats.duplicate_ids, 1u);
  EXPECT_TRUE(out->stats.warnings[0].starts_with("Entity #2 appears more than once in the source"));
  EXPECT_EQ(data_of(out->bytes), "#1=IFCWALL('w',#99,'x',$,$,$,$,$,$);\n#2=IFCSLAB('s',$,$,$,$,$,$,$,$);\n");
}

// A spliced export is the same file as the whole one, with the same statistics and refusals: the
// records copied as they stand are runs of the source (one run for records that follow each other
// with one line feed between them), the rest is the writer's text. Lines ending in CR LF, text
// between records, ids out of order, duplicates, withheld relationships, forward references and an
// IFC2X3 file (which is never spliced) each take the runs a different way.
TEST(ExportWithLog, SplicedIsTheWholeFile) {
  // Puts a carriage return before every line feed, in the header as well as the data, so the whole
  // source has one kind of line ending.
  const auto crlf = [](std::string text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  // In the house these edits leave three stretches of untouched records: #1 with #10, then #30
  // alone, then #60 with #61. Between them lie deleted, withheld or rewritten records, and #70 is
  // rewritten because its name changes.
  const MutationLog house_edits = MutationLog::of(
      {mutation(MutationKind::DeleteEntity, 20), attribute(70, "Name", "W2b"), mutation(MutationKind::DeleteEntity, 40)});
  const std::string refused_tail =
      "#5=IFCWALL('w',$,'W',$,$,$,$,$,$);\n#6=IFCOPENINGELEMENT('o',$,'O',$,$,$,$,$,$);\n"
      "#7=IFCRELVOIDSELEMENT('r',$,$,$,#5,#6);\n";
  // Several cases have no record #5. For them this log is not empty, yet it changes nothing, so
  // the whole file is copied.
  const MutationLog delete_5 = MutationLog::of({mutation(MutationKind::DeleteEntity, 5)});
  // Sorting also splits runs. With the source order 9, 3, 4, 3 the output takes the last record,
  // then #4, then the first, which are three separate places. Comments or blank lines between
  // records do not split a run. The count of 0 for the refused cases is not compared.
  const struct {
    const char* name;
    std::string source;
    const MutationLog* log;
    std::size_t runs;  // records copied one after another are one run, whatever separates them in the source
  } cases[] = {
      {"line feeds", file(kHouse), &house_edits, 3},
      {"CR LF", crlf(file(kHouse)), &house_edits, 3},
      {"text between records",
       file("#1=IFCWALL('a',$,$,$,$,$,$,$,$);  \n/* c */\n#2=IFCWALL('b',$,$,$,$,$,$,$,$);\n\n#3=IFCWALL('c',$,$,$,$,$,$,$,"
            "$);\n#4=IFCWALL('d',$,$,$,$,$,$,$,$);"),
       &delete_5, 1},
      {"ids out of order, a duplicate",
       file("#9=IFCWALL('a',$,$,$,$,$,$,$,$);\n#3=IFCWALL('b',#9,$,$,$,$,$,$,$);\n#4=IFCWALL('c',$,$,$,$,$,$,$,$);\n"
            "#3=IFCSLAB('d',$,$,$,$,$,$,$,$);\n"),
       &delete_5, 3},
      {"refused, backward", file(refused_tail + "#9=IFCPROPERTYREFERENCEVALUE('Q',$,$,#7);\n"), &delete_5, 0},
      {"refused, forward", file("#2=IFCPROPERTYREFERENCEVALUE('P',$,$,#7);\n" + refused_tail), &delete_5, 0},
      {"withheld relationship", file(refused_tail), &delete_5, 1},
      {"IFC2X3", file(kHouse, "IFC2X3"), &house_edits, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = export_step_with_log(c.source, {}, *c.log);
    const auto spliced = export_step_with_log_spliced(c.source, {}, *c.log);
    ASSERT_EQ(whole.has_value(), spliced.has_value());
    // Both exports must fail together and with the same message. There is no output to compare
    // after a refusal, so the case ends here.
    if (!whole) {
      EXPECT_EQ(spliced.error().message(), whole.error().message());
      continue;
    }
    // Runs are places in the source, so flattening needs the same source text that was exported.
    // The size is computed without flattening and has to agree with the length of the flattened
    // text.
    EXPECT_EQ(spliced->file.flatten(c.source), whole->bytes);
    EXPECT_EQ(spliced->file.size(), whole->bytes.size());
    EXPECT_EQ(spliced->file.runs.size(), c.runs);
    const LogExportStats& a = whole->stats;
    const LogExportStats& b = spliced->stats;
    EXPECT_EQ(b.warnings, a.warnings);
    EXPECT_EQ(std::tuple(b.lines_written, b.source_records, b.additions, b.modified, b.dangling_references,
                         b.source_dangling_references, b.duplicate_ids),
              std::tuple(a.lines_written, a.source_records, a.additions, a.modified, a.dangling_references,
                         a.source_dangling_references, a.duplicate_ids));
  }
}

}  // namespace
}  // namespace korvo::exports::step_log
