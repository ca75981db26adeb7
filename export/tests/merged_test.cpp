// The merged export: the merge plan, record edits, single parents, empty containers and the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "glb_fixture.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/guid.hpp"
#include "korvo/exports/merged.hpp"

namespace korvo::exports::merged {
namespace {

using testing::step_file;

// A small building: project #1 with its units (#3, #4 in metres or millimetres) and context #2,
// site #10, building #11, storeys #12 and up, one wall per entry of `walls` (ids from #100, four
// records each, the wall last) contained in the storey it names.
struct Building {
  std::string unit = "$";  // prefix of the length unit: $ or .MILLI.
  std::vector<std::pair<std::string, double>> storeys{{"Level 1", 0.0}};
  std::vector<std::pair<std::string, int>> walls;  // GlobalId, storey position
  std::string site_name = "Site";
  std::string extra;  // further data lines
};

// Builds the whole file text from one Building. The GlobalIds of the project, site, building and
// their three aggregations are fixed, so two calls give models that share them, which is how the
// merge tests get equal objects without extra setup. Lines in `extra` must use ids that the
// generated records leave free.
std::string building(const Building& b) {
  std::string d =
      "#1=IFCPROJECT('0project0000000000000$',$,'P',$,$,$,$,(#2),#3);\n"
      "#2=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
      "#3=IFCUNITASSIGNMENT((#4));\n";
  // The prefix goes in without quotes, so it must already be valid STEP text: `$` gives metres and
  // `.MILLI.` gives millimetres.
  d += fmt::format("#4=IFCSIUNIT(*,.LENGTHUNIT.,{},.METRE.);\n", b.unit);
  d += "#5=IFCAXIS2PLACEMENT3D(#6,$,$);\n#6=IFCCARTESIANPOINT((0.,0.,0.));\n";
  d += fmt::format("#10=IFCSITE('0site0000000000000000$',$,'{}',$,$,$,$,$,.ELEMENT.,$,$,$,$,$);\n", b.site_name);
  d += "#11=IFCBUILDING('0building000000000000$',$,'B',$,$,$,$,$,.ELEMENT.,$,$,$);\n";
  std::string storey_ids;
  // Storey position s becomes record #12+s. The next fixed id is #30, so 18 storeys (#12 to #29)
  // fit before the numbering runs into the aggregations.
  for (std::size_t s = 0; s < b.storeys.size(); ++s) {
    const auto id = 12 + s;
    // The GlobalId is "storey" padded on the left with zeros to 21 characters, followed by the
    // position. That makes the required 22 characters for positions 0 to 9; a two-digit position
    // would make 23, and global_ids() would no longer pick it up.
    d += fmt::format("#{}=IFCBUILDINGSTOREY('{:0>21}{}',$,'{}',$,$,$,$,$,.ELEMENT.,{});\n", id, "storey", s,
                     b.storeys[s].first, fmt::format("{:.2f}", b.storeys[s].second));
    storey_ids += (s ? ",#" : "#") + std::to_string(id);
  }
  d += "#30=IFCRELAGGREGATES('0relprojsite000000000$',$,$,$,#1,(#10));\n";
  d += "#31=IFCRELAGGREGATES('0relsitebuild00000000$',$,$,$,#10,(#11));\n";
  d += fmt::format("#32=IFCRELAGGREGATES('0relbuildstorey000000$',$,$,$,#11,({}));\n", storey_ids);
  // Gathers the wall references by storey position, since one containment relationship lists all
  // walls of a storey. A storey without walls gets no entry here and so no relationship, which
  // leaves it empty for the container tests.
  std::map<int, std::string> contained;
  int id = 100;
  for (const auto& [guid, storey] : b.walls) {
    // The record's own id doubles as the x coordinate, so walls of one model stand at different
    // points. The first wall takes #100 to #103 with the IFCWALL at #103, the second #104 to #107,
    // and so on.
    d += fmt::format("#{}=IFCCARTESIANPOINT(({}.,0.,0.));\n", id, id);
    d += fmt::format("#{}=IFCAXIS2PLACEMENT3D(#{},$,$);\n", id + 1, id);
    d += fmt::format("#{}=IFCLOCALPLACEMENT($,#{});\n", id + 2, id + 1);
    d += fmt::format("#{}=IFCWALL('{}',$,'W',$,$,#{},$,$,$);\n", id + 3, guid, id + 2);
    // An empty list starts with `#` and later walls add `,#`: two walls in storey 0 give
    // `#103,#107`.
    contained[storey] += (contained[storey].empty() ? "#" : ",#") + std::to_string(id + 3);
    id += 4;
  }
  // Containments are numbered from #40 in order of storey position. The number also goes into the
  // GlobalId, so it follows the relationship's rank and not the storey: walls in storey 1 alone
  // give #40 pointing at #13.
  int rel = 40;
  for (const auto& [storey, list] : contained) {
    d += fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('0contained{:0>11}$',$,$,$,({}),#{});\n", rel, rel, list,
                     12 + storey);
    ++rel;
  }
  d += b.extra;
  return step_file(d);
}

// Splits an export into its records with the same scanner the library uses, each one from its `#`
// through the closing semicolon. The texts are copies, so the result does not depend on `out`
// staying alive.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  core::EntityScanner scanner(out);
  while (const auto r = scanner.next_entity()) lines.emplace_back(out.substr(r->start, r->end - r->start));
  return lines;
}

// Looks for the keyword between `=` and `(`, so that IFCBUILDING does not count IFCBUILDINGSTOREY
// records. The match is case-sensitive, and a record counts at most once.
std::size_t count_type(const std::string& out, std::string_view type) {
  std::size_t n = 0;
  for (const auto& l : lines_of(out))
    if (l.find("=" + std::string(type) + "(") != std::string::npos) ++n;
  return n;
}

// Returns a multiset so that a GlobalId written twice shows up as a count of 2; a plain set would
// hide the very repeats the tests look for. Records whose first attribute is not a quoted string
// of exactly 22 allowed characters are passed over.
std::multiset<std::string> global_ids(const std::string& out) {
  std::multiset<std::string> g;
  const std::regex re("^#\\d+=IFC[A-Z]+\\('([0-9A-Za-z_$]{22})'");
  for (const auto& l : lines_of(out)) {
    std::smatch m;
    if (std::regex_search(l, m, re)) g.insert(m[1]);
  }
  return g;
}

// Runs the export on file texts, labelling them m0, m1 and so on by position. `included` may be
// shorter than `files`: a model without an entry gets no subset and is exported whole.
MergedExport merge(const std::vector<std::string>& files, MergedOptions options = {},
                   std::vector<std::optional<std::vector<std::uint32_t>>> included = {}) {
  std::vector<MergedModel> models;
  for (std::size_t i = 0; i < files.size(); ++i) {
    models.push_back(MergedModel{"m" + std::to_string(i), i < included.size() ? included[i] : std::nullopt, files[i]});
  }
  return export_merged_models(models, options);
}

// ---- plan

TEST(MergePlan, IndexKeepsTheLastRecordOfAnId) {
  // #5 is written twice with #6 in between. Only its second record counts, so #5 moves behind #6
  // in the order, and its type and text come from the IFCSITE line.
  const std::string f = step_file("#5=IFCA();\n#6=IFCB(#5);\n#5=IFCSITE('x',$);\n");
  const ModelIndex index = ModelIndex::build(f);
  EXPECT_EQ(index.order, (std::vector<std::uint32_t>{6, 5}));
  EXPECT_EQ(index.duplicate_ids, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(index.type_of(5), "IFCSITE");
  EXPECT_EQ(index.site_count, 1u);
  EXPECT_EQ(index.line_bytes(5), "#5=IFCSITE('x',$);");
}

// Ids numbered closely and ids spread far apart are looked up through different tables: both must
// answer alike, repeats included (each id at its last record, with that record's keyword).
TEST(MergePlan, IndexAnswersForCloseAndSpreadIds) {
  // The bounds matter here: 4294967295 is the largest id a u32 can hold, and 65000 is reached with
  // only three distinct ids, leaving wide gaps between them.
  const struct {
    const char* name;
    std::uint32_t a, b, c;
  } cases[] = {{"close", 3, 4, 9}, {"spread", 7, 3000000000u, 4294967295u}, {"gaps within the table", 1, 60000, 65000}};
  for (const auto& c : cases) {
    // Writes a, b, c and then a and b again. With each id placed at its last record the order
    // becomes c, a, b. The keywords mix upper and lower case to show that types are compared in
    // upper case.
    const std::string f = step_file(fmt::format(
        "#{0}=IFCA();\n#{1}=ifcWall(#{0});\n#{2}=IFCB(#{1});\n#{0}=IFCSITE('x',$);\n#{1}=IfcDoor(#{2});\n", c.a, c.b,
        c.c));
    const ModelIndex index = ModelIndex::build(f);
    EXPECT_EQ(index.order, (std::vector<std::uint32_t>{c.c, c.a, c.b})) << c.name;
    EXPECT_EQ(index.duplicate_ids, (std::vector<std::uint32_t>{c.a, c.b})) << c.name;
    EXPECT_EQ(index.type_of(c.a), "IFCSITE") << c.name;
    EXPECT_EQ(index.type_of(c.b), "IFCDOOR") << c.name;
    EXPECT_EQ(index.type_of(c.c), "IFCB") << c.name;
    // An id the file does not have gives an empty type. For the spread case c + 1 wraps around to
    // 0, so the absent id tried there is 0.
    EXPECT_EQ(index.type_of(c.c + 1), "") << c.name;
    // The record's bytes keep the spelling of the file, `IfcDoor`, although type_of() reports
    // IFCDOOR.
    EXPECT_EQ(index.line_bytes(c.b), fmt::format("#{}=IfcDoor(#{});", c.b, c.c)) << c.name;
    EXPECT_FALSE(index.line_bytes(c.c + 1)) << c.name;
    EXPECT_TRUE(index.has(c.c)) << c.name;
    EXPECT_FALSE(index.has(0)) << c.name;
    EXPECT_EQ(index.site_count, 1u) << c.name;
  }
}


// The length unit read through the model's own index must be the one a decoder of the whole file
// reads: the same project, the same unit records, however the file spells or orders them.
TEST(MergePlan, LengthUnitFromTheIndexMatchesTheDecoder) {
  // The assignment lists the area unit #9 before the length unit #4, so a reader that takes the
  // first unit would get the wrong one. Each case supplies its own #4, or none at all.
  const std::string units = "#3=IFCUNITASSIGNMENT((#9,#4));\n#9=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n";
  const struct {
    const char* name;
    std::string data;
    double scale;
  } cases[] = {
      {"metres", "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n" + units + "#4=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n", 1.0},
      {"millimetres, project last",
       units + "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n", 0.001},
      {"feet by name",
       "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n" + units +
           "#4=IFCCONVERSIONBASEDUNIT(#5,.LENGTHUNIT.,'FOOT',#6);\n#5=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
           "#6=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#7);\n#7=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n",
       0.3048},
      {"factor through a measure",
       "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n" + units +
           "#4=IFCCONVERSIONBASEDUNIT(#5,.LENGTHUNIT.,'ROD',#6);\n#5=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
           "#6=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(5.0292),#7);\n#7=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n",
       0.0},
      {"a string that looks like a project first",
       "#2=IFCLABEL('#8=IFCPROJECT(');\n#1=IfcProject('p',$,'P',$,$,$,$,$,#3);\n" + units +
           "#4=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);\n",
       0.01},
      {"no units", "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,$);\n", 1.0},
      {"no project", units + "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n", 1.0},
      {"unit record missing", "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n" + units, 1.0},
      {"repeated unit id, the last wins",
       "#1=IFCPROJECT('p',$,'P',$,$,$,$,$,#3);\n" + units +
           "#4=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#4=IFCSIUNIT(*,.LENGTHUNIT.,.KILO.,.METRE.);\n",
       1000.0},
  };
  for (const auto& c : cases) {
    const std::string f = step_file(c.data);
    const ModelIndex index = ModelIndex::build(f);
    const double from_index = units::model_scale(index);
    // Compared without tolerance, because both readers must take the same path through the records
    // and arrive at the same double.
    EXPECT_EQ(from_index, units::model_scale(std::string_view(f))) << c.name;
    // A scale of 0.0 in the table marks a case with no expected number, the conversion whose
    // measure is in centimetres. There the two readers only have to agree with each other.
    if (c.scale > 0) {
      EXPECT_DOUBLE_EQ(from_index, c.scale) << c.name;
    }
  }
}
// A subset takes in whatever its records refer to, directly or through other records: #10 leads to
// #11 and on to #99, which stays in the set although no record has that id. References are
// followed forwards only, so #12, which points at #10, is left out.
TEST(MergePlan, InclusionClosesOverReferences) {
  const std::string f = step_file("#10=IFCA(#11);\n#11=IFCB(#99);\n#12=IFCC(#10);\n#40=IFCD(#75,#4294967296);\n");
  const ModelIndex index = ModelIndex::build(f);
  std::uint64_t refused = 0;
  // The subset does not reach #40, so that record's oversized reference adds nothing to `refused`
  // here.
  const auto some = plan::resolve_included(index, std::vector<std::uint32_t>{10}, &refused);
  for (const std::uint32_t id : {10u, 11u, 99u}) EXPECT_TRUE(some.contains(id)) << id;
  EXPECT_FALSE(some.contains(12));
  EXPECT_EQ(some.max(), 99u);
  const auto whole = plan::resolve_included(index, std::nullopt, &refused);
  EXPECT_EQ(whole.max(), 99u);  // the largest referenced id, though #99 is missing
  EXPECT_TRUE(whole.contains(12));
  // 4294967296 is one more than a u32 can hold. It is refused and counted rather than cut down to
  // a small id, which would have pointed at an unrelated record. The single count comes from the
  // whole-model call.
  EXPECT_EQ(refused, 1u);
  // The index borrows the file's text: keep it alive beside it.
  const std::string small_file = step_file("#40=IFCD(#75);\n");
  const ModelIndex small = ModelIndex::build(small_file);
  // The largest id comes from a reference, not a record: #75 is above #40 although nothing defines
  // it. Ids of the next model must start beyond it.
  EXPECT_EQ(plan::resolve_included(small, std::nullopt).max(), 75u);
}

// Names come back decoded and in lower case, so that storeys can be compared by name: the escaped
// capital É turns into é in UTF-8. An elevation may have blanks around it, but `3.0x` is rejected
// as a whole instead of being read as 3.0. An attribute that is `$` gives no value.
TEST(MergePlan, AttributeReaders) {
  const std::string storey = "#12=IFCBUILDINGSTOREY('g',$,'Level \\X2\\00C9\\X0\\',$,$,$,$,$,.ELEMENT., 3.00 );";
  EXPECT_EQ(spatial::entity_name(storey), "level \xC3\xA9");
  EXPECT_EQ(spatial::storey_elevation(storey), 3.0);
  EXPECT_FALSE(spatial::storey_elevation("#12=IFCBUILDINGSTOREY('g',$,$,$,$,$,$,$,.ELEMENT.,$);"));
  EXPECT_FALSE(spatial::storey_elevation("#12=IFCBUILDINGSTOREY('g',$,$,$,$,$,$,$,.ELEMENT.,3.0x);"));
  EXPECT_FALSE(spatial::entity_name("#12=IFCBUILDINGSTOREY('g',$,$);"));
}

TEST(MergePlan, SpatialMatchingModes) {
  // Stands for what the first model offers: one site and two storeys, of which only #12 has a
  // name. Elevations 3.4 and 100.0 lie far enough apart that no test value fits both.
  spatial::SpatialLookup lookup;
  lookup.sites = {10};
  lookup.site_names = {{"north", 10}};
  lookup.storeys = {{12, 3.4}, {13, 100.0}};
  lookup.storey_names = {{"level 1", 12}};
  const core::IdHashSet none;
  const std::string other_site = "#7=IFCSITE('g',$,'South',$);";
  EXPECT_EQ(lookup.match_site(other_site, 1, none, 0), 10u);  // single rule
  EXPECT_FALSE(lookup.match_site(other_site, 1, none, 1));    // by name only
  EXPECT_EQ(lookup.match_site(other_site, 1, none, 2), 10u);
  EXPECT_FALSE(lookup.match_site(other_site, 2, none, 0));    // the model has two sites
  // Site #10 is already claimed by another record of the model, so even the single-site rule gives
  // no match. Otherwise two sites could collapse into one.
  EXPECT_FALSE(lookup.match_site(other_site, 1, core::IdHashSet{10}, 2));
  const auto storey = [](std::string_view name, std::string_view e) {
    return fmt::format("#8=IFCBUILDINGSTOREY('g',$,'{}',$,$,$,$,$,.ELEMENT.,{});", name, e);
  };
  // The name matches regardless of case, and in mode 0 the elevation of 9.0, far from 3.4, does
  // not stand in the way.
  EXPECT_EQ(lookup.match_storey(storey("LEVEL 1", "9."), none, 0, 1.0), 12u);
  EXPECT_EQ(lookup.match_storey(storey("x", "3.00"), none, 1, 1.0), 12u);  // within 0.5
  // The tolerance grows with the elevation: 101.2 is 1.2 away from 100.0 and misses, while 100.9
  // is 0.9 away and matches. At 3.4 the limit is 0.5.
  EXPECT_FALSE(lookup.match_storey(storey("x", "101.2"), none, 1, 1.0));   // 1.0 at 100
  EXPECT_EQ(lookup.match_storey(storey("x", "100.9"), none, 1, 1.0), 13u);
  // The name is claimed: mode 2 falls to the elevation, mode 0 stays apart.
  const core::IdHashSet claimed{12};
  EXPECT_FALSE(lookup.match_storey(storey("Level 1", "3.0"), claimed, 0, 1.0));
  // Falling back to the elevation does not lift the claim: 3.0 is within reach of #12 at 3.4, but
  // #12 is taken and #13 at 100.0 is too far away.
  EXPECT_FALSE(lookup.match_storey(storey("Level 1", "3.0"), claimed, 2, 1.0));
  EXPECT_EQ(lookup.match_storey(storey("Level 1", "100.0"), claimed, 2, 1.0), 13u);
}

// Covers the outcomes for a GlobalId: an object already registered is dropped and its id
// redirected to the registered one (#5 to #500), a relationship gets a new GlobalId, and of two
// records sharing one inside the model the later gets a new one.
TEST(MergePlan, GlobalIdIdentityAndClashes) {
  MergeContext ctx;
  ctx.label = "m1";
  ctx.registry.emplace("0wall00000000000000000", MergeContext::GlobalIdEntry{1.0, 500, true});
  ctx.registry.emplace("0rel000000000000000000", MergeContext::GlobalIdEntry{1.0, 501, true});
  const std::string f = step_file(
      "#5=IFCWALL('0wall00000000000000000',$,$,$,$,$,$,$,$);\n"
      "#6=IFCRELAGGREGATES('0rel000000000000000000',$,$,$,#5,(#7));\n"
      "#7=IFCWALL('0twice0000000000000000',$,$,$,$,$,$,$,$);\n"
      "#8=IFCWALL('0twice0000000000000000',$,$,$,$,$,$,$,$);\n");
  const ModelIndex index = ModelIndex::build(f);
  const ModelPlan plan = plan::build_plan(index, false, true, ctx);
  EXPECT_EQ(plan.remap.at(5), 500u);
  EXPECT_TRUE(plan.drop.contains(5));
  EXPECT_TRUE(plan.reminted.contains(6));   // a relationship never merges
  EXPECT_FALSE(plan.reminted.contains(7));  // the first of a repeated GlobalId is kept
  EXPECT_TRUE(plan.reminted.contains(8));
  // One entry per record, including those that are dropped or get a new GlobalId.
  EXPECT_EQ(plan.guid_of.size(), 4u);
  // Another unit scale: the same GlobalId is a clash, not the same object.
  MergeContext other = ctx;
  // The registered wall was entered with scale 1.0, so a base scale of 0.001 no longer agrees with
  // it. Merging the two would mix coordinates in different units, hence the new GlobalId.
  other.base_scale = 0.001;
  EXPECT_TRUE(plan::build_plan(index, false, true, other).reminted.contains(5));
}

// Enough records that the identity pass is split into parts: the outcomes must still be those of
// file order (the first of a repeated GlobalId kept, a registered one merged unless it is a
// relationship's).
TEST(MergePlan, GlobalIdOutcomesOfAManyRecordModel) {
  constexpr std::uint32_t kRecords = 20000;
  const auto guid = [](std::uint32_t i) { return fmt::format("{:0>22}", i); };
  MergeContext ctx;
  ctx.label = "m1";
  std::string data;
  std::set<std::uint32_t> same, clash;
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    const std::uint32_t id = 10 + i;
    // Excluding (i - 1) % 5 == 0 means the record before is not a registered one, so the repeat
    // clashes inside the model and not with the registry. For i = 3, record #13 carries the
    // GlobalId of #12. The record before cannot be a repeat itself, since its remainder by 7 is 2.
    const bool repeat = i % 7 == 3 && (i - 1) % 5 != 0;  // the GlobalId of the record before
    // A repeat takes precedence: i = 10 is divisible by 5 but also a repeat, so nothing is
    // registered for it. i = 5 is a registered wall and must be merged; i = 20 is a registered
    // relationship and must be reminted.
    const bool registered = !repeat && i % 5 == 0;
    const bool relationship = registered && i % 2 == 0;
    const std::string g = guid(repeat ? i - 1 : i);
    // `g` ends with the loop pass, so the registry gets the copy held in ctx.minted, which lives
    // as long as the context. The target id 100000 + i lets the check below work out where each
    // record must point.
    if (registered) ctx.registry.emplace(ctx.minted.emplace_back(g), MergeContext::GlobalIdEntry{1.0, 100000 + i, true});
    if (relationship) {
      data += fmt::format("#{}=IFCRELAGGREGATES('{}',$,$,$,#1,(#2));\n", id, g);
    } else {
      data += fmt::format("#{}=IFCWALL('{}',$,$,$,$,$,$,$,$);\n", id, g);
    }
    if (repeat || relationship) {
      clash.insert(id);
    } else if (registered) {
      same.insert(id);
    }
  }
  const std::string f = step_file(data);
  const ModelIndex index = ModelIndex::build(f);
  const ModelPlan plan = plan::build_plan(index, false, true, ctx);
  std::set<std::uint32_t> reminted, remapped;
  for (std::uint32_t i = 1; i <= kRecords; ++i) {
    const std::uint32_t id = 10 + i;
    if (plan.reminted.contains(id)) reminted.insert(id);
    if (const auto r = plan.remap.find(id); r != plan.remap.end()) {
      EXPECT_EQ(r->second, 100000 + i) << id;
      EXPECT_TRUE(plan.drop.contains(id)) << id;
      remapped.insert(id);
    }
  }
  // Comparing whole sets catches errors both ways: a clash that was missed and a record that was
  // reminted without need.
  EXPECT_EQ(reminted, clash);
  EXPECT_EQ(remapped, same);
}

// A new GlobalId is derived from the old one and the model's label, so the same input gives the
// same output on each run. If that candidate is taken, a counter is appended and the next one
// tried, starting with `#0`.
TEST(MergePlan, MintingSkipsTakenCandidates) {
  guid::GuidMinter a, b;
  const std::string first = a.mint("0wall00000000000000000", "m1", {}, {});
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(first, core::guid::deterministic("0wall00000000000000000#m1"));
  const std::string second = b.mint("0wall00000000000000000", "m1", core::TextViewFlatSet{first}, {});
  EXPECT_EQ(second, core::guid::deterministic("0wall00000000000000000#m1#0"));
  EXPECT_EQ(a.mint("0wall00000000000000000", "m1", {}, {}), second);  // the minter's own issue counts as taken
}

// ---- record edits

TEST(MergedLineEdit, DecideLine) {
  // #5 is a single attribute and #6 and #7 are list members. A record cannot do without its single
  // reference, so removing #5 drops it, whereas a list just shrinks until its last member goes.
  const std::string rel = "#9=IFCRELAGGREGATES('g',$,$,$,#5,(#6,#7));";
  const struct {
    std::set<std::uint32_t> remove;
    line_edit::Decision::Kind kind;
    std::string text;
  } cases[] = {
      {{5}, line_edit::Decision::Kind::Drop, ""},
      {{7}, line_edit::Decision::Kind::Edit, "#9=IFCRELAGGREGATES('g',$,$,$,#5,(#6));"},
      {{6}, line_edit::Decision::Kind::Edit, "#9=IFCRELAGGREGATES('g',$,$,$,#5,(#7));"},
      {{6, 7}, line_edit::Decision::Kind::Drop, ""},
      {{8}, line_edit::Decision::Kind::Keep, ""},
  };
  for (const auto& c : cases) {
    const auto d = line_edit::decide_line(rel, core::IdHashSet(c.remove.begin(), c.remove.end()));
    EXPECT_EQ(d.kind, c.kind);
    // The text is checked for edits alone, since a kept or dropped record has no new text to
    // compare.
    if (c.kind == line_edit::Decision::Kind::Edit) {
      EXPECT_EQ(d.text, c.text);
    }
  }
  // The comma goes with the removed member, but the blank before #7 stays: the rest of the record
  // is left byte for byte as it was.
  EXPECT_EQ(line_edit::decide_line("#9=X((#6, #7));", {6}).text, "#9=X(( #7));");
  EXPECT_EQ(line_edit::decide_line("#9=X((#5,#6,#7,#8));", {6, 8}).text, "#9=X((#5,#7));");
  // A reference inside a nested list is not edited, so the record is kept whole even though it
  // names #6. The next case does the same for a list item that is more than a plain reference.
  EXPECT_EQ(line_edit::decide_line("#9=X(((#6,#7),#8));", {6}).kind, line_edit::Decision::Kind::Keep);
  EXPECT_EQ(line_edit::decide_line("#9=X((#6 'a',#7));", {6}).kind, line_edit::Decision::Kind::Keep);
}

TEST(MergedLineEdit, RenumberAppendAndClassify) {
  core::IdHashMap<std::uint32_t> lookup{{4, 12}};
  // The record's own id moves by the offset, 3 to 103. #4 is found in the lookup and becomes #12
  // as given, with no offset added. The `#5` inside the quotes is text and stays.
  EXPECT_EQ(line_edit::rewrite_refs("#3=IFCWALL('a',#4,'#5',$);", 100, lookup), "#103=IFCWALL('a',#12,'#5',$);");
  // Adding 10 to 4294967290 would overflow a u32, so the result stops at 4294967295 instead of
  // wrapping to a low id. The number too large for a u32 is left as written.
  EXPECT_EQ(line_edit::rewrite_refs("#1=X(#4294967290,#99999999999);", 10, {}), "#11=X(#4294967295,#99999999999);");
  const std::string c = "#20=IFCRELCONTAINEDINSPATIALSTRUCTURE('g',$,$,$,(#1,#2),#3);";
  EXPECT_EQ(line_edit::append_to_list_attr(c, 4, {7, 8}),
            "#20=IFCRELCONTAINEDINSPATIALSTRUCTURE('g',$,$,$,(#1,#2,#7,#8),#3);");
  // An empty list takes its first member without a leading comma. Attribute positions count from
  // 0, so 1 is the second argument.
  EXPECT_EQ(line_edit::append_to_list_attr("#20=X('g',());", 1, {7, 8}), "#20=X('g',(#7,#8));");
  EXPECT_EQ(line_edit::append_to_list_attr(c, 4, {}), c);
  EXPECT_FALSE(line_edit::append_to_list_attr(c, 5, {7}));  // not a list
  // A position past the last attribute gives no result, just like one that is not a list.
  EXPECT_FALSE(line_edit::append_to_list_attr(c, 9, {7}));
  const std::string g = "#9=IFCRELASSIGNSTOGROUP(#1,(#2,IFCLABEL('a'),(#3)),((#4)));";
  using S = line_edit::RefSlot;
  // Three places are told apart: a direct attribute, a direct member of a list, and anything
  // deeper. The record's own #9 is not a reference and does not appear.
  EXPECT_EQ(line_edit::classify_refs(g),
            (std::vector<std::pair<std::uint32_t, S>>{{1, S::Attribute}, {2, S::ListItem}, {3, S::Nested}, {4, S::Nested}}));
  EXPECT_EQ(line_edit::arg_refs(g), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The string is never closed, so the end of the record cannot be determined and there is no
  // result at all, rather than a partial one.
  EXPECT_FALSE(line_edit::classify_refs("#9=X((#1,'a);"));
}

// ---- single parents

TEST(SingleParents, LaterClaimsAreTrimmedDroppedOrFolded) {
  // claim() returns the text to write for a relationship, or nothing if it must not be written,
  // and remembers the parents it has handed out. Earlier calls therefore decide later ones, and
  // the order of the calls below matters.
  auto claims = single_parents::ParentClaims::for_schema("IFC4");
  // The first model: project #1 aggregates site #10; building #11 aggregates storey #12; type #5
  // types #20 through #40.
  EXPECT_TRUE(claims.claim("IFCRELAGGREGATES", "#30=IFCRELAGGREGATES('a',$,$,$,#1,(#10));", false));
  EXPECT_TRUE(claims.claim("IFCRELAGGREGATES", "#32=IFCRELAGGREGATES('b',$,$,$,#11,(#12));", false));
  EXPECT_TRUE(claims.claim("IFCRELDEFINESBYTYPE", "#40=IFCRELDEFINESBYTYPE('c',$,$,$,(#20),#5);", false));
  // A later model repeats the first: dropped.
  EXPECT_FALSE(claims.claim("IFCRELAGGREGATES", "#530=IFCRELAGGREGATES('d',$,$,$,#1,(#10));", true));
  // Storey #12 is placed already; #513 is new: the relationship keeps #513 only.
  EXPECT_EQ(claims.claim("IFCRELAGGREGATES", "#532=IFCRELAGGREGATES('e',$,$,$,#600,(#12,#513));", true),
            "#532=IFCRELAGGREGATES('e',$,$,$,#600,(#513));");
  // #513 was free one call earlier, but #532 has taken it since. With both members placed nothing
  // remains, so the relationship goes.
  EXPECT_FALSE(claims.claim("IFCRELAGGREGATES", "#533=IFCRELAGGREGATES('f',$,$,$,#601,(#12,#513));", true));
  // The same type object: folded into #40.
  EXPECT_FALSE(claims.claim("IFCRELDEFINESBYTYPE", "#540=IFCRELDEFINESBYTYPE('g',$,$,$,(#510,#511),#5);", true));
  std::string out = step_file("#40=IFCRELDEFINESBYTYPE('c',$,$,$,(#20),#5);\n");
  // Folded members wait inside `claims` until the records are written; apply_folds() then edits
  // the finished text in place. An empty result means that every fold found its target.
  EXPECT_TRUE(claims.apply_folds(out).empty());
  EXPECT_NE(out.find("#40=IFCRELDEFINESBYTYPE('c',$,$,$,(#20,#510,#511),#5);"), std::string::npos);
  // Without the merged flag a second containment is written as it is.
  EXPECT_TRUE(claims.claim("IFCRELCONTAINEDINSPATIALSTRUCTURE", "#41=IFCRELCONTAINEDINSPATIALSTRUCTURE('h',$,$,$,(#20),#12);", false));
  EXPECT_TRUE(claims.claim("IFCRELCONTAINEDINSPATIALSTRUCTURE", "#42=IFCRELCONTAINEDINSPATIALSTRUCTURE('i',$,$,$,(#20),#13);", false));
}

TEST(SingleParents, Ifc2x3RulesAndWarnings) {
  // The rules depend on the schema: IFC2X3 has no IFCRELDECLARES, and there nesting shares the
  // inverse `Decomposes` with aggregation, while IFC4 gives it `Nests` of its own.
  EXPECT_TRUE(single_parents::rules_of("IFCRELDECLARES", "IFC2X3").empty());
  EXPECT_EQ(single_parents::rules_of("IFCRELNESTS", "IFC2X3").front().inverse, "Decomposes");
  EXPECT_EQ(single_parents::rules_of("IFCRELNESTS", "IFC4").front().inverse, "Nests");
  auto claims = single_parents::ParentClaims::for_schema("IFC2X3");
  EXPECT_TRUE(claims.claim("IFCRELDEFINESBYPROPERTIES", "#50=IFCRELDEFINESBYPROPERTIES('a',$,$,$,(#1,#2),#7);", false));
  // #2 already has property set #7 through #50, but #3 does not. The overriding relationship is of
  // another type and cannot be folded into #50, so #3 loses out and is the one object in the first
  // warning.
  EXPECT_FALSE(claims.claim("IFCRELOVERRIDESPROPERTIES", "#550=IFCRELOVERRIDESPROPERTIES('b',$,$,$,(#2,#3),#7,());", true));
  // Aggregation and nesting compete for one parent in IFC2X3.
  EXPECT_TRUE(claims.claim("IFCRELAGGREGATES", "#60=IFCRELAGGREGATES('c',$,$,$,#1,(#70));", false));
  // #70 already has #1 as its parent, so dropping the nesting loses nothing and adds no warning;
  // that is why exactly two are expected below.
  EXPECT_FALSE(claims.claim("IFCRELNESTS", "#560=IFCRELNESTS('d',$,$,$,#1,(#70));", true));
  // A fold into a relationship the output lacks.
  EXPECT_TRUE(claims.claim("IFCRELDEFINESBYTYPE", "#45=IFCRELDEFINESBYTYPE('e',$,$,$,(#21),#6);", false));
  EXPECT_FALSE(claims.claim("IFCRELDEFINESBYTYPE", "#545=IFCRELDEFINESBYTYPE('f',$,$,$,(#522),#6);", true));
  // An empty data section, so the fold of #522 finds no #45 to extend and has to be reported.
  std::string out = step_file("");
  const auto warnings = claims.apply_folds(out);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "A later model's relationship (merged id #550) was not written: an earlier model already wrote one for the "
            "same merged entity, and it could not take the 1 other object(s) the later one named, so those objects lost "
            "that relationship.");
  EXPECT_EQ(warnings[1],
            "Could not add 1 object(s) to relationship #45, which a later model's duplicate relationship was merged "
            "into; those objects lost that relationship.");
}

// ---- the driver

TEST(MergedExportTest, NoModelsAndHeader) {
  // With no models only the frame is written, and the whole text can be compared because the name
  // and time stamp stay empty. The quote in the description is doubled as STEP requires, and
  // IFC4X3 is written as IFC4X3_ADD2.
  MergedOptions options;
  options.description = "D'x";
  options.application = "App";
  options.schema = "IFC4X3";
  const auto r = merge({}, options);
  EXPECT_EQ(r.bytes,
            "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('D''x'),'2;1');\nFILE_NAME('','',(''),(''),'App','korvo-export','');\n"
            "FILE_SCHEMA(('IFC4X3_ADD2'));\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n");
  EXPECT_EQ(r.stats.written, 0u);
}

TEST(MergedExportTest, SecondModelIdsMoveAboveTheFirst) {
  // The offset is the first model's highest id, 500, so #1 and #2 of the second model become #501
  // and #502.
  const std::string a = step_file("#1=IFCA(#500);\n#500=IFCB();\n");
  const std::string b = step_file("#1=IFCC(#2);\n#2=IFCD();\n");
  auto r = merge({a, b});
  const auto lines = lines_of(r.bytes);
  EXPECT_EQ(lines, (std::vector<std::string>{"#1=IFCA(#500);", "#500=IFCB();", "#501=IFCC(#502);", "#502=IFCD();"}));
  // #900 is referenced but not defined, and it still raises the offset to 900. With an offset of
  // 500, a record #400 of a later model would land on #900 and the broken reference would suddenly
  // point at it.
  const std::string missing = step_file("#1=IFCA(#900);\n#500=IFCB();\n");
  r = merge({missing, b});
  EXPECT_EQ(lines_of(r.bytes)[2], "#901=IFCC(#902);");
  // The reference was already broken in the input, so it is counted apart from those the merge
  // itself would have caused.
  EXPECT_EQ(r.stats.source_dangling_references, 1u);
  EXPECT_EQ(r.stats.dangling_references, 0u);
}

TEST(MergedExportTest, SharedUnitsCollapseTopRecordsAndEqualObjects) {
  Building one;
  one.walls = {{"0wallA000000000000000$", 0}, {"0wallB000000000000000$", 0}};
  Building two = one;
  // The site's name differs, yet one site must remain. Wall B is #107 in the first model and #103
  // in the second, so it is recognised by its GlobalId and not its id, leaving A, B and C.
  two.site_name = "Other";
  two.walls = {{"0wallB000000000000000$", 0}, {"0wallC000000000000000$", 0}};
  const auto r = merge({building(one), building(two)});
  EXPECT_EQ(count_type(r.bytes, "IFCPROJECT"), 1u);
  EXPECT_EQ(count_type(r.bytes, "IFCUNITASSIGNMENT"), 1u);
  EXPECT_EQ(count_type(r.bytes, "IFCSITE"), 1u);
  EXPECT_EQ(count_type(r.bytes, "IFCBUILDINGSTOREY"), 1u);
  EXPECT_EQ(count_type(r.bytes, "IFCWALL"), 3u);
  EXPECT_EQ(count_type(r.bytes, "IFCRELAGGREGATES"), 3u);
  EXPECT_EQ(r.stats.separate_projects, 0u);
  EXPECT_EQ(r.stats.dangling_references, 0u);
  const auto g = global_ids(r.bytes);
  for (const auto& id : g) EXPECT_EQ(g.count(id), 1u) << id;
}

TEST(MergedExportTest, UnitMismatchModes) {
  Building metres;
  metres.walls = {{"0wallA000000000000000$", 0}};
  Building millimetres = metres;
  millimetres.unit = ".MILLI.";
  const auto separate = merge({building(metres), building(millimetres)});
  // By default a model in another length unit keeps its own project, so its coordinates are not
  // read in the wrong unit.
  EXPECT_EQ(separate.stats.separate_projects, 1u);
  EXPECT_EQ(count_type(separate.bytes, "IFCPROJECT"), 2u);
  EXPECT_FALSE(separate.stats.rescale_required);
  ASSERT_FALSE(separate.stats.warnings.empty());
  EXPECT_EQ(separate.stats.warnings[0],
            "1 model(s) had an incompatible length unit and were federated as separate IfcProject instances (relaxing "
            "IfcSingleProjectInstance).");
  const auto g = global_ids(separate.bytes);
  for (const auto& id : g) EXPECT_EQ(g.count(id), 1u) << id;  // the copies got new GlobalIds
  MergedOptions normalize;
  // Mode 1 reports that the geometry has to be rescaled; the flag is all that is checked here.
  normalize.unit_reconciliation = 1;
  EXPECT_TRUE(merge({building(metres), building(millimetres)}, normalize).stats.rescale_required);
  MergedOptions shared;
  // Mode 2 treats the units as equal, so the second project disappears and the wall with the same
  // GlobalId counts as the same object.
  shared.unit_reconciliation = 2;
  const auto assumed = merge({building(metres), building(millimetres)}, shared);
  EXPECT_EQ(assumed.stats.separate_projects, 0u);
  EXPECT_EQ(count_type(assumed.bytes, "IFCPROJECT"), 1u);
  EXPECT_EQ(count_type(assumed.bytes, "IFCWALL"), 1u);
}

TEST(MergedExportTest, ModelMergedWithItsCopyStaysWhole) {
  // A few walls, and enough of them that a model's records are written in several pieces.
  for (const std::size_t walls : {std::size_t{2}, std::size_t{5000}}) {
    Building b;
    b.storeys = {{"Level 1", 0.0}, {"Level 2", 3.0}};
    // Walls alternate between the two storeys, so each has a containment relationship. Merging the
    // copy must leave these two and not add a second pair.
    for (std::size_t w = 0; w < walls; ++w) b.walls.emplace_back(fmt::format("0wall{:0>16}$", w), static_cast<int>(w % 2));
    const std::string f = building(b);
    const auto r = merge({f, f});
    EXPECT_EQ(count_type(r.bytes, "IFCWALL"), walls);
    EXPECT_EQ(count_type(r.bytes, "IFCBUILDINGSTOREY"), 2u);
    EXPECT_EQ(count_type(r.bytes, "IFCRELCONTAINEDINSPATIALSTRUCTURE"), 2u) << walls;
    // The counter must agree with what the scanner finds in the output, so a piece that was lost
    // or written twice would show.
    EXPECT_EQ(r.stats.written, lines_of(r.bytes).size()) << walls;
    EXPECT_EQ(r.stats.dangling_references, 0u);
    EXPECT_EQ(r.stats.source_dangling_references, 0u);
    const auto g = global_ids(r.bytes);
    for (const auto& id : g) EXPECT_EQ(g.count(id), 1u) << id;
  }
}

TEST(MergedExportTest, RepeatedGlobalIdsAndIdsAreReported) {
  const std::string a = step_file("#1=IFCWALL('0wallA000000000000000$',$,$,$,$,$,$,$,$);\n");
  const std::string b = step_file(
      "#7=IFCA();\n#7=IFCB();\n#8=IFCWALL('0twice0000000000000000',$,$,$,$,$,$,$,$);\n"
      "#9=IFCWALL('0twice0000000000000000',$,$,$,$,$,$,$,$);\n");
  const auto r = merge({a, b});
  const auto g = global_ids(r.bytes);
  EXPECT_EQ(g.size(), 3u);
  for (const auto& id : g) EXPECT_EQ(g.count(id), 1u) << id;
  ASSERT_FALSE(r.stats.warnings.empty());
  // Models are counted from 0 in the warning, so the second file is Model 1. Only the start of the
  // message is compared.
  EXPECT_EQ(r.stats.warnings[0].rfind("Model 1: Entity #7 appears more than once", 0), 0u);
  EXPECT_EQ(count_type(r.bytes, "IFCA"), 0u);
  EXPECT_EQ(count_type(r.bytes, "IFCB"), 1u);
}

// References above the u32 bound are counted once per model that takes part, whichever position the
// model has and whether it is whole or a subset (the first model's records are read before its turn).
TEST(MergedExportTest, OversizedReferencesCountedOncePerModel) {
  // Two references are too large, one in #1 and one in #3. The subset of #1 reaches #2 but not #3,
  // which is why it reports 1 where the whole model reports 2.
  const std::string big = step_file("#1=IFCA(#2,#4294967296);\n#2=IFCB();\n#3=IFCC(#4294967297);\n");
  const std::string plain = step_file("#1=IFCD();\n");
  // Takes the number at the front of the matching warning, or "none" if there is no such warning.
  // The total covers all models, so two whole copies give 4.
  const auto refusals = [](const MergedExport& r) -> std::string {
    for (const auto& w : r.stats.warnings)
      if (w.find("above the u32 express-id bound") != std::string::npos) return w.substr(0, w.find(' '));
    return "none";
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::optional<std::vector<std::uint32_t>>> included;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first whole", {big, plain}, {}, "2"},
      {"second whole", {plain, big}, {}, "2"},
      {"both whole", {big, big}, {}, "4"},
      {"first subset", {big, plain}, {std::vector<std::uint32_t>{1}}, "1"},
      {"none", {plain, plain}, {}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusals(merge(c.files, {}, c.included)), c.expected) << c.name;
}

// The output's closure is checked wherever the records went: straight from where they were written
// (renumbered, GlobalIds reminted, containers left out), and after the IFC2X3 placement rewrite, which
// moves records. A record misplaced by the check would count its own references as dangling.
TEST(MergedExportTest, ClosureCheckReadsEveryWrittenRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> schema;
    std::string extra;
    std::uint64_t source_dangling;
  };
  const std::vector<Case> cases{
      {"closed", std::nullopt, "", 0},
      {"missing in the source", std::nullopt, "#71=IFCRELX(((#13)),#999,(#12,#998));\n", 2},
      {"missing in the source, IFC2X3", std::string("IFC2X3"), "#71=IFCRELX(((#13)),#999);\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Building a;
    a.storeys = {{"Level 1", 0.0}, {"Level 2", 3.0}};
    a.walls = {{"0wallA000000000000000$", 0}};
    a.extra = c.extra;
    MergedOptions on;
    on.drop_empty_containers = true;
    on.schema = c.schema;
    // The second model repeats the first, so its records are renumbered and many merge into
    // earlier ones; the third adds a storey without walls. Together they send records down the
    // different writing paths.
    const auto r = merge({building(a), building(a), building(Building{})}, on);
    EXPECT_EQ(r.stats.dangling_references, 0u);
    EXPECT_FALSE(r.stats.first_dangling);
    // The broken references sit in `a.extra` and `a` is merged twice, so each counts double: #999
    // and #998 give 4. The third model has none.
    EXPECT_EQ(r.stats.source_dangling_references, 2 * c.source_dangling);
  }
}

TEST(MergedExportTest, EmptyContainers) {
  Building a;
  a.storeys = {{"Level 1", 0.0}, {"Level 2", 3.0}, {"Roof", 6.0}};
  a.walls = {{"0wallA000000000000000$", 0}};
  // Level 2 has only a property set; Roof is named by a record that is no relationship.
  a.extra =
      "#60=IFCPROPERTYSET('0pset00000000000000000',$,'P',$,());\n"
      "#61=IFCRELDEFINESBYPROPERTIES('0rdp000000000000000000',$,$,$,(#13,#100),#60);\n"
      "#62=IFCSPACE('0space0000000000000000',$,'S',$,$,$,$,$,.ELEMENT.,.INTERNAL.,$);\n"
      "#63=IFCRELAGGREGATES('0relspace0000000000000',$,$,$,#12,(#62));\n"
      "#64=IFCGROUP('0group0000000000000000',$,'G',$,$);\n"
      "#65=IFCLABEL('names #14');\n"
      "#66=IFCCLASSIFICATIONREFERENCE($,$,$,$,$,$);\n"
      "#67=IFCEXTERNALREFERENCERELATIONSHIP($,$,#66,(#14));\n";
  const std::string f = building(a);
  MergedOptions off;
  // Without the option nothing is left out, even though the same empty containers are present.
  EXPECT_EQ(merge({f, building(Building{})}, off).stats.dropped_containers, 0u);
  MergedOptions on;
  on.drop_empty_containers = true;
  const auto r = merge({f, building(Building{})}, on);
  EXPECT_EQ(r.stats.dropped_containers, 2u);  // Level 2 and the space
  EXPECT_EQ(count_type(r.bytes, "IFCSPACE"), 0u);
  const auto lines = lines_of(r.bytes);
  // The first model keeps its ids, so the edited record can be compared exactly: #13 is gone from
  // the list and #100 remains. A property set alone does not count as content for a storey.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "#61=IFCRELDEFINESBYPROPERTIES('0rdp000000000000000000',$,$,$,(#100),#60);"),
            lines.end());
  EXPECT_EQ(count_type(r.bytes, "IFCBUILDINGSTOREY"), 2u);  // Level 1 holds a wall, Roof is referenced
  // Leaving out containers must also clean up the relationships naming them, such as #63, whose
  // only member was the space.
  EXPECT_EQ(r.stats.dangling_references, 0u);
  // A building whose storeys are all empty goes, with the site above it.
  Building bare;
  bare.walls = {};
  // Emptiness is passed upwards: once the storeys are gone the building has nothing left, and then
  // neither has the site.
  const auto gone = merge({building(bare), building(bare)}, on);
  EXPECT_EQ(count_type(gone.bytes, "IFCBUILDINGSTOREY"), 0u);
  EXPECT_EQ(count_type(gone.bytes, "IFCBUILDING"), 0u);
  EXPECT_EQ(count_type(gone.bytes, "IFCSITE"), 0u);
  // The second model's unified storey with a wall of its own keeps the first model's storey.
  Building filled;
  filled.walls = {{"0wallZ000000000000000$", 0}};
  // The first model's storey is empty when looked at alone. It has to be judged with the contents
  // of both models, or the second model's wall would be contained in a storey that was not
  // written.
  const auto kept = merge({building(bare), building(filled)}, on);
  EXPECT_EQ(kept.stats.dropped_containers, 0u);
  EXPECT_EQ(count_type(kept.bytes, "IFCBUILDINGSTOREY"), 1u);
}

}  // namespace
}  // namespace korvo::exports::merged
