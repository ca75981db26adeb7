// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/resource.hpp"
#include "step_fixture.hpp"

namespace korvo::geometry::representation {
namespace {

using testing::StepFixture;

// Reduces entities to their ids, keeping order and duplicates, so that a test can compare a whole
// group at once.
std::vector<std::uint32_t> ids(const std::vector<DecodedEntity>& v) {
  std::vector<std::uint32_t> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

// Records every callback as a line.
struct Recorder final : WalkVisitor {
  // Callbacks in the order received. Comparing the full list checks the order of visits as well as
  // their number.
  std::vector<std::string> events;
  // Entity id and finished error for the refusals, in order, so that tests can check message texts
  // apart from the event lines.
  std::vector<std::pair<std::uint32_t, Error>> refusals;
  WalkFlow shape_rep(const DecodedEntity& r) override {
    events.push_back(fmt::format("rep {}", r.id));
    return WalkFlow::Continue;
  }
  // The depth is the number of mapped levels open around the item: 0 outside any map, 1 inside the
  // first.
  WalkFlow item(const DecodedEntity& i, const WalkContext& c, EntityDecoder&) override {
    events.push_back(fmt::format("item {} depth {}", i.id, c.levels.size()));
    return WalkFlow::Continue;
  }
  // Converting the refusal consumes it, hence the move. The id is passed in because the message
  // may name the entity, as the cycle and nesting messages do.
  void refused(const DecodedEntity& e, WalkRefusal r, const WalkContext& c) override {
    events.push_back(fmt::format("refused {} depth {}", e.id, c.levels.size()));
    refusals.emplace_back(e.id, std::move(r).into_error(e.id));
  }
  // Called before the level counts as open: the outermost map is reported at depth 0, and the
  // items inside it at depth 1.
  WalkFlow enter_map(const MappedLevel& l, const WalkContext& c, EntityDecoder&) override {
    events.push_back(fmt::format("enter {} depth {}", l.item.id, c.levels.size()));
    return WalkFlow::Continue;
  }
  void leave_map(const MappedLevel& l) override { events.push_back(fmt::format("leave {}", l.item.id)); }
};

// A wall #1 whose body representation #200 holds the given items.
std::vector<std::string> wall_with(const std::string& items) {
  // Items is a ready comma-separated list such as "#300,#301". The caller must add the records for
  // those ids, and must keep clear of #1, #100 and #200.
  return {"#1=IFCWALL('g',$,$,$,$,$,#100,$,$);", "#100=IFCPRODUCTDEFINITIONSHAPE($,$,(#200));",
          "#200=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(" + items + "));"};
}

// The last two numbers are the nesting limit and the work budget. Tests that need to reach a limit
// build their own walk with smaller values.
constexpr RepresentationWalk kProductWalk{Select::Meshed, WalkMode::Expand, 32, 65536};

TEST(ProductItems, PlainItemsFormOneGroup) {
  auto lines = wall_with("#300,#301,#302");
  for (int i = 300; i < 303; ++i) lines.push_back(fmt::format("#{}=IFCCARTESIANPOINT((0.,0.,0.));", i));
  StepFixture f(lines);
  ProductItems items;
  ASSERT_TRUE(kProductWalk.product_admission(f.entity(1), f.decoder(), items).has_value());
  // The one admitted representation forms one group: the representation itself, then its items in
  // list order.
  ASSERT_EQ(items.groups.size(), 1U);
  EXPECT_EQ(items.groups[0].first.id, 200U);
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{300, 301, 302}));
  EXPECT_FALSE(items.budget_refusal.has_value());
  EXPECT_FALSE(items.recorded_stop.has_value());
  // With no shape error, stop or budget refusal on record, strict reports success.
  EXPECT_TRUE(items.strict().has_value());
}

// A mapped item at the top level is followed into its map, but the group lists the mapped item
// itself, not what it contains.
TEST(ProductItems, OuterMappedItemJoinsAfterItsExpansion) {
  auto lines = wall_with("#300,#301,#302");
  lines.insert(lines.end(), {
                                "#300=IFCCARTESIANPOINT((0.,0.,0.));",
                                "#301=IFCMAPPEDITEM(#400,$);",
                                "#302=IFCCARTESIANPOINT((1.,0.,0.));",
                                "#400=IFCREPRESENTATIONMAP($,#401);",
                                "#401=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#402));",
                                "#402=IFCCARTESIANPOINT((2.,0.,0.));",
                            });
  StepFixture f(lines);
  ProductItems items;
  ASSERT_TRUE(kProductWalk.product_admission(f.entity(1), f.decoder(), items).has_value());
  ASSERT_EQ(items.groups.size(), 1U);
  // #402 was visited inside the map of #301 and is absent here. #301 joins once its expansion ends
  // and before #302 is handled, so list order survives.
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{300, 301, 302}));
  // The slot for the mapped item under expansion must be empty again after the walk.
  EXPECT_FALSE(items.outer_mapped.has_value());
}

