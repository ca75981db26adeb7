/*
 * Checks how a run's diagnostics are gathered and turned into warnings: which budget refusals are
 * kept, how CSG failures are worded, and what the collectors hand to the final report. Most tests
 * install a receiver for trace events, call one reporting function and compare the captured text
 * and fields with literals. Message wording, field positions and sort order are therefore all
 * pinned here, and changing any of them means changing these expectations too.
 */
#include <gtest/gtest.h>

#include "processor/diagnostics.hpp"
#include "step_fixture.hpp"
#include "trace.hpp"

namespace korvo::processing::diagnostics {
namespace {

// Collects Warn-level trace events for as long as it lives. The receiver captures this, so the
// object must stay where it was built, and it must exist before the call whose warnings are
// wanted. The destructor installs an empty receiver so that no later event reaches a dead object.
struct Warnings {
  std::vector<std::pair<std::string, std::vector<trace::Field>>> events;
  Warnings() {
    trace::set_receiver([this](const trace::Record& r) {
      if (r.level == trace::Level::Warn) events.emplace_back(std::string(r.name), r.fields);
    });
  }
  ~Warnings() { trace::set_receiver({}); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [m, f] : events) out.push_back(m);
    return out;
  }
};

// Product type and GlobalId are filled in only together with a product id; without one they keep
// their defaults, which the report prints as "unknown" and "unavailable".
rd::BudgetRefusal refusal(std::optional<std::uint32_t> product, std::uint32_t source = 1) {
  rd::BudgetRefusal r;
  r.budget = "mapped items";
  r.limit = 10;
  r.reached = 11;
  r.source_id = source;
  r.product_id = product;
  if (product) {
    r.product_type = "IfcWall";
    r.global_id = "g" + std::to_string(*product);
  }
  return r;
}

TEST(BudgetRefusals, SixteenKeptInKeyOrder) {
  std::vector<rd::BudgetRefusal> kept;
  // Ids arrive from 20 down to 1, so the smallest come when the list is already full. Keeping the
  // first sixteen arrivals would leave 20 to 5; the test wants the smallest keys, whatever the
  // order of arrival.
  for (std::uint32_t id = 20; id >= 1; --id) keep_budget_details(kept, refusal(id));
  keep_budget_details(kept, refusal(std::nullopt));
  ASSERT_EQ(kept.size(), 16U);
  EXPECT_FALSE(kept[0].product_id);  // without a product id first
  for (std::uint32_t i = 1; i < 16; ++i) EXPECT_EQ(kept[i].product_id, i);

  rd::GeometryDiagnostics record;
  kept.clear();
  for (std::uint32_t id = 1; id <= 20; ++id) keep_budget_details(kept, refusal(id));
  record.budget_refusals = kept;
  record.total_budget_refusals = 20;
  Warnings w;
  budget_report::warn_if_refused(record);
  const auto messages = w.messages();
  // Sixteen detail lines and one summary, whose "4 more" is the total of 20 less the 16 kept.
  ASSERT_EQ(messages.size(), 17U);
  EXPECT_EQ(messages[0],
            "Work budget refusal: mapped items limit=10 reached=11 product=#1 IfcWall GlobalId=g1 source=#1 — "
            "missing or incomplete in the output");
  EXPECT_EQ(messages[16], "Work budget refusals: and 4 more — missing or incomplete in the output");
  EXPECT_EQ(std::get<std::uint64_t>(w.events[0].second[0].value), 20U);
}

TEST(BudgetRefusals, UnknownProduct) {
  const auto lines = budget_report::budget_refusal_lines({refusal(std::nullopt, 7)});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Work budget refusal: mapped items limit=10 reached=11 product=#unknown unknown "
                       "GlobalId=unavailable source=#7"}));
}

