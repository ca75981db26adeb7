// Property values, the source's property sets, the replay of set edits and the effective sets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "korvo/core/limits.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

std::string file(std::string_view data, std::string_view schema = "IFC4") {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('a','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('" + std::string(schema) + "'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

PropertyValue read(std::string_view line) {
  const auto record = extract_entity(line);
  return parse_property_value(record->type_name, record->args);
}

TEST(PropertyValues, ReadFromSourceRecords) {
  const struct {
    std::string line;
    std::uint8_t kind;
    Json value;
    std::optional<std::string> type;
  } cases[] = {
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,IFCLENGTHMEASURE(2.),$);", 1, 2.0, "IFCLENGTHMEASURE"},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,IFCINTEGER(3),$);", 2, 3.0, "IFCINTEGER"},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,IFCLABEL(3),$);", 2, 3.0, "IFCLABEL"},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,IFCAREAMEASURE(4.),$);", 1, 4.0, "IFCAREAMEASURE"},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,.T.,$);", 3, true, std::nullopt},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,.X.,$);", 4, nullptr, std::nullopt},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,'abc',$);", 0, "abc", std::nullopt},
      {"#1=IFCPROPERTYSINGLEVALUE('W',$,2.5,$);", 1, 2.5, std::nullopt},
      {"#1=IFCPROPERTYENUMERATEDVALUE('E',$,(IFCLABEL('A'),IFCLABEL('B')),$);", 0, "A, B", "IFCLABEL"},
      {"#1=IFCPROPERTYENUMERATEDVALUE('E',$,(IFCLABEL('A'),IFCTEXT('B')),$);", 0, "A, B", std::nullopt},
      {"#1=IFCPROPERTYENUMERATEDVALUE('E',$,(),$);", 0, nullptr, std::nullopt},
      {"#1=IFCPROPERTYBOUNDEDVALUE('B',$,10.,0.,$,$);", 1, "10 [0 \u2013 10]", std::nullopt},
      {"#1=IFCPROPERTYBOUNDEDVALUE('B',$,$,5.,$,$);", 1, "5", std::nullopt},
      {"#1=IFCPROPERTYBOUNDEDVALUE('B',$,$,$,$,$);", 0, nullptr, std::nullopt},
      {"#1=IFCPROPERTYTABLEVALUE('T',$,(1.,2.,3.),(4.,5.,6.),$,$,$,$);", 0, "Table (3 rows)", std::nullopt},
  };
  for (const auto& c : cases) {
    const PropertyValue v = read(c.line);
    EXPECT_EQ(v.kind, c.kind) << c.line;
    EXPECT_EQ(v.value, c.value) << c.line;
    EXPECT_EQ(v.value_type, c.type) << c.line;
  }
}