TEST(ProductItems, RefusedTopLevelMappedItemIsKeptAsPlainItem) {
  auto lines = wall_with("#301,#302");
  // Neither source leads to a map: one is null, the other a string. Both items still reach the
  // group, so they are not silently lost.
  lines.insert(lines.end(), {"#301=IFCMAPPEDITEM($,$);", "#302=IFCMAPPEDITEM('x',$);"});
  StepFixture f(lines);
  ProductItems items;
  ASSERT_TRUE(kProductWalk.product_admission(f.entity(1), f.decoder(), items).has_value());
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{301, 302}));
}

TEST(RepresentationWalk, CycleIsRefusedOnTheInnerOccurrence) {
  // The direct cycle, and cycles through a second mapped item of the same map or of another map of
  // the same representation: each is refused where it would enter the open level again.
  struct Case {
    // Written without its #, because it also goes into the expected event and message texts.
    const char* inner;  // the mapped item inside the representation
    // Records that only this case needs; empty for the direct cycle, where #301 contains itself.
    std::vector<std::string> extra;
  };
  // In the third case #303 goes through another map, #410, that leads back to the open
  // representation #401. Comparing mapped items or maps alone would miss it.
  const std::vector<Case> cases{
      {"301", {}},
      {"303", {"#303=IFCMAPPEDITEM(#400,$);"}},
      {"303", {"#303=IFCMAPPEDITEM(#410,$);", "#410=IFCREPRESENTATIONMAP($,#401);"}},
  };
  for (const Case& c : cases) {
    auto lines = wall_with("#301");
    lines.insert(lines.end(), {"#301=IFCMAPPEDITEM(#400,$);", "#400=IFCREPRESENTATIONMAP($,#401);",
                               fmt::format("#401=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#{},#402));",
                                           c.inner),
                               "#402=IFCCARTESIANPOINT((2.,0.,0.));"});
    lines.insert(lines.end(), c.extra.begin(), c.extra.end());
    StepFixture f(lines);
    Recorder r;
    const RepresentationWalk walk{Select::All, WalkMode::Expand, 32, 65536};
    // The walk starts at the mapped item itself, without a product, so no representation event is
    // recorded and #301 is entered at depth 0.
    walk.mapped_item(f.entity(301), f.decoder(), r);
    // Only the inner item is refused. Its sibling #402 is still visited and the open level is
    // still closed, so a cycle costs one item and not the whole map.
    EXPECT_EQ(r.events, (std::vector<std::string>{"enter 301 depth 0", fmt::format("refused {} depth 1", c.inner),
                                                  "item 402 depth 1", "leave 301"}))
        << c.extra.size();
    ASSERT_EQ(r.refusals.size(), 1U);
    EXPECT_EQ(r.refusals[0].second.message(),
              fmt::format("Geometry processing error: Detected cyclic IfcMappedItem reference at #{}", c.inner));
  }
  auto lines = wall_with("#301");
  lines.insert(lines.end(), {"#301=IFCMAPPEDITEM(#400,$);", "#400=IFCREPRESENTATIONMAP($,#401);",
                             "#401=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#301,#402));",
                             "#402=IFCCARTESIANPOINT((2.,0.,0.));"});
  StepFixture f(lines);

  ProductItems items;
  ASSERT_TRUE(kProductWalk.product_admission(f.entity(1), f.decoder(), items).has_value());
  // The same direct cycle seen through a product: the refusal happens inside the map, so the group
  // holds the outer #301 once and gains nothing from within.
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{301}));
}

// A chain of n mapped items #1000+k, each map's representation holding the next one.
std::vector<std::string> chain(int n) {
  // Items, maps and representations take the ranges from 1000, 2000 and 3000. The ranges stay
  // apart as long as n is at most 1000.
  std::vector<std::string> lines;
  for (int k = 0; k < n; ++k) {
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},$);", 1000 + k, 2000 + k));
    lines.push_back(fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});", 2000 + k, 3000 + k));
    // The last representation gets an empty list, which ends the chain: with n = 33, #3032 holds
    // nothing and #3031 holds #1032.
    const std::string next = k + 1 < n ? fmt::format("#{}", 1001 + k) : "";
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',({}));", 3000 + k, next));
  }
  return lines;
}