TEST(CsgWarning, Messages) {
  struct Case {
    std::unordered_map<std::string, std::uint64_t> counts;
    std::string message;
    std::string breakdown;
    std::uint64_t dropped;
  };
  // KernelError entries count as accepted results and the other reasons here as dropped cuts: 2 +
  // 5 + 5 gives 12, and the mixed case gives 1. The breakdown goes by falling count, then by name,
  // because the unordered map has no order of its own.
  const Case cases[] = {
      {{{"KernelError", 3}},
       "CSG diagnostics during geometry extraction (accepted result(s) recorded an open-topology audit finding; mesh "
       "unchanged, non-gating)",
       "KernelError=3", 0},
      {{{"EmptyOperand", 2}, {"NoBoundsOverlap", 5}, {"DegenerateOperand", 5}},
       "CSG failures during geometry extraction (cut dropped, host kept uncut)",
       "DegenerateOperand=5 NoBoundsOverlap=5 EmptyOperand=2", 12},
      {{{"KernelError", 1}, {"EmptyOperand", 1}},
       "CSG diagnostics during geometry extraction (mix of cuts dropped with host kept uncut, and accepted results "
       "that recorded an open-topology audit finding with mesh unchanged)",
       "EmptyOperand=1 KernelError=1", 1},
  };
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    for (const auto& [k, v] : c.counts) total += v;
    Warnings w;
    finalize::warn_csg_failures(c.counts, total, 2);
    ASSERT_EQ(w.events.size(), 1U);
    EXPECT_EQ(w.events[0].first, c.message);
    const auto& fields = w.events[0].second;
    ASSERT_EQ(fields.size(), 5U);
    EXPECT_EQ(std::get<std::uint64_t>(fields[2].value), c.dropped);
    EXPECT_EQ(std::get<std::string>(fields[4].value), c.breakdown);
  }
}

TEST(Collectors, NothingReportedNothingKept) {
  DiagnosticCollectors collectors(false);
  Warnings w;
  EXPECT_FALSE(finalize::finish(collectors, {}));
  EXPECT_TRUE(w.events.empty());
}

TEST(Collectors, RouterDiagnosticsAreDrained) {
  DiagnosticCollectors collectors(true);
  geometry::GeometryRouter router;
  router.record_unsupported_item(core::IfcType::IfcBSplineSurfaceWithKnots);
  router.record_unsupported_item(core::IfcType::IfcBSplineSurfaceWithKnots);
  router.record_unsupported_item(core::IfcType::IfcBSplineSurfaceWithKnots);
  router.count_opening_class(1);
  testing::StepFixture f({"#1=IFCWALL('g',$,$,$,$,$,$,$,$);"});
  element::ProducedElementMeshes produced;
  // No meshes were produced for product 1, hence the "no mesh output" ending of its outcome.
  collectors.drain_job(1, router, f.decoder(), produced);
  collectors.absorb_produced(2, {{0, {geometry::diagnostics::BoolFailure{}}}});
  collectors.drain_router(router);
  EXPECT_EQ(collectors.backstop_count(), 2U);
  const auto outcome = collectors.audit()->outcomes().at(1);
  EXPECT_EQ(outcome, "dropped representation items: IfcBSplineSurfaceWithKnots=3; no mesh output");
  Warnings w;
  const auto failures = collectors.take_csg_failures();
  const auto record = finalize::finish(collectors, failures);
  ASSERT_TRUE(record);
  // Still 3 after both drain_job and drain_router took from the same router: a record must not be
  // counted twice.
  EXPECT_EQ(record->total_unsupported_items, 3U);
  EXPECT_EQ(record->classification.diagonal, 1U);
  EXPECT_EQ(record->total_csg_failures, 1U);
  ASSERT_EQ(w.events.size(), 1U);
  EXPECT_EQ(std::get<std::string>(w.events[0].second[1].value), "IfcBSplineSurfaceWithKnots=3");
}

TEST(Collectors, UnitRouter) {
  core::UnitScales scales;
  scales.length_unit_scale = 0.001;
  const auto router = unit_router(scales);
  EXPECT_EQ(router.unit_scale(), 0.001);
  EXPECT_FALSE(router.length_unit_refused());
  scales.unusable_length_factor = 15;
  // The 7.0 makes the fallback visible: a refused unit must give 1.0, not the scale supplied
  // beside it.
  scales.length_unit_scale = 7.0;
  const auto refused = unit_router(scales);
  EXPECT_EQ(refused.unit_scale(), 1.0);
  EXPECT_TRUE(refused.length_unit_refused());
}

}  // namespace
}  // namespace korvo::processing::diagnostics