TEST(PropertyValues, WrittenAsNominalValues) {
  const struct {
    Json value;
    std::uint8_t kind;
    std::optional<std::string> type;
    std::string expected;
  } cases[] = {
      {2.5, 1, "IfcLengthMeasure", "IFCLENGTHMEASURE(2.5)"},
      {2.5, 1, "ifclengthmeasure ", "IFCLENGTHMEASURE(2.5)"},
      {2.5, 1, "IfcLabel", "IFCREAL(2.5)"},
      {3, 2, "IfcCountMeasure", "IFCCOUNTMEASURE(3.)"},
      {2.5, 2, "IfcInteger", "IFCINTEGER(3)"},
      {0, 1, "IfcPositiveLengthMeasure", "IFCLENGTHMEASURE(0.)"},
      {15, 1, "IfcPHMeasure", "IFCREAL(15.)"},
      {"7", 2, std::nullopt, "IFCINTEGER(7)"},
      {"x", 2, std::nullopt, "$"},
      {nullptr, 4, std::nullopt, "IFCLOGICAL(.U.)"},
      {nullptr, 1, std::nullopt, "$"},
      {Json::array({"a", 1}), 10, std::nullopt, "(IFCLABEL('a'),IFCLABEL('1'))"},
      {"it's", 7, std::nullopt, "IFCTEXT('it''s')"},
      {true, 3, std::nullopt, "IFCBOOLEAN(.T.)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nominal::serialize_nominal_value(c.value, c.kind, c.type), c.expected) << c.value.dump();
  }
  // A measure the written schema lacks falls back to the kind's type.
  EXPECT_EQ(nominal::serialize_nominal_value(1.5, 1, std::string("IfcAreaDensityMeasure"), "IFC2X3"), "IFCREAL(1.5)");
}

constexpr std::string_view kSets =
    "#1=IFCWALL('w1',$,'W',$,$,$,$,$,$);\n"
    "#2=IFCWALL('w2',$,'W',$,$,$,$,$,$);\n"
    "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
    "#11=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(0.2),#40);\n"
    "#12=IFCPROPERTYSET('p',$,'Pset_A',$,(#10,#11));\n"
    "#13=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#1,#2),#12);\n"
    "#14=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#1),#12);\n"
    "#20=IFCQUANTITYLENGTH('Length',$,$,3.,$);\n"
    "#21=IFCQUANTITYCOUNT('N',$,$,$,$);\n"
    "#22=IFCELEMENTQUANTITY('q',$,'Qto_A',$,$,(#20,#21));\n"
    "#23=IFCRELDEFINESBYPROPERTIES('r3',$,$,$,#1,#22);\n"
    "#40=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n";

TEST(BaseSets, ReadsTheTouchedEntitiesSets) {
  const std::string text = file(kSets);
  const Source source = Source::index(text);
  BaseSets base(source, core::IdHashSet{1});
  const auto psets = base.psets(1);
  ASSERT_EQ(psets.size(), 1u);  // assigned twice, listed once
  EXPECT_EQ(psets[0].name, "Pset_A");
  ASSERT_EQ(psets[0].props.size(), 2u);
  EXPECT_EQ(psets[0].props[1].unit, "#40");
  EXPECT_EQ(psets[0].props[1].value_type, "IFCLENGTHMEASURE");
  EXPECT_TRUE(base.psets(2).empty());  // not touched
  const auto qsets = base.qsets(1);
  ASSERT_EQ(qsets.size(), 1u);
  EXPECT_EQ(qsets[0].quantities[0], (Quantity{"Length", 3, 0}));
  EXPECT_EQ(qsets[0].quantities[1], (Quantity{"N", 0, 3}));
}

TEST(BaseSets, ComplexPropertiesReadAsText) {
  const std::string text = file(
      "#1=IFCWALL('w',$,'W',$,$,$,$,$,$);\n"
      "#2=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(2.5),$);\n"
      "#3=IFCPROPERTYSINGLEVALUE('Height',$,IFCLENGTHMEASURE(1.2),$);\n"
      "#4=IFCCOMPLEXPROPERTY('Size',$,'Usage',(#2,#3));\n"
      "#5=IFCCOMPLEXPROPERTY('Empty',$,'Only usage',());\n"
      "#6=IFCPROPERTYSET('p',$,'Pset_C',$,(#4,#5));\n"
      "#7=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#1),#6);\n");
  const Source source = Source::index(text);
  BaseSets base(source, core::IdHashSet{1});
  const auto sets = base.psets(1);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].props[0].value, "Width: 2.5, Height: 1.2");
  EXPECT_EQ(sets[0].props[1].value, "Only usage");
}