TEST(RepresentationWalk, NestingLimit) {
  // One item more than the limit: #1000 to #1031 open 32 levels, and #1032 would be the 33rd.
  StepFixture f(chain(33));
  Recorder r;
  const RepresentationWalk walk{Select::All, WalkMode::Expand, 32, 65536};
  walk.mapped_item(f.entity(1000), f.decoder(), r);
  // Entries and exits are counted apart, because a refusal at the deepest point must still unwind
  // all levels that were opened.
  int entered = 0;
  int left = 0;
  for (const auto& e : r.events) {
    entered += e.starts_with("enter") ? 1 : 0;
    left += e.starts_with("leave") ? 1 : 0;
  }
  EXPECT_EQ(entered, 32);
  EXPECT_EQ(left, 32);
  ASSERT_EQ(r.refusals.size(), 1U);
  // The refused item is the first one beyond the limit; it gets no enter event and therefore no
  // leave event.
  EXPECT_EQ(r.refusals[0].first, 1032U);
  EXPECT_EQ(r.refusals[0].second.message(),
            "Geometry processing error: MappedItem nesting exceeded maximum depth of 32 at #1032");
}

TEST(RepresentationWalk, MappedAttemptsBudgetStopsTheWalk) {
  // Five mapped items, each with its own map and an empty representation. Nothing is repeated and
  // the maps hold no members, so the number of attempts is what meets the limit.
  std::string list;
  std::vector<std::string> lines;
  for (int k = 0; k < 5; ++k) {
    list += k ? fmt::format(",#{}", 301 + k) : "#301";
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},$);", 301 + k, 401 + k));
    lines.push_back(fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});", 401 + k, 501 + k));
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','Brep',());", 501 + k));
  }
  auto all = wall_with(list);
  all.insert(all.end(), lines.begin(), lines.end());
  StepFixture f(all);
  ProductItems items;
  // With a budget of 4 the items #301 to #304 pass and #305 is the fifth attempt.
  const RepresentationWalk walk{Select::Meshed, WalkMode::Expand, 32, 4};
  // Running out of budget does not make the admission fail. The refusal is left in the result,
  // where the caller has to look for it.
  ASSERT_TRUE(walk.product_admission(f.entity(1), f.decoder(), items).has_value());
  ASSERT_TRUE(items.budget_refusal.has_value());
  EXPECT_EQ(items.budget_refusal->first.id, 305U);
  const auto* budget = items.budget_refusal->second.get_if<WalkRefusal::WorkBudget>();
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->limit, 4U);
  EXPECT_EQ(budget->record->budget, "walk mapped attempts");
  // The recorded use includes the attempt that was refused: 5 against a limit of 4.
  EXPECT_EQ(budget->record->used, 5U);
  // What was completed before the refusal is kept; the refused #305 is not added.
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{301, 302, 303, 304}));
}

TEST(RepresentationWalk, FirstMappedVisitsPlainItemsThenTheFirstMappedItem) {
  std::vector<std::string> lines{
      "#10=IFCMAPPEDITEM(#20,$);",
      "#20=IFCREPRESENTATIONMAP($,#30);",
      "#30=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#301,#302,#303));",
      "#301=IFCMAPPEDITEM(#401,$);",
      "#302=IFCCARTESIANPOINT((0.,0.,0.));",
      "#303=IFCMAPPEDITEM(#403,$);",
      "#401=IFCREPRESENTATIONMAP($,#501);",
      "#403=IFCREPRESENTATIONMAP($,#503);",
      "#501=IFCSHAPEREPRESENTATION($,'Body','Brep',(#601));",
      "#503=IFCSHAPEREPRESENTATION($,'Body','Brep',(#603));",
      "#601=IFCCARTESIANPOINT((1.,0.,0.));",
      "#603=IFCCARTESIANPOINT((2.,0.,0.));",
  };
  StepFixture f(lines);
  Recorder r;
  // A budget of 0 does not hold this walk back, although it enters two maps.
  const RepresentationWalk walk{Select::All, WalkMode::FirstMapped, 32, 0};
  walk.mapped_item(f.entity(10), f.decoder(), r);
  // Plain items go first, so #302 is seen before #301 although it is listed after it. Then only
  // the first mapped item is followed: #303 and its point #603 leave no event.
  EXPECT_EQ(r.events, (std::vector<std::string>{"enter 10 depth 0", "item 302 depth 1", "enter 301 depth 1",
                                                "item 601 depth 2", "leave 301", "leave 10"}));
}

