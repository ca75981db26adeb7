/*
 * Checks how property sets reach spaces and zones, and how attribute values and raw record
 * references are read. Most tests write a few STEP records as text, load them into a StepFixture
 * and call resolve, which turns ids into jobs and relation spans and runs the lazy resolver on
 * them. The resolver leaves its result on the jobs as attribute maps, which several jobs may
 * share, and reports how many properties the byte budget left out. Relations are passed in a
 * chosen order, because the first value found for a key is the one kept. The last two tests need
 * no fixture and call the text conversion and the record scanner directly.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "discovery.hpp"
#include "processor/properties.hpp"
#include "step_fixture.hpp"

namespace korvo::processing::properties {
namespace {

using core::IfcType;
using testing::StepFixture;

// The jobs are kept beside the report because the resolver writes its maps into them; jobs[i]
// belongs to the i-th pair given to resolve.
struct Resolved {
  std::vector<EntityJob> jobs;
  PropertiesReport report;
};

// The order of rels is the order in which the resolver gets the spans, so it decides which value
// wins for a repeated name. The fixture is taken by reference so that a test can set up its
// decoder beforehand and ask it afterwards what was cached or refused.
Resolved resolve(StepFixture& f, const std::vector<std::pair<std::uint32_t, IfcType>>& jobs,
            const std::vector<std::uint32_t>& rels, std::uint64_t budget = kByteBudget) {
  Resolved run;
  for (const auto& [id, type] : jobs) run.jobs.push_back(EntityJob::product(type, id, 0, 0));
  std::vector<SpanOfRecord> spans;
  for (const std::uint32_t r : rels) {
    // Relations are handed over as the start and end of their text rather than as ids, so the
    // resolver can look at a record without decoding it.
    const auto [start, end] = f.span_of(r);
    spans.push_back({start, end});
  }
  run.report = resolve_space_zone_properties_lazy(run.jobs, f.decoder(), spans, budget);
  return run;
}

// Each usable property gives two entries, one under its own name and one prefixed with the set's
// name. Names are trimmed, so '  Reference ' and 'Reference' compete for the same bare key, while
// blank and unset values give no entry.
TEST(SpaceProperties, BareAndQualifiedKeysFirstValueWins) {
  StepFixture f({
      "#1=IFCSPACE('a',$,'Room',$,$,$,$,$,$,$,$);",
      "#2=IFCSPACE('b',$,'Hall',$,$,$,$,$,$,$,$);",
      "#3=IFCWALL('c',$,$,$,$,$,$,$,$);",
      "#10=IFCPROPERTYSINGLEVALUE('NetFloorArea',$,IFCAREAMEASURE(12.5),$);",
      "#11=IFCPROPERTYSINGLEVALUE('  Reference ',$,IFCIDENTIFIER('R1'),$);",
      "#12=IFCPROPERTYSINGLEVALUE('Reference',$,IFCIDENTIFIER('R2'),$);",
      "#13=IFCPROPERTYSINGLEVALUE('Blank',$,IFCLABEL('  '),$);",
      "#14=IFCPROPERTYSINGLEVALUE('Unset',$,$,$);",
      "#15=IFCPROPERTYBOUNDEDVALUE('Range',$,IFCREAL(3.),IFCREAL(1.5),$,$);",
      "#16=IFCPROPERTYBOUNDEDVALUE('Upper',$,IFCREAL(3.),$,$,$);",
      "#17=IFCPROPERTYLISTVALUE('List',$,(IFCINTEGER(1),IFCINTEGER(-2),IFCINTEGER(3)),$);",
      "#18=IFCPROPERTYENUMERATEDVALUE('Kind',$,(IFCLABEL('A')),$);",
      "#19=IFCPROPERTYSINGLEVALUE('Enum',$,IFCLOGICAL(.T.),$);",
      "#20=IFCPROPERTYSET('s1',$,'Pset_SpaceCommon',$,(#10,#11,#13,#14,#15,#16,#17,#18,#19));",
      "#21=IFCPROPERTYSET('s2',$,'Other',$,(#12));",
      "#22=IFCELEMENTQUANTITY('q',$,'Qto',$,$,(#10));",
      "#30=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#1,#3),#20);",
      "#31=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#1),#21);",
      "#32=IFCRELDEFINESBYPROPERTIES('r3',$,$,$,(#2),#22);",
  });
  // Relation 30 comes before 31, so the bare "Reference" is R1 from Pset_SpaceCommon; R2 survives
  // only as "Other.Reference".
  const Resolved run = resolve(f, {{1, IfcType::IfcSpace}, {2, IfcType::IfcSpace}, {3, IfcType::IfcWall}}, {30, 31, 32});
  ASSERT_TRUE(run.jobs[0].attributes);
  // Seven properties with a value give 14 entries, and the repeated Reference adds only its
  // qualified key, which makes 15. Bounds are joined in the order the record holds them, so 3. and
  // 1.5 become "3..1.5", and a lone bound stands without dots.
  const AttributePairs expected{
      {"Enum", "T"},
      {"Kind", "A"},
      {"List", "1; -2; 3"},
      {"NetFloorArea", "12.5"},
      {"Other.Reference", "R2"},
      {"Pset_SpaceCommon.Enum", "T"},
      {"Pset_SpaceCommon.Kind", "A"},
      {"Pset_SpaceCommon.List", "1; -2; 3"},
      {"Pset_SpaceCommon.NetFloorArea", "12.5"},
      {"Pset_SpaceCommon.Range", "3..1.5"},
      {"Pset_SpaceCommon.Reference", "R1"},
      {"Pset_SpaceCommon.Upper", "3"},
      {"Range", "3..1.5"},
      {"Reference", "R1"},
      {"Upper", "3"},
  };
  EXPECT_EQ(*run.jobs[0].attributes, expected);
  EXPECT_FALSE(run.jobs[1].attributes);  // a quantity set adds nothing and creates no map
  EXPECT_FALSE(run.jobs[2].attributes);  // not a target
  EXPECT_EQ(run.report.omitted, 0U);
}

// The wall is no target, so its relation must not lead to the set being decoded. The set even
// refers to #10, which the fixture doesn't define.
TEST(SpaceProperties, NoTargetsDecodeNothing) {
  StepFixture f({
      "#3=IFCWALL('c',$,$,$,$,$,$,$,$);",
      "#20=IFCPROPERTYSET('s1',$,'P',$,(#10));",
      "#30=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#3),#20);",
  });
  const Resolved run = resolve(f, {{3, IfcType::IfcWall}}, {30});
  EXPECT_FALSE(f.decoder().is_cached(20));
  EXPECT_FALSE(run.jobs[0].attributes);
}

// Relations that name no space or zone are not read, but one that holds a REAL beyond the double
// range is refused as reading it refuses it, wherever the REAL stands and however it is written;
// what merely looks like one is not.
TEST(SpaceProperties, RelationsWithoutTargetsStillRefuseOverflowingReals) {
  // 320 digits give a value near 7.8e319, above the double maximum of about 1.8e308, without any
  // exponent.
  const std::string digits(320, '7');
  struct Case {
    std::string name;
    std::string description;  // the relation's Description attribute, as written
    bool refused;
  };
  // The size of the value decides, not the look of the exponent: 0.0001E+000400 is 1e396 and
  // overflows, whereas 1.E-400 merely underflows and is accepted. Text inside quotes is no REAL at
  // all.
  const std::vector<Case> cases = {
      {"plain", "$", false},
      {"exponent", "1.E400", true},
      {"exponent with zeros and sign", "0.0001E+000400", true},
      {"long mantissa", digits + ".", true},
      {"typed", "IFCREAL(-2.5E999)", true},
      {"in a list", "(1.,2.E400)", true},
      {"underflow", "1.E-400", false},
      {"quoted look-alike", "'1.E400'", false},
      {"in range", "1.5E300", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only relation 30 carries the value under test, and it names just the wall. Relation 31
    // reaches the space through the same set, which shows that a refused neighbour doesn't disturb
    // a good relation.
    StepFixture f({
        "#1=IFCSPACE('a',$,$,$,$,$,$,$,$,$,$);",
        "#3=IFCWALL('c',$,$,$,$,$,$,$,$);",
        "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCREAL(3.0),$);",
        "#20=IFCPROPERTYSET('s1',$,'P',$,(#10));",
        "#30=IFCRELDEFINESBYPROPERTIES('r1',$,$," + c.description + ",(#3),#20);",
        "#31=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#1),#20);",
    });
    // Must come before resolve, so that the strict rule is in force when the relations are looked
    // at.
    f.decoder().enable_strict_reals();
    const Resolved run = resolve(f, {{1, IfcType::IfcSpace}, {3, IfcType::IfcWall}}, {30, 31});
    EXPECT_EQ(f.decoder().is_refused(30), c.refused);
    ASSERT_TRUE(run.jobs[0].attributes);
    EXPECT_EQ(*run.jobs[0].attributes, (AttributePairs{{"A", "3"}, {"P.A", "3"}}));
    EXPECT_FALSE(run.jobs[1].attributes);
  }
}

TEST(SpaceProperties, SharedSetsShareOneMap) {
  StepFixture f({
      "#1=IFCSPACE('a',$,$,$,$,$,$,$,$,$,$);",
      "#2=IFCZONE('b',$,$,$,$,$);",
      "#3=IFCSPATIALZONE('c',$,$,$,$,$,$,$,$,$);",
      "#10=IFCPROPERTYSINGLEVALUE('A',$,IFCREAL(3.0),$);",
      "#20=IFCPROPERTYSET('s1',$,$,$,(#10));",
      "#30=IFCRELDEFINESBYPROPERTIES('r1',$,$,$,(#1,#2),#20);",
      "#31=IFCRELDEFINESBYPROPERTIES('r2',$,$,$,(#3),#20);",
  });
  const Resolved run = resolve(f, {{1, IfcType::IfcSpace}, {2, IfcType::IfcZone}, {3, IfcType::IfcSpatialZone}},
                          {30, 31});
  ASSERT_TRUE(run.jobs[0].attributes);
  // A set without a Name is named by its first attribute.
  EXPECT_EQ(*run.jobs[0].attributes, (AttributePairs{{"A", "3"}, {"s1.A", "3"}}));
  // Addresses are compared, since equal contents would also pass with separate copies. Jobs 0 and
  // 1 share a relation, but job 2 gets the set through another one, so sharing depends on the sets
  // reached and not on the relation.
  EXPECT_EQ(run.jobs[0].attributes.get(), run.jobs[1].attributes.get());
  EXPECT_EQ(run.jobs[0].attributes.get(), run.jobs[2].attributes.get());
}

// A target that many relations reach, one after the other, gets each of their properties once, the
// first value of a name winning, however long its history; one that shares the start of that history
// ends with the map of that start.
TEST(SpaceProperties, LongHistoriesKeepEveryFirstValue) {
  constexpr std::uint32_t kSteps = 30;
  std::vector<std::string> lines = {"#1=IFCSPACE('a',$,$,$,$,$,$,$,$,$,$);", "#2=IFCSPACE('b',$,$,$,$,$,$,$,$,$,$);"};
  std::vector<std::uint32_t> rels;
  AttributePairs long_map, short_map;
  for (std::uint32_t k = 0; k < kSteps; ++k) {
    // Each step takes four consecutive ids, 100 to 103 for k = 0 and 216 to 219 for k = 29, so
    // steps never collide with each other or with the spaces #1 and #2.
    const std::uint32_t own = 100 + 4 * k, common = own + 1, set = own + 2, rel = own + 3;
    lines.push_back(fmt::format("#{}=IFCPROPERTYSINGLEVALUE('P{}',$,IFCLABEL('v{}'),$);", own, k, k));
    lines.push_back(fmt::format("#{}=IFCPROPERTYSINGLEVALUE('Common',$,IFCLABEL('c{}'),$);", common, k));
    // Only three set names are used in turn, so "Common" clashes under its bare key at every step
    // and under its qualified key from the fourth step on.
    lines.push_back(fmt::format("#{}=IFCPROPERTYSET('s{}',$,'Set{}',$,(#{},#{}));", set, k, k % 3, own, common));
    // The second space takes part in the first ten relations only, which makes its history a
    // prefix of the first one's.
    const std::string objects = k < 10 ? "#1,#2" : "#1";
    lines.push_back(fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('r{}',$,$,$,({}),#{});", rel, k, objects, set));
    rels.push_back(rel);
    // The expected maps are built by the same rule: try_emplace leaves an existing key alone, so
    // the earliest step keeps it.
    for (AttributePairs* map : {&long_map, &short_map}) {
      if (map == &short_map && k >= 10) continue;
      map->try_emplace(fmt::format("P{}", k), fmt::format("v{}", k));
      map->try_emplace(fmt::format("Set{}.P{}", k % 3, k), fmt::format("v{}", k));
      map->try_emplace("Common", fmt::format("c{}", k));
      map->try_emplace(fmt::format("Set{}.Common", k % 3), fmt::format("c{}", k));
    }
  }
  StepFixture f(lines);
  const Resolved run = resolve(f, {{1, IfcType::IfcSpace}, {2, IfcType::IfcSpace}}, rels);
  ASSERT_TRUE(run.jobs[0].attributes && run.jobs[1].attributes);
  EXPECT_EQ(*run.jobs[0].attributes, long_map);
  EXPECT_EQ(*run.jobs[1].attributes, short_map);
  // Set1 first appears at k = 1; the later values c4, c7 and so on must not replace c1.
  EXPECT_EQ(run.jobs[0].attributes->at("Set1.Common"), "c1");
  EXPECT_EQ(run.report.omitted, 0U);
}

TEST(SpaceProperties, BudgetLeavesOutAndCounts) {
  std::vector<std::string> lines;
  std::string props;
  for (int i = 0; i < 10; ++i) {
    lines.push_back("#" + std::to_string(100 + i) + "=IFCPROPERTYSINGLEVALUE('P" + std::to_string(i) +
                    "',$,IFCINTEGER(1),$);");
    props += (i ? ",#" : "#") + std::to_string(100 + i);
  }
  lines.push_back("#20=IFCPROPERTYSET('s',$,'S',$,(" + props + "));");
  std::string spaces;
  for (int i = 1; i <= 4; ++i) {
    lines.push_back("#" + std::to_string(i) + "=IFCSPACE('x',$,$,$,$,$,$,$,$,$,$);");
    lines.push_back("#" + std::to_string(40 + i) + "=IFCRELDEFINESBYPROPERTIES('r',$,$,$,(#" + std::to_string(i) +
                    "),#20);");
  }
  StepFixture f(lines);
  std::vector<std::pair<std::uint32_t, IfcType>> jobs;
  for (std::uint32_t i = 1; i <= 4; ++i) jobs.emplace_back(i, IfcType::IfcSpace);
  // What each property of the set costs: a look and its two entries ("P0" and "S.P0", value "1");
  // the map itself costs kMapBytes.
  const std::uint64_t per_property = kLookBytes + 2 * entry_bytes("P0", "1");
  // Four holders of one set: one map, built once.
  const Resolved shared = resolve(f, jobs, {41, 42, 43, 44}, kMapBytes + 10 * per_property);
  EXPECT_EQ(shared.report.omitted, 0U);
  // Ten properties with a bare and a qualified key each.
  EXPECT_EQ(shared.jobs[3].attributes->size(), 20U);
  // A budget of four properties leaves the other six of the set out.
  const Resolved cut = resolve(f, jobs, {41, 42, 43, 44}, kMapBytes + 4 * per_property);
  // Counted once for the shared map, not once per space, which would give 24.
  EXPECT_EQ(cut.report.omitted, 6U);
  // Four properties with both of their keys: a property is kept or left out as a whole.
  EXPECT_EQ(cut.jobs[0].attributes->size(), 8U);
  EXPECT_EQ(cut.jobs[3].attributes.get(), cut.jobs[0].attributes.get());
}

TEST(SpaceProperties, TheBudgetBoundsTheMapsMemory) {
  // n spaces; property set k (two properties with long names and values) is related to spaces k to
  // n, so every space has a history of its own: the maps hold about 2 n^2 entries together. The
  // entries a run keeps are bounded by their memory, long texts counting for what they take.
  constexpr int kSpaces = 120;
  std::vector<std::string> lines;
  std::vector<std::pair<std::uint32_t, IfcType>> jobs;
  std::vector<std::uint32_t> rels;
  for (int j = 0; j < kSpaces; ++j) {
    lines.push_back("#" + std::to_string(1000 + j) + "=IFCSPACE('s',$,$,$,$,$,$,$,$,$,$);");
    jobs.emplace_back(1000 + j, IfcType::IfcSpace);
  }
  for (int k = 0; k < kSpaces; ++k) {
    const int p = 2000 + 10 * k;
    for (int q = 0; q < 2; ++q) {
      // k and q make every name unique, so no entry is dropped as a duplicate. The texts are too
      // long for the buffer that common std::string implementations keep inside the object, so
      // they take memory of their own.
      lines.push_back(fmt::format("#{}=IFCPROPERTYSINGLEVALUE('A rather long property name {} {}',$,IFCLABEL('and "
                                  "a value that is long as well'),$);",
                                  p + q, k, q));
    }
    lines.push_back(fmt::format("#{}=IFCPROPERTYSET('s',$,'Pset',$,(#{},#{}));", p + 2, p, p + 1));
    std::string objects;
    // Set 0 goes to all 120 spaces and set 119 only to the last, so space j collects sets 0 to j
    // and no two spaces have the same history.
    for (int j = k; j < kSpaces; ++j) objects += fmt::format("{}#{}", objects.empty() ? "" : ",", 1000 + j);
    lines.push_back(fmt::format("#{}=IFCRELDEFINESBYPROPERTIES('r',$,$,$,({}),#{});", p + 3, objects, p + 2));
    rels.push_back(p + 3);
  }
  StepFixture f(lines);
  constexpr std::uint64_t kBudget = 1 << 20;
  const Resolved run = resolve(f, jobs, rels, kBudget);
  EXPECT_GT(run.report.omitted, 0U);
  // The memory of the distinct maps stays within the budget.
  std::set<const AttributePairs*> maps;
  std::uint64_t bytes = 0;
  for (const EntityJob& job : run.jobs) {
    // Jobs may be without a map or share one; going by address counts a shared map once.
    if (!job.attributes || !maps.insert(job.attributes.get()).second) continue;
    for (const auto& [key, value] : *job.attributes) bytes += entry_bytes(key, value);
  }
  EXPECT_LE(bytes, kBudget);
  // The lower bound keeps the test from passing when the resolver stays within the budget by
  // dropping nearly everything.
  EXPECT_GT(bytes, kBudget / 2);
}

// A value without usable text gives nullopt, not an empty string; that covers a string holding
// just "$" and a list with only nulls. Lists skip nulls and join the rest with "; ", typed values
// give their inner text, and 1e21 is written out without an exponent.
TEST(AttributeText, Kinds) {
  using core::AttributeValue;
  namespace attr = core::attr;
  const std::pair<AttributeValue, std::optional<std::string>> cases[] = {
      {attr::EntityRef{42}, "#42"},
      {attr::String{"  x "}, "x"},
      {attr::String{"$"}, std::nullopt},
      {attr::Integer{-7}, "-7"},
      {attr::Float{3.0}, "3"},
      {attr::Float{0.1}, "0.1"},
      {attr::Float{1e21}, "1000000000000000000000"},
      {attr::Enum{"ELEMENT"}, "ELEMENT"},
      {attr::TypedValue{"IFCLABEL", core::Box<AttributeValue>(attr::String{"L"})}, "L"},
      {attr::List{{attr::Integer{1}, attr::Null{}, attr::Integer{2}}}, "1; 2"},
      {attr::List{{attr::Null{}}}, std::nullopt},
      {attr::Null{}, std::nullopt},
      {attr::Derived{}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(attribute_value_to_string(value), expected);
}

// Items are counted from zero at the top level of the record, so a whole list is one item.
// 4294967295 is the largest 32-bit id; 4294967296 doesn't fit and gives nothing instead of
// wrapping to 0. A quoted '#5' is text, and an index past the end or a malformed record gives an
// empty result.
TEST(Discovery, RefItems) {
  const char* record = "#9=IFCX((#1,#2,$,#3),#4294967295,#4294967296,$,'#5',(#6));";
  using discovery::record_refs_at;
  EXPECT_EQ(record_refs_at(record, 0), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(record_refs_at(record, 1), (std::vector<std::uint32_t>{4294967295U}));
  EXPECT_TRUE(record_refs_at(record, 2).empty());
  EXPECT_TRUE(record_refs_at(record, 3).empty());
  EXPECT_TRUE(record_refs_at(record, 4).empty());
  EXPECT_EQ(record_refs_at(record, 5), (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(record_refs_at(record, 9).empty());
  EXPECT_TRUE(record_refs_at("not a record", 0).empty());
  EXPECT_EQ(discovery::record_ref_at(record, 1), 4294967295U);
  // Item 0 is a list, which the single-reference form doesn't accept.
  EXPECT_FALSE(discovery::record_ref_at(record, 0));
  // The result is sorted as well as free of duplicates.
  EXPECT_EQ(discovery::type_admission::distinct({5, 1, 5, 3, 1}), (std::vector<std::uint32_t>{1, 3, 5}));
}

}  // namespace
}  // namespace korvo::processing::properties