// One budget is shared by every complex property of the file, spent in file order: a set after one
// that spends it all reads the marker, a set before it its members, whichever is asked first and
// however often (the sets are rendered lazily, up to the one asked about).
TEST(BaseSets, ComplexPropertyBudgetIsSpentInFileOrder) {
  std::string heavy_members = "#4";
  for (int i = 1; i < 300; ++i) heavy_members += ",#4";
  const std::string text = file(
      "#1=IFCWALL('a',$,'A',$,$,$,$,$,$);\n"
      "#2=IFCWALL('b',$,'B',$,$,$,$,$,$);\n"
      "#3=IFCPROPERTYSINGLEVALUE('Long',$,IFCLABEL('" + std::string(4000, 'x') + "'),$);\n"
      "#4=IFCCOMPLEXPROPERTY('Big',$,'U',(#3));\n"
      "#5=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(2.5),$);\n"
      "#6=IFCCOMPLEXPROPERTY('Small',$,'U',(#5));\n"
      "#7=IFCPROPERTYSET('p',$,'Early',$,(#6));\n"
      // Each use of #4 after its first charges its memoized cost (about 8 kB): 300 of them spend
      // the 1 MiB a small file gets.
      "#8=IFCPROPERTYSET('q',$,'Heavy',$,(" + heavy_members + "));\n"
      "#9=IFCCOMPLEXPROPERTY('Late',$,'U',(#5));\n"
      "#10=IFCPROPERTYSET('r',$,'Late',$,(#9,#6));\n"
      "#11=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#1),#7);\n"
      "#12=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#2),#10);\n");
  const Source source = Source::index(text);
  const std::string marker(core::limits::complex_property::kBudgetMarker);
  const struct {
    const char* name;
    std::vector<std::uint32_t> asked;  // entities, in the order their sets are asked for
  } cases[] = {
      {"early first", {1, 2}},
      {"late first", {2, 1}},
      {"late alone", {2}},
      {"each twice", {1, 2, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseSets base(source, core::IdHashSet{1, 2});
    for (const std::uint32_t entity : c.asked) {
      const auto sets = base.psets(entity);
      ASSERT_EQ(sets.size(), 1u);
      if (entity == 1) {
        ASSERT_EQ(sets[0].props.size(), 1u);
        EXPECT_EQ(sets[0].props[0].value, "Width: 2.5");
      } else {
        // A fresh render and a memoized one both find the budget spent.
        ASSERT_EQ(sets[0].props.size(), 2u);
        EXPECT_EQ(sets[0].props[0].value, marker);
        EXPECT_EQ(sets[0].props[1].value, marker);
      }
    }
  }
}

LogMutation set_edit(MutationKind kind, std::uint32_t entity, std::string set, std::optional<std::string> member,
                     std::optional<Json> value = std::nullopt, std::optional<double> value_type = std::nullopt) {
  LogMutation m;
  m.value_type = value_type;
  m.kind = kind;
  m.entity_id = entity;
  m.pset_name = std::move(set);
  m.prop_name = std::move(member);
  m.new_value = std::move(value);
  return m;
}

struct Replayed {
  std::string text = file(kSets);
  Source source = Source::index(text);
  std::optional<BaseSets> base;
  Overlay overlay;

  explicit Replayed(const std::vector<LogMutation>& mutations) {
    core::IdHashSet touched;
    for (const auto& m : mutations) touched.insert(m.entity_id);
    base.emplace(source, touched);
    auto replayed = replay(MutationLog::of(mutations), *base);
    EXPECT_TRUE(replayed.has_value());
    if (replayed) overlay = std::move(*replayed);
  }
  std::vector<PSet> psets(std::uint32_t id) { return effective::psets_for(overlay, *base, id); }
  std::vector<QSet> qsets(std::uint32_t id) { return effective::qsets_for(overlay, *base, id); }
};

using K = MutationKind;

TEST(SetEdits, PropertiesOfSourceAndCreatedSets) {
  {
    // A value edit of a source property keeps its place, name, unit and type.
    Replayed r({set_edit(K::UpdateProperty, 1, "Pset_A", "Width", 0.3)});
    const auto sets = r.psets(1);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].props[1], (Prop{"Width", "#40", "IFCLENGTHMEASURE", 0.3, 0}));
    EXPECT_TRUE(r.overlay.new_psets.empty());
  }
  {
    // A property of a set nobody has creates the set; deleting it again removes the set.
    Replayed r({set_edit(K::UpdateProperty, 1, "Pset_B", "X", 1), set_edit(K::UpdateProperty, 1, "Pset_B", "Y", 2),
                set_edit(K::DeleteProperty, 1, "Pset_B", "X")});
    ASSERT_EQ(r.overlay.new_psets.at(1).size(), 1u);
    EXPECT_EQ(r.overlay.new_psets.at(1)[0].props.size(), 1u);
    EXPECT_EQ(r.overlay.prop_order.at(1).size(), 1u);
    EXPECT_EQ(r.overlay.touched_sets.size(), 3u);
    const auto sets = r.psets(1);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].name, "Pset_B");
  }
  {
    // Deleting what nobody has changes nothing; deleting a source property leaves a mark.
    Replayed r({set_edit(K::DeleteProperty, 1, "Pset_A", "Nothing"), set_edit(K::DeleteProperty, 1, "Pset_A", "Width")});
    EXPECT_EQ(r.overlay.touched_sets.size(), 1u);
    EXPECT_TRUE(r.overlay.prop_edit(1, "Pset_A", "Width")->deleted);
    EXPECT_EQ(r.psets(1)[0].props.size(), 1u);
  }
  {
    // A deleted source set replaced by a created one of the same name; an introduced property goes
    // into the first set of its name.
    Replayed r({set_edit(K::DeletePropertySet, 1, "Pset_A", std::nullopt),
                set_edit(K::CreatePropertySet, 1, "Pset_A", std::nullopt,
                         Json::array({Json{{"name", "A"}, {"value", 1}, {"type", 2}, {"unit", "mm"}}, 7}))});
    const auto sets = r.psets(1);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].props.size(), 2u);
    EXPECT_EQ(sets[0].props[0], (Prop{"A", "mm", std::nullopt, 1, 2}));
    EXPECT_EQ(sets[0].props[1].name, "undefined");
    Replayed added({set_edit(K::UpdateProperty, 1, "Pset_A", "New", "x")});
    EXPECT_EQ(added.psets(1)[0].props.back().name, "New");
  }
}