TEST(RepresentationWalk, UnresolvedMappingSourceLetsTheWalkGoOn) {
  StepFixture f({"#10=IFCMAPPEDITEM(#20,$);", "#20=IFCREPRESENTATIONMAP($,#30);",
                 "#30=IFCSHAPEREPRESENTATION($,'Body','Brep',(#31,#32));", "#31=IFCMAPPEDITEM($,$);",
                 "#32=IFCCARTESIANPOINT((0.,0.,0.));"});
  Recorder r;
  const RepresentationWalk walk{Select::All, WalkMode::Expand, 32, 65536};
  walk.mapped_item(f.entity(10), f.decoder(), r);
  // An item with a null source is reported as refused where it stands, with no enter or leave, and
  // the next item in the list is still visited.
  EXPECT_EQ(r.events, (std::vector<std::string>{"enter 10 depth 0", "refused 31 depth 1", "item 32 depth 1",
                                                "leave 10"}));
  EXPECT_EQ(r.refusals[0].second.message(), "Geometry processing error: Failed to resolve MappingSource");
}

core::AttributeValue ref(std::uint32_t id) { return core::AttributeValue(core::attr::EntityRef{id}); }

// Pricing charges for work that repeats. A list whose owner id is new costs only its repeated
// references; a list whose owner has been seen costs its full length.
TEST(FirstSeenPricing, CostsAndForms) {
  std::vector<core::AttributeValue> list;
  for (std::uint32_t id : {5U, 5U, 7U, 5U}) list.push_back(ref(id));
  FirstSeen seen;
  // The list 5, 5, 7, 5 has two distinct ids among four entries, so two are repeats. Once 9 has
  // been inserted, the same list costs all 4.
  EXPECT_EQ(seen.price({}, 9, list).first, 2U);
  seen.insert(9);
  EXPECT_EQ(seen.price({}, 9, list).first, 4U);
  // Ids handed in as the first argument count as seen although they were not inserted, so owner 11
  // pays the full 4.
  const std::uint32_t extra[] = {11};
  EXPECT_EQ(seen.price(extra, 11, list).first, 4U);
  std::vector<core::AttributeValue> text;
  text.emplace_back(core::attr::String{"x"});
  // An entry that is not a reference is not a repeat, so it costs nothing at first. It still
  // counts towards the length once the owner has been seen.
  EXPECT_EQ(seen.price({}, 12, text).first, 0U);
  seen.insert(12);
  EXPECT_EQ(seen.price({}, 12, text).first, 1U);
  // Long lists go through a hash set with the same answer.
  std::vector<core::AttributeValue> long_list;
  // The ids run from 0 to 29 and then from 0 to 9 again: 40 entries less 30 distinct ones gives
  // 10.
  for (std::uint32_t i = 0; i < 40; ++i) long_list.push_back(ref(i % 30));
  EXPECT_EQ(seen.price({}, 13, long_list).first, 10U);

  // Up to eight ids are held without hashing and the ninth switches the form. The checks after it
  // make sure that duplicates are still ignored and that ids added before the switch are still
  // found.
  FirstSeen nine;
  for (std::uint32_t id = 1; id <= 8; ++id) nine.insert(id);
  EXPECT_FALSE(nine.is_hashed());
  nine.insert(9);
  EXPECT_TRUE(nine.is_hashed());
  EXPECT_EQ(nine.size(), 9U);
  nine.insert(3);
  EXPECT_EQ(nine.size(), 9U);
  EXPECT_TRUE(nine.contains(1));
}

