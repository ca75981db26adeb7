// The entity store payload: the relationship scan, keyword classification, entity records, the
// header text and the unit scale.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "korvo/core/report_sink.hpp"
#include "model_data_util.hpp"
#include "native_store/native_store.hpp"

namespace ostrel::native_store {
namespace {

using testing::model_of;
using testing::parse_store;
using testing::step_file;
using testing::Store;
using testing::StoreEdge;

// Builds entity store payloads from small STEP texts and checks what comes back when they are
// decoded. This helper is the usual route: data lines become a model, store_payload serialises it,
// and parse_store gives a Store whose edges, lookup maps, groups, records, header and scale the
// tests compare. The linearity and diagnostics tests call build_store_payload on the raw file
// bytes instead, and the keyword and header length tests call their functions directly. The tests
// build their own input, but the last one changes the process-wide report receiver and an
// environment variable, and has to put both back.
Store store_of(std::string_view data) { return parse_store(store_payload(*model_of(data))); }

// Every generically handled relationship: (keyword, relating index, related index, kinds in the
// order the groups are written: by kind).
struct TableRow {
  // The indices count attributes from 0. In IFCRELAGGREGATES('g',$,$,$,#7,(#8)) the relating #7 is
  // at 4 and the related list at 5.
  const char* keyword;
  int relating;
  int related;
  std::vector<int> kinds;
};

// Rows with two kinds yield two edge groups from one record, and their kinds must be in ascending
// order because the edges are compared by position. The property, material, classification and
// document relationships have no row here; AssociationsFillTheLookupMaps covers them.
const TableRow kTable[] = {
    {"IFCRELADHERESTOELEMENT", 4, 5, {5}},
    {"IFCRELAGGREGATES", 4, 5, {2}},
    {"IFCRELASSIGNSTASKS", 6, 4, {67}},
    {"IFCRELASSIGNSTOACTOR", 6, 4, {63}},
    {"IFCRELASSIGNSTOCONTROL", 6, 4, {66}},
    {"IFCRELASSIGNSTOGROUP", 6, 4, {60}},
    {"IFCRELASSIGNSTOGROUPBYFACTOR", 6, 4, {60, 62}},
    {"IFCRELASSIGNSTOPROCESS", 6, 4, {65}},
    {"IFCRELASSIGNSTOPRODUCT", 6, 4, {61}},
    {"IFCRELASSIGNSTOPROJECTORDER", 6, 4, {68}},
    {"IFCRELASSIGNSTORESOURCE", 6, 4, {64}},
    {"IFCRELASSOCIATESAPPLIEDVALUE", 5, 4, {35}},
    {"IFCRELASSOCIATESAPPROVAL", 5, 4, {33}},
    {"IFCRELASSOCIATESCONSTRAINT", 6, 4, {32}},
    {"IFCRELASSOCIATESLIBRARY", 5, 4, {34}},
    {"IFCRELASSOCIATESPROFILEDEF", 5, 4, {36}},
    {"IFCRELASSOCIATESPROFILEPROPERTIES", 5, 4, {37}},
    {"IFCRELCONNECTSELEMENTS", 5, 6, {43}},
    {"IFCRELCONNECTSPATHELEMENTS", 5, 6, {40}},
    {"IFCRELCONNECTSPORTS", 4, 5, {45}},
    {"IFCRELCONNECTSPORTTOELEMENT", 4, 5, {44}},
    {"IFCRELCONNECTSSTRUCTURALACTIVITY", 4, 5, {51}},
    {"IFCRELCONNECTSSTRUCTURALELEMENT", 4, 5, {54}},
    {"IFCRELCONNECTSSTRUCTURALMEMBER", 4, 5, {52}},
    {"IFCRELCONNECTSWITHECCENTRICITY", 4, 5, {53}},
    {"IFCRELCONNECTSWITHREALIZINGELEMENTS", 5, 6, {55}},
    {"IFCRELCONTAINEDINSPATIALSTRUCTURE", 5, 4, {1}},
    {"IFCRELCOVERSBLDGELEMENTS", 4, 5, {47}},
    {"IFCRELCOVERSSPACES", 4, 5, {48}},
    {"IFCRELDECLARES", 4, 5, {80}},
    {"IFCRELDEFINESBYOBJECT", 5, 4, {12}},
    {"IFCRELDEFINESBYTEMPLATE", 5, 4, {13}},
    {"IFCRELDEFINESBYTYPE", 5, 4, {11}},
    {"IFCRELFILLSELEMENT", 4, 5, {41}},
    {"IFCRELFLOWCONTROLELEMENTS", 5, 4, {91}},
    {"IFCRELINTERACTIONREQUIREMENTS", 8, 7, {56}},
    {"IFCRELINTERFERESELEMENTS", 4, 5, {46}},
    {"IFCRELNESTS", 4, 5, {2, 3}},
    {"IFCRELOCCUPIESSPACES", 6, 4, {71}},
    {"IFCRELOVERRIDESPROPERTIES", 5, 4, {14}},
    {"IFCRELPOSITIONS", 4, 5, {90}},
    {"IFCRELPROJECTSELEMENT", 4, 5, {4}},
    {"IFCRELREFERENCEDINSPATIALSTRUCTURE", 5, 4, {70}},
    {"IFCRELSCHEDULESCOSTITEMS", 6, 4, {69}},
    {"IFCRELSEQUENCE", 4, 5, {92}},
    {"IFCRELSERVICESBUILDINGS", 4, 5, {49}},
    {"IFCRELSPACEBOUNDARY", 4, 5, {50}},
    {"IFCRELSPACEBOUNDARY1STLEVEL", 4, 5, {57}},
    {"IFCRELSPACEBOUNDARY2NDLEVEL", 4, 5, {58}},
    {"IFCRELVOIDSELEMENT", 4, 5, {42}},
};

// A relationship record with `relating` and `related` at the given positions, $ elsewhere.
std::string relationship(std::uint32_t id, std::string_view keyword, int relating_at, std::string_view relating,
                         int related_at, std::string_view related) {
  // The list ends at the later of the two positions, so trailing attributes are left out. With
  // relating at 6 and related at 4 there are seven arguments: $,$,$,$,(related),$,relating.
  const int n = std::max(relating_at, related_at) + 1;
  std::string args;
  for (int i = 0; i < n; ++i) {
    if (i > 0) args += ',';
    args += i == relating_at ? std::string(relating) : i == related_at ? std::string(related) : "$";
  }
  return fmt::format("#{}={}({});\n", id, keyword, args);
}

TEST(StoreRelationships, EveryRowOfTheKindTable) {
  // Both counts are pinned, so a keyword added to or dropped from relationship_kinds() fails here
  // until the table and this number follow.
  ASSERT_EQ(std::size(kTable), 50u);
  EXPECT_EQ(relationship_kinds().size(), 50u);
  std::string data;
  std::uint32_t id = 100;
  // Ids run from 100 in row order, which is how the loop below finds the edges of a row again. The
  // string 'x' in the related list is not a reference and must be skipped, leaving 8 and 9.
  for (const auto& row : kTable) data += relationship(id++, row.keyword, row.relating, "#7", row.related, "(#8,#9,'x')");
  const Store store = store_of(data);
  id = 100;
  for (const auto& row : kTable) {
    const auto edges = store.edges_of(id++);
    // This has to stop the test on a mismatch, since the loop below indexes row.kinds by the
    // number of edges.
    ASSERT_EQ(edges.size(), row.kinds.size()) << row.keyword;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      // StoreEdge lists relating id, kind, relationship id and related ids. The relationship id is
      // copied from the edge itself, so this line compares the other three.
      EXPECT_EQ(edges[i], (StoreEdge{7, static_cast<std::uint8_t>(row.kinds[i]), edges[i].relationship, {8, 9}}))
          << row.keyword;
    }
  }
  // Relationships get records, so the web application can read them too.
  EXPECT_EQ(store.records.size(), 50u);
}

TEST(StoreRelationships, ShapesThatGiveNoGroup) {
  const Store store = store_of(
      "#10=IFCRELAGGREGATES('g',$,$,$,#7,());\n"            // empty related list
      "#11=IFCRELAGGREGATES('g',$,$,$,#7,('a',1));\n"       // no references in it
      "#12=IFCRELAGGREGATES('g',$,$,$,(#7),(#8));\n"        // relating side is a list
      "#13=IFCRELAGGREGATES('g',$,$,$,#7);\n"               // related attribute missing
      "#14=IFCRELAGGREGATES('g',$,$,$,#7,#8);\n"            // a single reference is one id
      "#15=IFCRELWHATEVER('g',$,$,$,#7,(#8));\n"            // not in the table
      "#16=IFCRELCONTAINEDINSPATIALSTRUCTURE('g',$,$,$,(#8,#9),#3);\n");
  // Seven records go in, and only #14 and #16 give a group.
  ASSERT_EQ(store.edges.size(), 2u);
  EXPECT_EQ(store.edges[0], (StoreEdge{7, 2, 14, {8}}));
  // The roles are swapped for this keyword: the relating #3 is at attribute 5 and the related list
  // at 4.
  EXPECT_EQ(store.edges[1], (StoreEdge{3, 1, 16, {8, 9}}));
}

TEST(StoreRelationships, EdgeGroupsSortByRelationshipKindRelating) {
  const Store store = store_of(
      "#30=IFCRELNESTS('g',$,$,$,#5,(#6));\n"
      "#20=IFCRELAGGREGATES('g',$,$,$,#9,(#1));\n"
      "#20=IFCRELAGGREGATES('g',$,$,$,#4,(#2));\n"  // a repeated id with another relating entity
      "#20=IFCRELAGGREGATES('g',$,$,$,#4,(#3));\n");  // ... and with the same one: one group
  // The nesting record gives two groups, kinds 2 and 3. The three records with id 20 give two,
  // because the pair relating #4 merges, so four in total.
  ASSERT_EQ(store.edges.size(), 4u);
  EXPECT_EQ(store.edges[0], (StoreEdge{4, 2, 20, {2, 3}}));
  // Relating 9 comes after 4 although its record is earlier in the file. It still precedes
  // relating 5 below, because the relationship id is compared first.
  EXPECT_EQ(store.edges[1], (StoreEdge{9, 2, 20, {1}}));
  EXPECT_EQ(store.edges[2], (StoreEdge{5, 2, 30, {6}}));
  EXPECT_EQ(store.edges[3], (StoreEdge{5, 3, 30, {6}}));
}

TEST(StoreRelationships, AssociationsFillTheLookupMaps) {
  const Store store = store_of(
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n"
      "#2=IFCWALL('w',$,'W',$,$,$,$,$,$);\n"
      "#3=IFCWALL('v',$,'V',$,$,$,$,$,$);\n"
      "#10=IFCPROPERTYSET('s',$,'Pset_A',$,());\n"
      "#11=IFCELEMENTQUANTITY('q',$,'Qto_A',$,$,());\n"
      "#12=IFCPROPERTYSETTEMPLATE('t',$,'T',$,$,$,());\n"
      // A set of three definitions: one group per definition; the template enters no map.
      "#20=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2,#3),(#10,#11,#12));\n"
      // The same set related again: the wall's list keeps one entry.
      "#21=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#2),#10);\n"
      "#30=IFCMATERIAL('Concrete',$,$);\n"
      "#31=IFCMATERIAL('Steel',$,$);\n"
      // Materials: duplicates kept, in the order of the relationships' ids (not file order).
      "#41=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#2),#30);\n"
      "#40=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#2),#31);\n"
      "#42=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#2),#30);\n"
      "#50=IFCCLASSIFICATIONREFERENCE($,'A1','A',$,$,$);\n"
      "#51=IFCRELASSOCIATESCLASSIFICATION('c',$,$,$,(#2,#2,#3),#50);\n"
      "#52=IFCRELASSOCIATESCLASSIFICATION('c',$,$,$,(#2),#50);\n"
      "#60=IFCDOCUMENTREFERENCE($,'D',$,$,$);\n"
      "#61=IFCRELASSOCIATESDOCUMENT('d',$,$,$,(#3),(#60,#2));\n"  // only the first relating id counts
      "#62=IFCRELASSOCIATESMATERIAL('m',$,$,$,(),#30);\n");       // no related objects: ignored
  EXPECT_EQ(store.project_id, 1u);
  // The definition is the relating side and the objects are the related side, so three definitions
  // for two walls give three groups with the same related ids. The template #12 gets its group
  // too, although the maps below leave it out.
  EXPECT_EQ(store.edges_of(20), (std::vector<StoreEdge>{{10, 10, 20, {2, 3}}, {11, 10, 20, {2, 3}}, {12, 10, 20, {2, 3}}}));
  EXPECT_EQ(store.edges_of(21), (std::vector<StoreEdge>{{10, 10, 21, {2}}}));
  EXPECT_EQ(store.edges_of(41), (std::vector<StoreEdge>{{30, 20, 41, {2}}}));
  // Edge groups keep a repeated related id: #2 is named twice in #51 and appears twice here. The
  // classification map below still lists #50 once for that wall, even though #52 relates it again.
  EXPECT_EQ(store.edges_of(51), (std::vector<StoreEdge>{{50, 30, 51, {2, 2, 3}}}));
  EXPECT_EQ(store.edges_of(61), (std::vector<StoreEdge>{{60, 31, 61, {3}}}));
  EXPECT_TRUE(store.edges_of(62).empty());

  using Ids = std::vector<std::uint32_t>;
  // The maps run from an object id to the ids associated with it, the opposite direction to the
  // edges. Map 1 holds property sets, 2 element quantities, 3 classifications, 4 materials and 5
  // documents.
  EXPECT_EQ(store.maps[1], (std::map<std::uint32_t, Ids>{{2, {10}}, {3, {10}}}));
  EXPECT_EQ(store.maps[2], (std::map<std::uint32_t, Ids>{{2, {11}}, {3, {11}}}));
  EXPECT_EQ(store.maps[3], (std::map<std::uint32_t, Ids>{{2, {50}}, {3, {50}}}));
  // Relationships 40, 41 and 42 contribute materials 31, 30 and 30 in that order, although #41
  // stands before #40 in the file.
  EXPECT_EQ(store.maps[4], (std::map<std::uint32_t, Ids>{{2, {31, 30, 30}}}));
  EXPECT_EQ(store.maps[5], (std::map<std::uint32_t, Ids>{{3, {60}}}));
  // The association relationships and sets are grouped, never recorded.
  EXPECT_EQ(store.groups.at("IFCRELDEFINESBYPROPERTIES"), (Ids{20, 21}));
  EXPECT_EQ(store.groups.at("IFCPROPERTYSET"), (Ids{10}));
  EXPECT_EQ(store.record(20), nullptr);
}

TEST(StoreRelationships, ManyDefinitionsTimesManyObjectsStayLinear) {
  // One record naming 3000 definitions for 3000 objects would copy nine million ids.
  std::string defs;
  std::string objects;
  for (int i = 0; i < 3000; ++i) {
    // Definitions use ids 10000 to 12999 and objects 20000 to 22999, so the two ranges can't
    // overlap. The first id of a list has no comma before it.
    defs += (i ? ",#" : "#") + std::to_string(10000 + i);
    objects += (i ? ",#" : "#") + std::to_string(20000 + i);
  }
  const std::string data = "#5=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(" + objects + "),(" + defs + "));\n";
  const auto bytes = step_file(data);
  const Store store = parse_store(build_store_payload(bytes), false);
  std::size_t ids = 0;
  for (const auto& e : store.edges) ids += e.related.size();
  // More than one definition must still get a group, so output that kept just the first would
  // fail.
  EXPECT_GE(store.edges.size(), 2u);
  // The limit grows with the file size. The 6000 references take about 42,000 bytes, which allows
  // roughly 237,000 related ids in place of nine million.
  EXPECT_LE(ids, 3000 + 4 * bytes.size() + 65'536);
}

TEST(StoreClassification, KeywordRules) {
  // A listed keyword gets an entity record, while a grouped one has its ids collected under the
  // keyword. No case here sets both, and some, such as IFCCARTESIANPOINT, set neither.
  struct Case {
    const char* keyword;
    bool listed;
    bool grouped;
    const char* display;
  };
  // Unknown keywords keep their upper-case spelling as display name. Known ones have their own
  // spelling, which can't be derived by a case rule: compare IfcSIUnit with IfcWall.
  const Case cases[] = {
      {"IFCWALL", true, false, "IfcWall"},
      {"IFCWALLSTANDARDCASE", true, false, "IfcWallStandardCase"},
      {"IFCWALLTYPE", true, false, "IfcWallType"},
      {"IFCFOOTYPE", true, false, "IFCFOOTYPE"},  // unknown, ends with TYPE
      {"IFCFOO", false, true, "IFCFOO"},          // unknown otherwise
      {"IFCSURFACESTYLE", true, false, "IfcSurfaceStyle"},
      {"IFCSTYLEDITEM", false, true, "IfcStyledItem"},
      {"IFCCARTESIANPOINT", false, false, "IfcCartesianPoint"},
      {"IFCLOCALPLACEMENT", false, true, "IfcLocalPlacement"},
      {"IFCOWNERHISTORY", false, true, "IfcOwnerHistory"},
      {"IFCPROPERTYSINGLEVALUE", false, false, "IfcPropertySingleValue"},
      {"IFCQUANTITYNUMBER", false, false, "IfcQuantityNumber"},
      {"IFCPROPERTYSET", false, true, "IfcPropertySet"},
      {"IFCRELDEFINESBYPROPERTIES", false, true, "IfcRelDefinesByProperties"},
      {"IFCRELAGGREGATES", true, false, "IfcRelAggregates"},
      {"IFCMATERIAL", true, false, "IfcMaterial"},
      {"IFCSIUNIT", true, false, "IfcSIUnit"},
      {"IFCPRODUCTDEFINITIONSHAPE", false, true, "IfcProductDefinitionShape"},
      {"", false, true, ""},  // complex instances
  };
  for (const auto& c : cases) {
    const TypeInfo info = classify_keyword(c.keyword);
    EXPECT_EQ(info.listed, c.listed) << c.keyword;
    EXPECT_EQ(info.grouped, c.grouped) << c.keyword;
    EXPECT_EQ(info.display_name, c.display) << c.keyword;
  }
}

TEST(StoreRecords, FieldsOfTheEntityRecords) {
  const std::string data =
      "#1=IFCPROJECT('0p',$,'Proj','Desc','OType',$,$,$,$);\n"
      "#2=IFCWALL('0w',$,IFCLABEL('Wall A'),'D','T',#9,$,$,$);\n"
      "#3=IFCWALL('0v',$,'',$,$,$,#9,$,$);\n"
      "#4=IFCMATERIAL('Concrete',$,'Cat');\n"
      "#5=IFCWALLTYPE('0t',$,'WT','D2',$,$,$,$,$,.NOTDEFINED.);\n"
      "#6=IFCPROPERTYSINGLEVALUE('Width',$,IFCREAL(2.),$);\n"
      "#7=IFCWALL('0x',$,'Derived',$,$,$,*,$,$);\n"
      "#500=IFCPROJECT('0q',$,'Second',$,$,$,$,$,$);\n";
  const auto model = model_of(data);
  const Store store = parse_store(store_payload(*model));
  EXPECT_EQ(store.version, 9u);
  // There are two projects, #1 and #500, and the first one is kept.
  EXPECT_EQ(store.project_id, 1u);
  // Eight entities give seven records: the property value #6 has none, while the second project
  // does.
  ASSERT_EQ(store.records.size(), 7u);
  const auto* wall = store.record(2);
  ASSERT_NE(wall, nullptr);
  EXPECT_EQ(wall->type, "IfcWall");
  // The representation is attribute 6. Here that is $, and the #9 before it is attribute 5 and
  // doesn't count. In #3 the reference stands at 6, so the flag is set.
  EXPECT_FALSE(wall->has_representation);
  EXPECT_EQ(wall->global_id, "0w");
  // The typed value IFCLABEL('Wall A') is unwrapped to its string.
  EXPECT_EQ(wall->name, "Wall A");
  EXPECT_EQ(wall->description, "D");
  EXPECT_EQ(wall->object_type, "T");
  // Offset and length cover the record from its # through the closing semicolon, without the line
  // break.
  EXPECT_EQ(model->bytes().substr(wall->offset, wall->length), "#2=IFCWALL('0w',$,IFCLABEL('Wall A'),'D','T',#9,$,$,$);");
  EXPECT_TRUE(store.record(3)->has_representation);
  EXPECT_EQ(store.record(3)->name, "");
  EXPECT_FALSE(store.record(7)->has_representation);  // * is no representation
  const auto* material = store.record(4);
  EXPECT_EQ(material->type, "IfcMaterial");
  EXPECT_EQ(material->global_id, "Concrete");  // attribute 0 whatever the type
  // The name is likewise read from attribute 2 for any type, which for this material is 'Cat'.
  EXPECT_EQ(material->name, "Cat");
  EXPECT_EQ(material->description, "");  // not an IfcRoot
  const auto* type = store.record(5);
  EXPECT_EQ(type->description, "D2");
  EXPECT_EQ(type->object_type, "");  // a type is no IfcObject
  EXPECT_EQ(store.record(6), nullptr);
  // A project is a context, not an IfcObject: no object type.
  EXPECT_EQ(store.record(1)->description, "Desc");
  EXPECT_EQ(store.record(1)->object_type, "");
}

TEST(StoreHeader, HeaderTextLength) {
  const std::string normal = step_file("");
  // Seven is the length of "ENDSEC;", so the header text includes the semicolon. The first match
  // is the one that closes the header section.
  const std::size_t endsec = normal.find("ENDSEC;") + 7;
  std::string late = std::string(70'000, ' ') + normal;
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  // An ENDSEC counts only after a HEADER, and both must lie in the first 65,536 bytes. Otherwise
  // the length is the file size, capped at 65,536.
  const Case cases[] = {
      {"ISO-1", 5},
      {"", 0},
      {normal, endsec},
      {"ISO-10303-21;\nHEADER;\nno end", 28},          // no ENDSEC: the whole (short) file
      {"ENDSEC;HEADER;", 14},                          // ENDSEC only before HEADER
      {late, 65'536},                                  // HEADER only after the first 64 KiB
  };
  // The failure message shows 20 bytes at most, because one case is over 70,000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(header_length(c.bytes), c.want) << c.bytes.substr(0, 20);

  const Store store = store_of("");
  EXPECT_EQ(store.header, normal.substr(0, endsec));
}

TEST(StoreUnits, LengthUnitScale) {
  // The scale is found by following references: attribute 8 of the project names the unit
  // assignment, whose list names the length unit. MILLI with METRE gives 0.001.
  const std::string mm =
      "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#2);\n"
      "#2=IFCUNITASSIGNMENT((#3));\n"
      "#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";
  EXPECT_DOUBLE_EQ(store_of(mm).scale, 0.001);
  EXPECT_EQ(store_of("#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n").scale, 0.0);  // no project
  // A model with the hashed index (as files of 4 GiB and more have) offers no decoder: scale 0.
  const auto hashed = native_model::NativeModel::from_bytes(step_file(mm), 0);
  ASSERT_TRUE(hashed->hashed());
  const Store store = parse_store(store_payload(*hashed));
  // Only the scale is lost; the project id and the three records are still produced without a
  // decoder.
  EXPECT_EQ(store.scale, 0.0);
  EXPECT_EQ(store.project_id, 1u);
  EXPECT_EQ(store.records.size(), 3u);
}

TEST(StoreDiagnostics, AutoOpenLine) {
  std::vector<std::string> lines;
  // The receiver holds a reference to lines, so it must be replaced before this test returns.
  korvo::core::report_sink::set_receiver([&](std::string_view line) { lines.emplace_back(line); });
  const std::string data =
      "#1=IFCWALL('w',$,$,$,$,$,$,$,$);\n"
      "#2=IFCRELNESTS('g',$,$,$,#5,(#6));\n"
      "#3=IFCRELAGGREGATES('g',$,$,$,#5,(#6));\n";
  const auto bytes = step_file(data);
  ::unsetenv("IFC_AUTO_OPEN");
  (void)build_store_payload(bytes);
  EXPECT_TRUE(lines.empty());
  ::setenv("IFC_AUTO_OPEN", "", 1);
  // The variable is set to an empty string here, so its presence switches the line on, whatever
  // its value.
  const auto payload = build_store_payload(bytes);
  ::unsetenv("IFC_AUTO_OPEN");
  // The reset comes before the ASSERT below, which would return early and leave a receiver
  // pointing at a dead vector.
  korvo::core::report_sink::set_receiver({});
  ASSERT_EQ(lines.size(), 1u);
  // IFCRELNESTS adds kinds 2 and 3 and IFCRELAGGREGATES adds another 2, hence three groups.
  // Doubled braces print as single ones in fmt.
  EXPECT_EQ(lines[0], fmt::format("[native-store] entities=3 edge groups=3 by kind {{2: 2, 3: 1}} payload={} bytes",
                                  payload.size()));
}

}  // namespace
}  // namespace ostrel::native_store