TEST(SetEdits, Quantities) {
  Replayed r({set_edit(K::UpdateQuantity, 1, "Qto_A", "Length", 4.5), set_edit(K::DeleteQuantity, 1, "Qto_A", "N"),
              set_edit(K::DeleteQuantity, 1, "Qto_X", "Nothing"),
              set_edit(K::CreateQuantity, 1, "Qto_B", std::nullopt, Json::array({Json{{"name", "Length"}}}))});
  const auto sets = r.qsets(1);
  ASSERT_EQ(sets.size(), 2u);
  // The edit carries its kind (count when the log names none).
  EXPECT_EQ(sets[0].quantities, (std::vector<Quantity>{{"Length", 4.5, 3}}));
  EXPECT_EQ(sets[1].quantities[0].kind, 3);
  EXPECT_TRUE(std::isnan(sets[1].quantities[0].value));
  EXPECT_TRUE(r.overlay.quant_edit(1, "Qto_X", "Nothing")->deleted);  // a mark even without a source member
  Replayed deleted({set_edit(K::DeleteQuantitySet, 1, "Qto_None", std::nullopt)});
  EXPECT_TRUE(deleted.overlay.deleted_qsets.contains(set_key(1, "Qto_None")));
}

// A member the log created, deleted and set again comes back at the end of its entity's order, once;
// members that were never dropped keep their first-edit order.
TEST(SetEdits, OrderAfterDroppedMembers) {
  using Order = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::vector<LogMutation> mutations;
    Order props;
    Order quantities;
  } cases[] = {
      {{set_edit(K::UpdateProperty, 1, "Pset_B", "X", 1), set_edit(K::UpdateProperty, 1, "Pset_B", "Y", 2),
        set_edit(K::DeleteProperty, 1, "Pset_B", "X"), set_edit(K::UpdateProperty, 1, "Pset_B", "X", 3)},
       {{"Pset_B", "Y"}, {"Pset_B", "X"}},
       {}},
      {{set_edit(K::UpdateProperty, 1, "Pset_B", "X", 1), set_edit(K::UpdateProperty, 1, "Pset_C", "Y", 2),
        set_edit(K::UpdateProperty, 1, "Pset_B", "X", 3)},
       {{"Pset_B", "X"}, {"Pset_C", "Y"}},
       {}},
      {{set_edit(K::UpdateQuantity, 1, "Qto_B", "L", 1), set_edit(K::UpdateQuantity, 1, "Qto_B", "M", 2),
        set_edit(K::DeleteQuantity, 1, "Qto_B", "L"), set_edit(K::UpdateQuantity, 1, "Qto_B", "L", 3)},
       {},
       {{"Qto_B", "M"}, {"Qto_B", "L"}}},
  };
  for (const auto& c : cases) {
    Replayed r(c.mutations);
    const auto order = [](const auto& orders) {
      const auto it = orders.find(1);
      return it == orders.end() ? Order{} : it->second;
    };
    EXPECT_EQ(order(r.overlay.prop_order), c.props);
    EXPECT_EQ(order(r.overlay.quant_order), c.quantities);
  }
}

// Members of a created set found by name, in a set of a few members and in one of many (the two
// are looked up differently): an edit changes the first member of its name, a deletion every member
// of its name, and a member set again after its deletion comes at the end.
TEST(SetEdits, MembersOfSmallAndLargeCreatedSets) {
  for (const int n : {3, 12}) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json{{"name", "M" + std::to_string(i)}, {"value", i}});
    list.push_back(Json{{"name", "M1"}, {"value", 100}});
    std::vector<LogMutation> mutations = {set_edit(K::CreatePropertySet, 1, "Pset_N", std::nullopt, list),
                                          set_edit(K::UpdateProperty, 1, "Pset_N", "M1", 50),
                                          set_edit(K::DeleteProperty, 1, "Pset_N", "M0"),
                                          set_edit(K::UpdateProperty, 1, "Pset_N", "M0", 7)};
    using Members = std::vector<std::pair<std::string, Json>>;
    Members expected = {{"M1", 50}};
    for (int i = 2; i < n; ++i) expected.emplace_back("M" + std::to_string(i), i);
    expected.emplace_back("M1", 100);
    expected.emplace_back("M0", 7);
    const auto members = [](Replayed& r) {
      Members out;
      for (const PSet& set : r.psets(1)) {
        if (set.name != "Pset_N") continue;
        for (const Prop& p : set.props) out.emplace_back(p.name, p.value);
      }
      return out;
    };
    Replayed edited(mutations);
    EXPECT_EQ(members(edited), expected) << n << " members";
    // Deleting a name twice held takes both.
    mutations.push_back(set_edit(K::DeleteProperty, 1, "Pset_N", "M1"));
    std::erase_if(expected, [](const auto& m) { return m.first == "M1"; });
    Replayed deleted(mutations);
    EXPECT_EQ(members(deleted), expected) << n << " members";
  }
}