TEST(ProductItems, RepeatedSharedRepresentationIsChargedInFull) {
  // #200 holds mapped items #301 and #302 that share the map #400, whose representation #401 holds
  // 3 items: the first sight costs nothing, the second the full 3.
  auto lines = wall_with("#301,#302");
  lines.insert(lines.end(), {"#301=IFCMAPPEDITEM(#400,$);", "#302=IFCMAPPEDITEM(#400,$);",
                             "#400=IFCREPRESENTATIONMAP($,#401);",
                             "#401=IFCSHAPEREPRESENTATION($,'Body','Brep',(#500,#500,#501));",
                             "#500=IFCCARTESIANPOINT((0.,0.,0.));", "#501=IFCCARTESIANPOINT((0.,0.,0.));"});
  StepFixture f(lines);
  {
    ProductItems items;
    // The price goes by list: #200 has two different references and costs 0, the first look at
    // #401 costs 1 for the second #500, and the second look costs 3. The two mapped attempts are
    // counted separately, otherwise 4 would not be enough.
    const RepresentationWalk walk{Select::Meshed, WalkMode::Expand, 32, 4};
    ASSERT_TRUE(walk.product_admission(f.entity(1), f.decoder(), items).has_value());
    EXPECT_FALSE(items.budget_refusal.has_value());  // 0 + 1 + 3 = 4 fits exactly
    EXPECT_EQ(items.groups[0].second.size(), 2U);
  }
  ProductItems items;
  // One less than the sum of 4. The first expansion still fits, with 1 used, and the full price of
  // the second brings the count past 3.
  const RepresentationWalk walk{Select::Meshed, WalkMode::Expand, 32, 3};
  ASSERT_TRUE(walk.product_admission(f.entity(1), f.decoder(), items).has_value());
  ASSERT_TRUE(items.budget_refusal.has_value());
  // The refusal names #302, the mapped item whose expansion asked for the shared list again, and
  // not the representation behind it.
  EXPECT_EQ(items.budget_refusal->first.id, 302U);
  const auto* budget = items.budget_refusal->second.get_if<WalkRefusal::WorkBudget>();
  EXPECT_EQ(budget->record->budget, "walk Items members");
  EXPECT_EQ(budget->record->used, 4U);
  // The outermost mapped item under expansion is not appended.
  EXPECT_EQ(ids(items.groups[0].second), (std::vector<std::uint32_t>{301}));
}

TEST(ProductItems, StopBeforeTheWalk) {
  // The scope must stay open for the whole test, since the stop is latched in it and would be gone
  // once it closed.
  auto scope = resource::terminal_scope();
  (void)resource::stop(core::ProgramStop::cancelled());
  ProductItems items;
  // The check picks up the surrounding stop before any walk has run, and strict then returns that
  // stop as an error of its own kind.
  EXPECT_EQ(items.check(), WalkFlow::Stop);
  const auto strict = items.strict();
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().is_stop());
}

TEST(ProductItems, ShapeErrorIsReportedByStrict) {
  ProductItems items;
  // Set by hand, so that strict is tested without a decoder or a walk.
  items.shape_error = ShapeError(ShapeError::MissingItems{});
  const auto strict = items.strict();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "Geometry processing error: IfcShapeRepresentation missing Items");
  // The first call took the error out, so a second call finds nothing left to report. A caller
  // must keep the first result.
  EXPECT_TRUE(items.strict().has_value());
}

// Thirty levels, each representation holding two mapped items of the next level's map: 2^30
// expansions if nothing stopped it. The walk ends quickly in a budget refusal.
TEST(RepresentationWalk, ExponentialFanOutEndsInTheWorkBudget) {
  // Level k uses the items 1000+2k and 1001+2k, the map 5000+k and the representation 6000+k; the
  // last, k = 30, uses #1060, #1061, #5030 and #6030. The 31 levels stay within the nesting limit
  // of 32, so depth does not end this walk.
  constexpr int kLevels = 31;
  std::vector<std::string> lines{"#1=IFCWALL('g',$,$,$,$,$,#100,$,$);",
                                 "#100=IFCPRODUCTDEFINITIONSHAPE($,$,(#200));",
                                 "#200=IFCSHAPEREPRESENTATION($,'Body','MappedRepresentation',(#1000,#1001));"};
  for (int k = 0; k < kLevels; ++k) {
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},$);", 1000 + 2 * k, 5000 + k));
    lines.push_back(fmt::format("#{}=IFCMAPPEDITEM(#{},$);", 1001 + 2 * k, 5000 + k));
    lines.push_back(fmt::format("#{}=IFCREPRESENTATIONMAP($,#{});", 5000 + k, 6000 + k));
    // Both items of a level point to the same map, so the records grow linearly while the paths
    // double at each level. The last level holds a single plain point.
    const std::string items =
        k + 1 < kLevels ? fmt::format("#{},#{}", 1002 + 2 * k, 1003 + 2 * k) : std::string("#9999");
    lines.push_back(fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','Brep',({}));", 6000 + k, items));
  }
  lines.push_back("#9999=IFCCARTESIANPOINT((0.,0.,0.));");
  StepFixture f(lines);
  ProductItems items;
  ASSERT_TRUE(kProductWalk.product_admission(f.entity(1), f.decoder(), items).has_value());
  ASSERT_TRUE(items.budget_refusal.has_value());
  // The budget runs out while #1000 is still being expanded. A top-level mapped item joins its
  // group only after its expansion, so the group stays empty.
  EXPECT_TRUE(items.groups[0].second.empty());
}

}  // namespace
}  // namespace korvo::geometry::representation
