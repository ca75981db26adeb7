// Property value rendering, the property query index, property rows, the catalogue and attribute
// strings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_data_util.hpp"
#include "native_query/js_value.hpp"
#include "native_query/query_index.hpp"

namespace ostrel::native_query {

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// JsVal and outside the unnamed one below. The kind is printed as well because different values
// can render alike, such as the boolean true and the text "true".
void PrintTo(const JsVal& v, std::ostream* os) {
  *os << "JsVal(kind " << static_cast<int>(v.kind()) << ": " << js_string(v) << ")";
}

namespace {

using native_model::ModelRef;
using testing::model_of;
using testing::Reader;

// The rows pin where the notation changes: 1e20 is written out but 1e21 takes an exponent, and
// 1e-6 is written out but 1e-7 is not. Digits are the fewest that read back as the same double,
// hence 0.30000000000000004 for 0.1 + 0.2, and negative zero loses its sign.
TEST(JsNumber, EcmaScriptNumberToString) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {999999999999999868928.0, "999999999999999900000"},  // the largest double below 1e21
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
      {-0.0, "0"},
      {0.0, "0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123, "123"},
      {1e20, "100000000000000000000"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1.5e300, "1.5e+300"},
      {1.25e-7, "1.25e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {-1e-7, "-1e-7"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(js_number(x), want) << want;
}

// Null renders as "null" on its own but as nothing inside an array, and nested arrays are joined
// with the same comma, so 1, null, "a", [2, 3] becomes "1,,a,2,3".
TEST(JsString, ValuesAndArrays) {
  EXPECT_EQ(js_string(JsVal(JsArray{1.0, JsVal(), "a", JsArray{2.0, 3.0}})), "1,,a,2,3");
  EXPECT_EQ(js_string(JsVal(JsArray{})), "");
  EXPECT_EQ(js_string(JsVal()), "null");
  EXPECT_EQ(js_string(JsVal(true)), "true");
  EXPECT_EQ(js_string(JsVal(JsArray{1.0, JsArray{JsVal(), 2.0}})), "1,,2");
  // Five entries leave two strings. The typed pair gives its second part, "a"; null and the words
  // "null" and "undefined" are dropped; the array of three numbers is joined to "1,2,3".
  EXPECT_EQ(list_strings({JsArray{"IFCLABEL", "a"}, JsVal(), "null", "undefined", JsArray{1.0, 2.0, 3.0}}),
            (std::vector<std::string>{"a", "1,2,3"}));
}

// The rendered value of the record #1 written as `record` (with other records beside it).
JsVal value_of(const std::string& record, const std::string& others = "") {
  // The records in `others` must not use #1 again: the later record of a repeated id wins and
  // would replace the one under test.
  const auto model = model_of("#1=" + record + ";\n" + others);
  auto decoder = model->any_decoder();
  const auto js = decode_js(*model, decoder, 1);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and a null value returned by hand. The recorded failure matters for rows that expect null,
  // which would otherwise pass.
  EXPECT_TRUE(js) << record;
  if (!js) return {};
  // A complex property holds only references to its members, so rendering it needs the model and
  // the decoder. The other kinds are rendered from their own attributes alone.
  if (js->keyword == "IFCCOMPLEXPROPERTY") return complex_value(*model, decoder, js->attributes, 0);
  return parse_property_value(js->keyword, js->attributes);
}

// Similar input can differ in result. An unknown `.U.` is false as IFCBOOLEAN but null as
// IFCLOGICAL, and a bare `.T.` is true while the label '.T.' stays text. A bounded value shows its
// set point, else the upper bound, else the lower: bounds 18 and 24 with set point 21 give "21 [18
// – 24]". A table counts its first list, so three defining values and one defined value make
// "Table (3 rows)".
TEST(PropertyValue, SimpleProperties) {
  const std::pair<std::string, JsVal> cases[] = {
      {"IFCPROPERTYLISTVALUE('L',$,(IFCLABEL('a'),IFCLABEL('b')),$)", "a, b"},
      {"IFCPROPERTYLISTVALUE('L',$,(IFCLABEL('null'),IFCLABEL('c')),$)", "c"},
      {"IFCPROPERTYLISTVALUE('L',$,($,$),$)", JsVal()},
      {"IFCPROPERTYLISTVALUE('L',$,$,$)", JsVal()},
      {"IFCPROPERTYENUMERATEDVALUE('E',$,(IFCLABEL('x'),.Y.),$)", "x, .Y."},
      {"IFCPROPERTYSINGLEVALUE('B',$,IFCBOOLEAN(.T.),$)", true},
      {"IFCPROPERTYSINGLEVALUE('B',$,IFCBOOLEAN(.F.),$)", false},
      {"IFCPROPERTYSINGLEVALUE('B',$,IFCBOOLEAN(.U.),$)", false},
      {"IFCPROPERTYSINGLEVALUE('L',$,IFCLOGICAL(.U.),$)", JsVal()},
      {"IFCPROPERTYSINGLEVALUE('L',$,IFCLOGICAL(.T.),$)", true},
      {"IFCPROPERTYSINGLEVALUE('L',$,IFCLOGICAL(.F.),$)", false},
      {"IFCPROPERTYSINGLEVALUE('T',$,.T.,$)", true},
      {"IFCPROPERTYSINGLEVALUE('T',$,.X.,$)", JsVal()},
      {"IFCPROPERTYSINGLEVALUE('T',$,IFCLABEL('.T.'),$)", ".T."},
      {"IFCPROPERTYSINGLEVALUE('R',$,IFCREAL(2.5),$)", 2.5},
      {"IFCPROPERTYSINGLEVALUE('I',$,IFCINTEGER(3),$)", 3.0},
      {"IFCPROPERTYSINGLEVALUE('I',$,IFCIDENTIFIER('x'),$)", "x"},
      {"IFCPROPERTYSINGLEVALUE('E',$,IFCDOORTYPEOPERATIONENUM(.SINGLE.),$)", ".SINGLE."},
      {"IFCPROPERTYSINGLEVALUE('N',$,$,$)", JsVal()},
      {"IFCPROPERTYSINGLEVALUE('N',$,'plain',$)", "plain"},
      {"IFCPROPERTYSINGLEVALUE('N',$,(1,2,3),$)", "1,2,3"},
      {"IFCPROPERTYBOUNDEDVALUE('B',$,$,IFCREAL(5.),$,$)", "5"},
      {"IFCPROPERTYBOUNDEDVALUE('B',$,IFCREAL(10.),IFCREAL(5.),$,$)", "10 [5 \u2013 10]"},
      {"IFCPROPERTYBOUNDEDVALUE('B',$,IFCREAL(24.),IFCREAL(18.),$,IFCREAL(21.))", "21 [18 \u2013 24]"},
      {"IFCPROPERTYBOUNDEDVALUE('B',$,$,$,$,$)", JsVal()},
      {"IFCPROPERTYTABLEVALUE('T',$,(IFCREAL(1.),IFCREAL(2.),IFCREAL(3.)),$,$,$,$,$)", JsVal()},
      {"IFCPROPERTYTABLEVALUE('T',$,(IFCREAL(1.),IFCREAL(2.),IFCREAL(3.)),(IFCREAL(4.)),$,$,$,$)", "Table (3 rows)"},
      {"IFCPROPERTYTABLEVALUE('T',$,(),(),$,$,$,$)", JsVal()},
      {"IFCPROPERTYREFERENCEVALUE('R',$,$,#412)", "#412"},
      {"IFCPROPERTYREFERENCEVALUE('R',$,$,$)", JsVal()},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(value_of(record), want) << record;
}

// Members with a value are joined as "name: value". If none is left, the usage name (third
// attribute) stands in, and without that the result is null.
TEST(PropertyValue, ComplexProperties) {
  const std::string members =
      "#2=IFCPROPERTYSINGLEVALUE('A',$,IFCINTEGER(1),$);\n"
      "#3=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('x'),$);\n"
      "#4=IFCPROPERTYSINGLEVALUE('E',$,$,$);\n"
      "#5=IFCPROPERTYSINGLEVALUE($,$,IFCLABEL('anonymous'),$);\n";
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('C',$,'U',(#2,#3))", members), JsVal("A: 1, B: x"));
  // Nothing usable is left here: #4 has no value, #999 does not exist and 'x' is not a reference.
  // The result falls back to the usage name.
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('C',$,'U',(#4,#999,'x'))", members), JsVal("U"));
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('C',$,$,(#4))", members), JsVal());
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('C',$,'U',())", members), JsVal("U"));
  // A member without a name gives its bare value, with no "name: " in front.
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('C',$,'U',(#5))", members), JsVal("anonymous"));

  // Nine levels (L0 to L8): the ninth renders the truncation text after its usage name.
  std::string chain;
  // Record #(10 + level) lists #(11 + level), so #11 is L1 and #19 is L9, which lists the leaf
  // #20. The chain is deliberately longer than the limit: L9 and the leaf must not show up in the
  // text.
  for (int level = 1; level <= 9; ++level) {
    chain += "#" + std::to_string(10 + level) + "=IFCCOMPLEXPROPERTY('c',$,'L" + std::to_string(level) + "',(#" +
             std::to_string(11 + level) + "));\n";
  }
  chain += "#20=IFCPROPERTYSINGLEVALUE('v',$,IFCLABEL('leaf'),$);\n";
  std::string want;
  // Each "c: " is the name of a nested property, L1 to L8, written by the level that lists it. The
  // outermost name is not part of its own value, which is why nine levels give eight prefixes.
  for (int i = 0; i < 8; ++i) want += "c: ";
  want += "L8 (truncated: nesting deeper than 8 levels)";
  EXPECT_EQ(value_of("IFCCOMPLEXPROPERTY('c',$,'L0',(#11))", chain), JsVal(want));
}

TEST(PropertyValue, SelfListingComplexPropertyStaysWithinItsBudget) {
  // Listing itself ten times at each of eight levels would be 10^8 visits and as much text.
  std::string refs;
  for (int i = 0; i < 10; ++i) refs += i ? ",#1" : "#1";
  const JsVal v = value_of("IFCCOMPLEXPROPERTY('s',$,'S',(" + refs + "))");
  // Stops the test before the pointer is used, as it is null when the value is not text.
  ASSERT_NE(v.string(), nullptr);
  // Only the start is compared: it shows that nesting is still followed several levels down before
  // the budget ends the work.
  EXPECT_TRUE(v.string()->starts_with("s: s: s: "));
  // The bound is twice the constant, so the text may run past `kComplexTextBytes` itself, but it
  // must not grow with the number of possible visits.
  EXPECT_LE(v.string()->size(), 2 * kComplexTextBytes);
}

// ---- the query index

const char* const kModel =
    "#1=IFCWALL('w1',$,'W1',$,$,$,$,$,$);\n"
    "#2=IFCWALL('w2',$,'W2',$,$,$,$,$,$);\n"
    "#3=IFCWALLTYPE('t',$,'T',$,$,(#20),$,$,$,.NOTDEFINED.);\n"
    "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('F90'),$);\n"
    "#11=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);\n"
    "#12=IFCPROPERTYLISTVALUE('Layers',$,(IFCLABEL('a'),IFCLABEL('b')),$);\n"
    "#13=IFCPROPERTYSINGLEVALUE('Empty',$,$,$);\n"
    "#14=IFCQUANTITYLENGTH('Length',$,$,2.5,$);\n"
    "#15=IFCQUANTITYAREA('Area',$,$,$,$);\n"
    "#16=IFCQUANTITYVOLUME('Big',$,$,1.E400,$);\n"
    "#17=IFCPHYSICALCOMPLEXQUANTITY('Phys',$,(#14),'x',$,$);\n"
    "#18=IFCPROPERTYSINGLEVALUE('',$,IFCLABEL('nameless'),$);\n"
    "#20=IFCPROPERTYSET('g20',$,'Pset_WallCommon',$,(#10,#11,#12,#13,#18,#999));\n"
    "#21=IFCELEMENTQUANTITY('g21',$,'Qto',$,$,(#14,#15,#16,#17));\n"
    "#22=IFCPROPERTYSET('g22',$,'Other',$,(#10));\n"
    "#23=IFCPROPERTYSET('g23',$,$,$,(#11));\n"
    "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#1,#2),#20);\n"
    "#31=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#1,#1),(#21,#22));\n"
    "#32=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2),#22);\n"
    "#33=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2),#23);\n";

// One decoded row of the property reply. In the expected rows, flag 1 marks a quantity and flag 2
// a set that the element lists as a type. Kind is 0 for no value, 1 for a boolean, 2 for a number
// and 3 for text.
struct RowOut {
  std::uint32_t element;
  std::uint32_t set;
  std::uint8_t flags;
  std::uint8_t kind;
  double number;
  std::string set_name, name, text;
  friend bool operator==(const RowOut&, const RowOut&) = default;
};

std::ostream& operator<<(std::ostream& os, const RowOut& r) {
  // `flags` and `kind` are cast because a stream would print a std::uint8_t as a character.
  return os << "{" << r.element << "," << r.set << "," << int(r.flags) << "," << int(r.kind) << "," << r.number << ","
            << r.set_name << "," << r.name << "," << r.text << "}";
}

// The reads must follow the byte order of the reply, since nothing in it names the fields. A row
// takes 4 + 4 + 1 + 1 + 8 = 18 bytes before its three texts.
std::vector<RowOut> parse_rows(const std::vector<std::uint8_t>& payload) {
  Reader r(payload);
  std::vector<RowOut> rows(r.u32());
  for (auto& row : rows) {
    row.element = r.u32();
    row.set = r.u32();
    row.flags = r.u8();
    row.kind = r.u8();
    row.number = r.f64();
    row.set_name = r.text();
    row.name = r.text();
    row.text = r.text();
  }
  // Bytes left over would mean that the layout read here and the one written have drifted apart.
  EXPECT_TRUE(r.done());
  return rows;
}

std::vector<RowOut> rows_of(const QueryIndex& index, std::string_view name,
                            std::optional<std::string> set = std::nullopt) {
  return parse_rows(property_rows(index, name, set));
}

// Elements reach a set in two ways: through relationship records (#30 to #33), or because a type
// record lists the set itself, as #3 does with #20. Both end up in the same `elements` list.
TEST(QueryIndex, SetsMembersAndTypeAttachment) {
  const ModelRef model = model_of(kModel);
  const QueryIndex index = build_index(*model);
  ASSERT_EQ(index.sets.size(), 4u);
  EXPECT_EQ(index.sets[0].id, 20u);
  EXPECT_EQ(index.sets[0].elements, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(index.sets[1].elements, (std::vector<std::uint32_t>{1}));  // related twice, listed once
  EXPECT_TRUE(index.sets[1].is_quantity);
  EXPECT_EQ(index.sets[2].elements, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(index.sets[3].name, "");
  // The type order is the position of the set in the type's own list, here the first. Element 1
  // has the same set through a relationship, so it has no such position.
  EXPECT_EQ(index.type_order(20, 3), 0u);
  EXPECT_FALSE(index.type_order(20, 1));

  // Members are stored per set, so #10 and #11, each listed by two sets, appear twice. 1.E400 is
  // beyond the largest double and becomes infinite, which is why "Big" is missing.
  std::vector<std::string> names;
  for (const auto& m : index.members) names.push_back(m.name());
  // Nameless and unknown members are left out; so are non-finite and physical complex quantities.
  EXPECT_EQ(names, (std::vector<std::string>{"FireRating", "IsExternal", "Layers", "Empty", "Length", "Area",
                                             "FireRating", "IsExternal"}));
  EXPECT_EQ(index.members[5].text(), "0");  // a quantity without a value counts 0
  EXPECT_EQ(index.members[5].number(), 0.0);
}

// An empty name returns 17 rows in this model: 3 elements by 4 members for #20, then 2 for #21, 2
// for #22 and 1 for #23.
TEST(PropertyRows, NamesSetsKindsAndOrder) {
  const ModelRef model = model_of(kModel);
  const QueryIndex index = build_index(*model);
  // Sorted by element and type ordinal, because a type lists a set.
  const std::vector<RowOut> fire = {
      {1, 20, 0, 3, 0, "Pset_WallCommon", "FireRating", "F90"}, {1, 22, 0, 3, 0, "Other", "FireRating", "F90"},
      {2, 20, 0, 3, 0, "Pset_WallCommon", "FireRating", "F90"}, {2, 22, 0, 3, 0, "Other", "FireRating", "F90"},
      {3, 20, 2, 3, 0, "Pset_WallCommon", "FireRating", "F90"},
  };
  EXPECT_EQ(rows_of(index, "FireRating"), fire);
  // Member names match without regard to case but are not trimmed, so a leading space finds
  // nothing. Set names are compared without regard to case and are trimmed.
  EXPECT_EQ(rows_of(index, "FIRERATING"), fire);
  EXPECT_TRUE(rows_of(index, " FireRating").empty());
  EXPECT_TRUE(rows_of(index, "Nothing").empty());
  EXPECT_EQ(rows_of(index, "FireRating", " pset_wallcommon "),
            (std::vector<RowOut>{fire[0], fire[2], fire[4]}));
  // A set name of blanks is empty once trimmed and then filters nothing, as if no set had been
  // given.
  EXPECT_EQ(rows_of(index, "FireRating", "  "), fire);
  // The set name has to match as a whole; a prefix is not enough.
  EXPECT_TRUE(rows_of(index, "FireRating", "Pset").empty());

  // A boolean fills both forms: 1.0 in the number field and "true" in the text.
  EXPECT_EQ(rows_of(index, "IsExternal")[0], (RowOut{1, 20, 0, 1, 1.0, "Pset_WallCommon", "IsExternal", "true"}));
  EXPECT_EQ(rows_of(index, "Length"), (std::vector<RowOut>{{1, 21, 1, 2, 2.5, "Qto", "Length", "2.5"}}));
  EXPECT_EQ(rows_of(index, "layers")[0].text, "a, b");
  EXPECT_EQ(rows_of(index, "layers")[0].kind, 3);
  EXPECT_EQ(rows_of(index, "Empty")[0], (RowOut{1, 20, 0, 0, 0.0, "Pset_WallCommon", "Empty", ""}));
  // An empty name takes every member of every set with elements.
  EXPECT_EQ(rows_of(index, "").size(), 3u * 4 + 2 + 2 + 1);
  // The cap on the reply keeps the first rows (before sorting) that fit.
  const std::uint64_t one_row = 30 + std::string("Pset_WallCommon").size() + std::string("FireRating").size() + 3;
  // One row takes 30 + 15 + 10 + 3 = 58 bytes, where 30 is the 18 fixed bytes plus three 4-byte
  // text lengths. With the 4-byte row count, three rows need 178 bytes, and at 177 the third is
  // left out whole. The sum works because the first three rows are the same FireRating member for
  // elements 1, 2 and 3.
  EXPECT_EQ(parse_rows(property_rows(index, "", std::nullopt, 4 + 3 * one_row)).size(), 3u);
  EXPECT_EQ(parse_rows(property_rows(index, "", std::nullopt, 4 + 3 * one_row - 1)).size(), 2u);
}

// Without a type that lists sets no sorting takes place, so elements come out as the relationships
// name them: 9, 5, then 7. None of the three has a record in this model, so the index takes
// related ids as they are.
TEST(PropertyRows, WithoutTypeSetsRowsKeepMemberOrder) {
  const ModelRef model = model_of(
      "#10=IFCPROPERTYSINGLEVALUE('P',$,IFCINTEGER(1),$);\n"
      "#20=IFCPROPERTYSET('a',$,'A',$,(#10));\n"
      "#21=IFCPROPERTYSET('b',$,'B',$,(#10));\n"
      "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#9,#5),#20);\n"
      "#31=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#7),#21);\n");
  const QueryIndex index = build_index(*model);
  EXPECT_TRUE(index.type_set_order.empty());
  std::vector<std::uint32_t> elements;
  for (const auto& row : rows_of(index, "p")) elements.push_back(row.element);
  EXPECT_EQ(elements, (std::vector<std::uint32_t>{9, 5, 7}));
  EXPECT_EQ(rows_of(index, "p")[0].number, 1.0);
}

// For a type that lists sets, two sets are duplicates when global id and name both match. Its own
// sets come first, then those from relationships in record order, so #50 attaches #44 to #40
// before #51 offers #43. Type #49 has an empty list, so this does not apply to it and it keeps
// every set related to it.
TEST(QueryIndex, TypeAttachmentPrecedenceAndDuplicates) {
  const ModelRef model = model_of(
      "#10=IFCPROPERTYSINGLEVALUE('P',$,IFCINTEGER(1),$);\n"
      "#40=IFCWALLTYPE('t',$,'T',$,$,(#41,#41,#47,#48),$,$,$,.NOTDEFINED.);\n"
      "#41=IFCPROPERTYSET('gA',$,'P',$,(#10));\n"   // the type's own set
      "#42=IFCPROPERTYSET('gA',$,'P',$,(#10));\n"   // same name and id, from a relationship
      "#43=IFCPROPERTYSET('gB',$,'Q',$,(#10));\n"   // two relationship sets with one key ...
      "#44=IFCPROPERTYSET('gB',$,'Q',$,(#10));\n"   // ... this one's relationship comes first
      "#45=IFCPROPERTYSET($,$,$,$,(#10));\n"        // no name and no id: never compared
      "#46=IFCPROPERTYSET('gA',$,'P',$,());\n"      // no members: stays
      "#47=IFCELEMENTQUANTITY('q',$,'Q',$,$,());\n"  // a quantity the type lists: not attached
      "#48=IFCPROPERTYSET('gD',$,'D',$,(#10));\n"
      "#49=IFCSLABTYPE('u',$,'U',$,$,(),$,$,$,.FLOOR.);\n"  // empty HasPropertySets: no type
      "#50=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#40),#44);\n"
      "#51=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#40,#49),(#42,#43,#45,#46));\n"
      "#52=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#49),(#44));\n");
  const QueryIndex index = build_index(*model);
  // Keyed by record id so that the checks below do not depend on the order of the sets in the
  // index.
  std::map<std::uint32_t, std::vector<std::uint32_t>> elements;
  for (const auto& set : index.sets) elements[set.id] = set.elements;
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(elements[41], (Ids{40}));
  EXPECT_EQ(elements[42], (Ids{49}));      // detached from the type that owns its key
  EXPECT_EQ(elements[43], (Ids{49}));      // detached: #44's relationship came first
  EXPECT_EQ(elements[44], (Ids{40, 49}));  // the type without sets keeps both
  EXPECT_EQ(elements[45], (Ids{40, 49}));
  EXPECT_EQ(elements[46], (Ids{40, 49}));
  EXPECT_EQ(elements[47], (Ids{}));
  EXPECT_EQ(elements[48], (Ids{40}));
  EXPECT_EQ(index.type_order(41, 40), 0u);
  // The second mention of #41 does not count either: the list is #41, #41, #47, #48, and #48 still
  // gets ordinal 1.
  EXPECT_EQ(index.type_order(48, 40), 1u);  // the listed quantity does not advance the ordinal
  EXPECT_FALSE(index.type_order(47, 40));
  // #44 does belong to the type, but through a relationship, and only sets from the type's own
  // list have an ordinal.
  EXPECT_FALSE(index.type_order(44, 40));
}

TEST(QueryIndex, SameIndexOnBothDecoderKindsAndAnEmptyModel) {
  const std::string bytes = testing::step_file(kModel);
  const QueryIndex columnar = build_index(*native_model::NativeModel::from_bytes(bytes));
  // A threshold of 0 forces the hashed index even for this small model. Comparing whole replies
  // covers values, order and encoding at once.
  const QueryIndex hashed = build_index(*native_model::NativeModel::from_bytes(bytes, 0));
  EXPECT_EQ(property_rows(columnar, "", std::nullopt), property_rows(hashed, "", std::nullopt));
  const QueryIndex empty = build_index(*model_of("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n"));
  EXPECT_TRUE(empty.sets.empty());
  // With no rows the reply is still the 4-byte count, here zero, and not an empty buffer.
  EXPECT_EQ(property_rows(empty, "", std::nullopt), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// Repeats are kept as members of their own: #20 lists #10 three times and #21 once, which makes
// four members and, with one element, four rows. They share equal data, so the long text need not
// be decoded for each mention.
TEST(QueryIndex, AMemberListedManyTimesIsDecodedOnce) {
  const ModelRef model = model_of(
      "#10=IFCPROPERTYSINGLEVALUE('P',$,IFCLABEL('" + std::string(1000, 'x') + "'),$);\n"
      "#20=IFCPROPERTYSET('a',$,'A',$,(#10,#10,#10));\n"
      "#21=IFCPROPERTYSET('b',$,'B',$,(#10));\n"
      "#30=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#1),(#20,#21));\n");
  const QueryIndex index = build_index(*model);
  ASSERT_EQ(index.members.size(), 4u);
  for (const auto& m : index.members) EXPECT_EQ(m.data, index.members[0].data);
  // The lookup key is the lower-case name, and its values are positions in `members`, so both must
  // be built in step.
  EXPECT_EQ(index.by_name.at("p"), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(rows_of(index, "P").size(), 4u);
}

TEST(QueryIndex, IndexForBuildsOncePerModel) {
  const ModelRef model = model_of(kModel);
  const auto first = index_for(*model);
  EXPECT_EQ(index_for(*model), first);
  // A second model read from the same text gets an index of its own: the stored index belongs to
  // the model object, not to its content.
  EXPECT_NE(index_for(*model_of(kModel)), first);
}

// ---- catalogue

struct CatalogEntry {
  // All three fields together identify an entry, so a property and a quantity may share both set
  // and member name.
  bool quantity;
  std::string set, name;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The default cap is the largest 64-bit value, which leaves the reply unlimited for tests that are
// not about its size.
std::vector<CatalogEntry> catalog_of(const std::string& data, std::uint64_t cap = UINT64_MAX) {
  const auto payload = property_catalog(*model_of(data), cap);
  Reader r(payload);
  std::vector<CatalogEntry> out(r.u32());
  for (auto& e : out) {
    e.quantity = r.u8() != 0;
    e.set = r.text();
    e.name = r.text();
  }
  EXPECT_TRUE(r.done());
  return out;
}

TEST(PropertyCatalog, DistinctNamesInFirstSeenOrder) {
  EXPECT_TRUE(catalog_of("#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n").empty());
  // "Width" stays three times because its set or its quantity flag differs. #21 only repeats set
  // 'A' and adds nothing, the sets #24 and #25 have no usable name, and #26 has no members. The
  // physical complex quantity is left out in either spelling of its keyword.
  const auto entries = catalog_of(
      "#10=IFCPROPERTYSINGLEVALUE('Width',$,IFCREAL(1.),$);\n"
      "#11=IFCQUANTITYLENGTH('Width',$,$,1.,$);\n"
      "#12=IFCQUANTITYLENGTH('Huge',$,$,1.E400,$);\n"
      "#13=IFCPHYSICALCOMPLEXQUANTITY('Phys',$,(),'x',$,$);\n"
      "#14=IFCPROPERTYSINGLEVALUE('',$,IFCREAL(1.),$);\n"
      "#15=IfcPhysicalComplexQuantity('lower',$,(),'x',$,$);\n"
      "#20=IFCPROPERTYSET('a',$,'A',$,(#10,#14,#999));\n"
      "#21=IFCPROPERTYSET('b',$,'A',$,(#10));\n"
      "#22=IFCPROPERTYSET('c',$,'B',$,(#10));\n"
      "#23=IFCELEMENTQUANTITY('d',$,'A',$,$,(#11,#12,#13,#15));\n"
      "#24=IFCPROPERTYSET('e',$,'',$,(#10));\n"
      "#25=IFCPROPERTYSET('f',$,$,$,(#10));\n"
      "#26=IFCPROPERTYSET('g',$,'C',$,$);\n");
  EXPECT_EQ(entries, (std::vector<CatalogEntry>{{false, "A", "Width"}, {false, "B", "Width"}, {true, "A", "Width"}}));
}

TEST(PropertyCatalog, EntriesBeyondTheReplyCapAreLeftOut) {
  const std::string data =
      "#10=IFCPROPERTYSINGLEVALUE('Width',$,IFCREAL(1.),$);\n"
      "#11=IFCPROPERTYSINGLEVALUE('Height',$,IFCREAL(1.),$);\n"
      "#20=IFCPROPERTYSET('a',$,'A',$,(#10,#10,#11));\n";
  // The count takes 4 bytes and an entry 9 (the flag and two 4-byte lengths) plus its texts: 4 + 9
  // + 1 + 5 = 19 for "A" and "Width". "Height" needs 9 + 1 + 6 = 16 more. The second mention of
  // #10 takes no space, so 35 bytes hold both entries.
  const std::uint64_t first = 4 + 9 + 1 + 5;
  EXPECT_EQ(catalog_of(data, first), (std::vector<CatalogEntry>{{false, "A", "Width"}}));
  EXPECT_EQ(catalog_of(data, first + 9 + 1 + 6).size(), 2u);
}

// ---- attribute strings

std::vector<std::pair<std::uint32_t, std::string>> strings_of(const ModelRef& model,
                                                               const std::vector<AttributeSlot>& slots) {
  const auto payload = attribute_strings(*model, slots);
  Reader r(payload);
  std::vector<std::pair<std::uint32_t, std::string>> out(r.u32());
  // The binding is a reference, so the assignments below write into the vector itself.
  for (auto& [id, text] : out) {
    id = r.u32();
    text = r.text();
  }
  EXPECT_TRUE(r.done());
  return out;
}

// A row is given only where the attribute holds text, an enumeration or `*`; null, references and
// positions past the end give none. An upper-case slot also matches records spelled `IfcWall`.
TEST(AttributeStrings, SlotsRowsAndKeywordCase) {
  const ModelRef model = model_of(
      "#1=IFCWALL('g1',#9,'A',$,$,$,$,$,.STANDARD.);\n"
      "#2=IFCWALL('g2',#9,'B',$,$,$,$,$,.STANDARD.);\n"
      "#3=IFCWALL('g3',#9,$,$,$,$,$,$,.STANDARD.);\n"
      "#4=IfcWall('g4',#9,'lower',$,$,$,$,$,*);\n"
      "#5=IFCSLAB('g5',#9,'S',$,$,$,$,$,.FLOOR.);\n");
  using Rows = std::vector<std::pair<std::uint32_t, std::string>>;
  struct Case {
    std::vector<AttributeSlot> slots;
    Rows want;
  };
  // With the third field set, enumeration values are left out and `*` remains. When two slots name
  // the same keyword the later one decides, so wall #1 gives "g1" and not "A". Rows follow the
  // records in the file, whatever the order of the slots.
  const Case cases[] = {
      {{{"IFCWALL", 2, false}}, {{1, "A"}, {2, "B"}, {4, "lower"}}},
      {{{"IFCWALL", 8, true}}, {{4, "*"}}},
      {{{"IFCWALL", 8, false}}, {{1, ".STANDARD."}, {2, ".STANDARD."}, {3, ".STANDARD."}, {4, "*"}}},
      {{{"IFCWALL", 1, false}}, {}},  // a reference gives no row
      {{{"IFCWALL", 20, false}}, {}},
      {{{"IFCWALL", 2, false}, {"IFCWALL", 0, false}}, {{1, "g1"}, {2, "g2"}, {3, "g3"}, {4, "g4"}}},
      {{{"IfcWall", 2, false}}, {{4, "lower"}}},  // a mixed-case slot matches only that spelling
      {{{"IFCSLAB", 2, false}, {"IFCWALL", 2, false}}, {{1, "A"}, {2, "B"}, {4, "lower"}, {5, "S"}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings_of(model, c.slots), c.want);
  // Without slots the reply is the zero count alone, in the same 4 bytes as an empty property
  // reply.
  EXPECT_EQ(attribute_strings(*model, {}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace ostrel::native_query