TEST(SetEdits, ManyNamesStayLinear) {
  // Fifty thousand set names on one entity replay and resolve without quadratic work.
  std::vector<LogMutation> mutations;
  for (int i = 0; i < 50'000; ++i) {
    mutations.push_back(set_edit(K::UpdateProperty, 1, "Set" + std::to_string(i), "P", i));
  }
  Replayed r(mutations);
  EXPECT_EQ(r.psets(1).size(), 50'001u);
}


// ---- property and quantity sets written anew (copy-on-write)

std::string data_of(const std::string& out) {
  const auto start = out.find("DATA;\n");
  const auto end = out.rfind("ENDSEC;");
  return out.substr(start + 6, end - start - 6);
}

std::string export_data(std::string_view records, const std::vector<LogMutation>& mutations,
                        LogExportStats* stats = nullptr) {
  const auto out = export_step_with_log(file(records), {}, MutationLog::of(mutations));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return {};
  if (stats != nullptr) *stats = out->stats;
  return data_of(out->bytes);
}

// Generated GlobalIds are derived; the tests compare the records with them replaced.
std::string without_guids(std::string text) {
  static const std::regex guid("\\('[0-9A-Za-z_$]{22}'");
  return std::regex_replace(text, guid, "('G'");
}

constexpr std::string_view kShared =
    "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
    "#2=IFCWALL('wa',#1,'A',$,$,$,$,$,$);\n"
    "#3=IFCWALL('wb',#1,'B',$,$,$,$,$,$);\n"
    "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
    "#11=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);\n"
    "#12=IFCPROPERTYSET('ps',#1,'Pset_WallCommon',$,(#10,#11));\n"
    "#13=IFCRELDEFINESBYPROPERTIES('rp',#1,$,$,(#2,#3),#12);\n"
    "#20=IFCQUANTITYLENGTH('Length',$,$,4.,$);\n"
    "#21=IFCELEMENTQUANTITY('qs',#1,'Qto_WallBaseQuantities',$,$,(#20));\n"
    "#22=IFCRELDEFINESBYPROPERTIES('rq',#1,$,$,(#2),#21);\n";

TEST(ExportWithSets, ASharedSetEditedForOneElementIsCopied) {
  LogExportStats stats;
  const std::string data = export_data(kShared, {set_edit(K::UpdateProperty, 2, "Pset_WallCommon", "FireRating", "EI90", 5)},
                                       &stats);
  EXPECT_EQ(without_guids(data),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
            "#2=IFCWALL('wa',#1,'A',$,$,$,$,$,$);\n"
            "#3=IFCWALL('wb',#1,'B',$,$,$,$,$,$);\n"
            "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI60'),$);\n"
            "#11=IFCPROPERTYSINGLEVALUE('IsExternal',$,IFCBOOLEAN(.T.),$);\n"
            "#12=IFCPROPERTYSET('ps',#1,'Pset_WallCommon',$,(#10,#11));\n"
            "#13=IFCRELDEFINESBYPROPERTIES('rp',#1,$,$,(#3),#12);\n"
            "#20=IFCQUANTITYLENGTH('Length',$,$,4.,$);\n"
            "#21=IFCELEMENTQUANTITY('qs',#1,'Qto_WallBaseQuantities',$,$,(#20));\n"
            "#22=IFCRELDEFINESBYPROPERTIES('rq',#1,$,$,(#2),#21);\n"
            "#23=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('EI90'),$);\n"
            "#24=IFCPROPERTYSET('G',#1,'Pset_WallCommon',$,(#23,#11));\n"
            "#25=IFCRELDEFINESBYPROPERTIES('G',#1,$,$,(#2),#24);\n");
  EXPECT_EQ(stats.additions, 3u);
  EXPECT_EQ(stats.modified, 1u);
  // The same log on the same file gives the same GlobalIds.
  EXPECT_EQ(data, export_data(kShared, {set_edit(K::UpdateProperty, 2, "Pset_WallCommon", "FireRating", "EI90", 5)}));
}

// Many writers put a blank after every comma and around "="; the edited element must still leave
// its old set rather than hold the old and the new one side by side.
TEST(ExportWithSets, BlanksAfterCommasStillDetachTheElement) {
  constexpr std::string_view kSpaced =
      "#1 = IFCOWNERHISTORY($, $, $, .ADDED., $, $, $, 0);\n"
      "#2 = IFCWALL('wa', #1, 'A', $, $, $, $, $, $);\n"
      "#3 = IFCWALL('wb', #1, 'B', $, $, $, $, $, $);\n"
      "#10 = IFCPROPERTYSINGLEVALUE('FireRating', $, IFCLABEL('EI60'), $);\n"
      "#11 = IFCPROPERTYSINGLEVALUE('IsExternal', $, IFCBOOLEAN(.T.), $);\n"
      "#12 = IFCPROPERTYSET('ps', #1, 'Pset_WallCommon', $, (#10, #11));\n"
      "#13 = IFCRELDEFINESBYPROPERTIES('rp', #1, $, $, (#2, #3), #12);\n"
      "#14 = IFCPROPERTYSINGLEVALUE('Load', $, IFCLABEL('x'), $);\n"
      "#15 = IFCPROPERTYSET('pt', #1, 'Pset_Own', $, (#14));\n"
      "#16 = IFCRELDEFINESBYPROPERTIES('ro', #1, $, $, (#3), #15);\n";
  const std::string data =
      without_guids(export_data(kSpaced, {set_edit(K::UpdateProperty, 2, "Pset_WallCommon", "FireRating", "EI90", 5),
                                          set_edit(K::UpdateProperty, 3, "Pset_Own", "Load", "y", 5)}));
  // Shared set: #2 leaves the relationship, #3 keeps it; the new set reuses the unedited property.
  EXPECT_NE(data.find("#13 = IFCRELDEFINESBYPROPERTIES('rp', #1, $, $, (#3), #12);"), std::string::npos) << data;
  EXPECT_NE(data.find("IFCPROPERTYSET('G',#1,'Pset_WallCommon',$,(#17,#11));"), std::string::npos) << data;
  // A set of one element only: the old set, its relationship and its property are not written.
  for (const char* gone : {"#14 =", "#15 =", "#16 ="}) EXPECT_EQ(data.find(gone), std::string::npos) << gone;
  EXPECT_NE(data.find("IFCPROPERTYSINGLEVALUE('Load',$,IFCLABEL('y'),$);"), std::string::npos) << data;
}

TEST(ExportWithSets, ASetEditedForEveryElementIsReplaced) {
  const std::string data = export_data(kShared, {set_edit(K::UpdateProperty, 2, "Pset_WallCommon", "FireRating", "EI90", 5),
                                                 set_edit(K::DeleteProperty, 3, "Pset_WallCommon", "FireRating")});
  // The old set and relationship go; the property both new sets reuse stays, the edited one goes.
  EXPECT_EQ(data.find("#12="), std::string::npos);
  EXPECT_EQ(data.find("#13="), std::string::npos);
  EXPECT_EQ(data.find("#10="), std::string::npos);
  EXPECT_NE(data.find("#11="), std::string::npos);
  EXPECT_NE(without_guids(data).find("IFCPROPERTYSET('G',#1,'Pset_WallCommon',$,(#11));"), std::string::npos);
}

TEST(ExportWithSets, QuantitiesAndDeletedSets) {
  std::string data = export_data(kShared, {set_edit(K::UpdateQuantity, 2, "Qto_WallBaseQuantities", "Length", 5.5)});
  // The edit carries no quantity type: a count, with the IFC4 Formula slot.
  EXPECT_NE(without_guids(data).find("#23=IFCQUANTITYCOUNT('Length',$,$,5.5,$);\n"
                                     "#24=IFCELEMENTQUANTITY('G',#1,'Qto_WallBaseQuantities',$,$,(#23));\n"
                                     "#25=IFCRELDEFINESBYPROPERTIES('G',#1,$,$,(#2),#24);\n"),
            std::string::npos);
  EXPECT_EQ(data.find("#21="), std::string::npos);  // its only element left: the old set goes
  // Deleting each quantity one by one still detaches the element from the old set.
  data = export_data(kShared, {set_edit(K::DeleteQuantity, 2, "Qto_WallBaseQuantities", "Length")});
  EXPECT_EQ(data.find("#22="), std::string::npos);
  EXPECT_EQ(data.find("IFCELEMENTQUANTITY("), std::string::npos);
}

TEST(ExportWithSets, SetNamesCompareAsDecodedText) {
  constexpr std::string_view kEscaped =
      "#2=IFCWALL('wa',$,'A',$,$,$,$,$,$);\n"
      "#3=IFCWALL('wb',$,'B',$,$,$,$,$,$);\n"
      "#10=IFCPROPERTYSINGLEVALUE('U',$,IFCREAL(1.),$);\n"
      "#12=IFCPROPERTYSET('ps',$,'Pset_W\\X2\\00E4\\X0\\rme',$,(#10));\n"
      "#13=IFCRELDEFINESBYPROPERTIES('rp',$,$,$,(#2,#3),#12);\n";
  const std::string data = export_data(kEscaped, {set_edit(K::UpdateProperty, 2, "Pset_W\u00e4rme", "U", 2.5, 1)});
  // The edited element leaves the shared relationship: no second set of that name for it.
  EXPECT_NE(data.find("#13=IFCRELDEFINESBYPROPERTIES('rp',$,$,$,(#3),#12);"), std::string::npos) << data;
  EXPECT_NE(data.find("IFCPROPERTYSINGLEVALUE('U',$,IFCREAL(2.5),$);"), std::string::npos) << data;
}

TEST(ExportWithSets, TypeObjectsRewriteTheirSets) {
  constexpr std::string_view kType =
      "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
      "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
      "#11=IFCPROPERTYSET('pa',#1,'Pset_A',$,(#10));\n"
      "#12=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('b'),$);\n"
      "#13=IFCPROPERTYSET('pb',#1,'Pset_B',$,(#12));\n"
      "#14=IFCWALLTYPE('t',#1,'T',$,$,(#11,#13),$,$,$,.STANDARD.);\n";
  const std::string data = export_data(kType, {set_edit(K::UpdateProperty, 14, "Pset_B", "B", "c")});
  EXPECT_EQ(without_guids(data),
            "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
            "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
            "#11=IFCPROPERTYSET('pa',#1,'Pset_A',$,(#10));\n"
            "#15=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('c'),$);\n"
            "#16=IFCPROPERTYSET('G',#1,'Pset_B',$,(#15));\n"
            "#14=IFCWALLTYPE('t',#1,'T',$,$,(#11,#16),$,$,$,.STANDARD.);\n");
}

// Type objects in the file and created by the log, several of each with several sets, in one
// export: each gets its own sets back in its own HasPropertySets, in their order, edited ones
// replaced in place and new ones after.
TEST(ExportWithSets, ManyTypeObjectsKeepTheirOwnSets) {
  constexpr std::string_view kTypes =
      "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
      "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
      "#11=IFCPROPERTYSET('pa',#1,'Pset_A',$,(#10));\n"
      "#12=IFCPROPERTYSINGLEVALUE('B',$,IFCLABEL('b'),$);\n"
      "#13=IFCPROPERTYSET('pb',#1,'Pset_B',$,(#12));\n"
      "#14=IFCWALLTYPE('t',#1,'T',$,$,(#11,#13),$,$,$,.STANDARD.);\n"
      "#15=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a2'),$);\n"
      "#16=IFCPROPERTYSET('pa2',#1,'Pset_A',$,(#15));\n"
      "#17=IFCWALLTYPE('u',#1,'U',$,$,(#16),$,$,$,.STANDARD.);\n";
  MutationLog log;
  for (const std::uint32_t created : {100u, 101u}) {
    LogMutation create;
    create.kind = K::CreateEntity;
    create.entity_id = created;
    log.mutations.push_back(create);
    log.new_entities.push_back({created, "IfcWallType",
                                {fmt::format("c{}", created), "#1", "C", nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, ".STANDARD."}});
  }
  for (LogMutation edit : {set_edit(K::UpdateProperty, 14, "Pset_A", "A", "x"),
                           set_edit(K::UpdateProperty, 101, "Pset_D", "D", "d"),
                           set_edit(K::UpdateProperty, 14, "Pset_C", "C", "y"),
                           set_edit(K::UpdateProperty, 17, "Pset_A", "A", "z"),
                           set_edit(K::UpdateProperty, 100, "Pset_E", "E", "e"),
                           set_edit(K::UpdateProperty, 101, "Pset_A", "A", "w")}) {
    log.mutations.push_back(std::move(edit));
  }
  const auto out = export_step_with_log(file(kTypes), {}, log);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string data = without_guids(data_of(out->bytes));
  // The set written with `value` and its HasPropertySets id, from the generated records.
  const auto set_with = [&](std::string_view set, std::string_view prop, std::string_view value) -> std::string {
    const std::string member = fmt::format("=IFCPROPERTYSINGLEVALUE('{}',$,IFCLABEL('{}'),$);", prop, value);
    const std::size_t at = data.find(member);
    if (at == std::string::npos) return "?";
    const std::size_t start = data.rfind('#', at);
    const std::string member_id = data.substr(start, at - start);
    const std::string set_line = fmt::format("IFCPROPERTYSET('G',#1,'{}',$,({}));", set, member_id);
    const std::size_t set_at = data.find(set_line);
    if (set_at == std::string::npos) return "?";
    const std::size_t set_start = data.rfind('#', data.rfind('=', set_at));
    return data.substr(set_start, data.rfind('=', set_at) - set_start);
  };
  const std::string a14 = set_with("Pset_A", "A", "x"), c14 = set_with("Pset_C", "C", "y");
  const std::string a17 = set_with("Pset_A", "A", "z"), e100 = set_with("Pset_E", "E", "e");
  const std::string d101 = set_with("Pset_D", "D", "d"), a101 = set_with("Pset_A", "A", "w");
  EXPECT_NE(data.find(fmt::format("#14=IFCWALLTYPE('t',#1,'T',$,$,({},#13,{}),$,$,$,.STANDARD.);", a14, c14)),
            std::string::npos)
      << data;
  EXPECT_NE(data.find(fmt::format("#17=IFCWALLTYPE('u',#1,'U',$,$,({}),$,$,$,.STANDARD.);", a17)), std::string::npos)
      << data;
  EXPECT_NE(data.find(fmt::format("#100=IFCWALLTYPE('c100',#1,'C',$,$,({}),$,$,$,.STANDARD.);", e100)),
            std::string::npos)
      << data;
  EXPECT_NE(data.find(fmt::format("#101=IFCWALLTYPE('c101',#1,'C',$,$,({},{}),$,$,$,.STANDARD.);", d101, a101)),
            std::string::npos)
      << data;
  // The replaced source sets are not written, and no type object's set hangs off a relationship.
  for (const char* gone : {"#11=", "#16=", "IFCRELDEFINESBYPROPERTIES"}) {
    EXPECT_EQ(data.find(gone), std::string::npos) << gone << "\n" << data;
  }
}

// A rewritten type object is written after the source records under its own id, so whatever names
// it (its occurrences' type relationship, before or after it in the file) still names a record.
TEST(ExportWithSets, ATypeObjectRewrittenForItsSetsStaysReferenced) {
  constexpr std::string_view kTypeLines =
      "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
      "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('a'),$);\n"
      "#11=IFCPROPERTYSET('pa',#1,'Pset_A',$,(#10));\n"
      "#14=IFCWALLTYPE('t',#1,'T',$,$,(#11),$,$,$,.STANDARD.);\n"
      "#20=IFCWALL('w',#1,'W',$,$,$,$,$,$);\n";
  const std::string rel_after = "#21=IFCRELDEFINESBYTYPE('rt',#1,$,$,(#20),#14);";
  const std::string rel_before = "#5=IFCRELDEFINESBYTYPE('rt',#1,$,$,(#20),#14);";
  const struct {
    const char* name;
    std::string records;
    const char* schema;
    const std::string& rel;
  } cases[] = {
      {"relationship after the type", std::string(kTypeLines) + rel_after + "\n", "IFC4", rel_after},
      {"relationship before the type", rel_before + "\n" + std::string(kTypeLines), "IFC4", rel_before},
      {"IFC2X3, the lines checked once written", std::string(kTypeLines) + rel_after + "\n", "IFC2X3", rel_after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = export_step_with_log(file(c.records, c.schema), {},
                                          MutationLog::of({set_edit(K::UpdateProperty, 14, "Pset_A", "A", "b")}));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const std::string data = data_of(out->bytes);
    EXPECT_NE(data.find(c.rel + "\n"), std::string::npos) << data;
    const std::size_t type_at = data.find("#14=IFCWALLTYPE(");
    ASSERT_NE(type_at, std::string::npos) << data;
    EXPECT_EQ(data.find("#14=", type_at + 1), std::string::npos) << data;  // written once
    EXPECT_NE(without_guids(data).find("IFCPROPERTYSET('G',#1,'Pset_A',$,(#"), std::string::npos) << data;
    EXPECT_EQ(data.find("(#11),$,$,$,.STANDARD.)"), std::string::npos) << data;  // not the old set
  }
}

}  // namespace
}  // namespace korvo::exports::step_log
