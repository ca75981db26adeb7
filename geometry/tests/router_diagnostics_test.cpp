// What the router records for a product job: boolean failure reports and their quarantine, host
// opening records, unsupported items and budget refusals, and the run's diagnostics record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/processor.hpp"
#include "shape_step.hpp"

namespace korvo::geometry {
namespace {

using diagnostics::BoolFailure;
using diagnostics::BoolFailureKind;
using diagnostics::BoolFailureReason;
using diagnostics::BoolOp;
using router::diagnostics::CsgFailureMap;

// The host is not 42 when the record is built, so a host of 42 found later must have been written
// by the router. Tests that don't look at the reason or host can use any kind.
BoolFailure failure(BoolFailureKind kind) {
  return BoolFailure{BoolFailureReason::of(kind), 0, BoolOp::Difference, std::nullopt, std::nullopt};
}

// Sums over every key, so a test can check how many records survived without depending on which
// product they were filed under.
std::size_t count(const CsgFailureMap& map) {
  std::size_t n = 0;
  for (const auto& [key, list] : map) n += list.size();
  return n;
}

// A router whose boolean processor holds records in its recorder (`recorded`) and whose CSG-solid
// processor holds records in its own list only through take (here: its recorder too).
struct Job {
  // Must stay declared before boolean: members are initialized in declaration order, and boolean's
  // initializer calls router.processor.
  GeometryRouter router;
  std::shared_ptr<GeometryProcessor> boolean = router.processor(core::IfcType::IfcBooleanResult);
  // Writes straight into the processor's recorder, bypassing the router, which sees these records
  // only when it finishes the product or closes the scope. They name no product, so they end up
  // under key 0.
  void record(std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) boolean->boolean_recorder()->push_back(failure(BoolFailureKind::EmptyOperand));
  }
};

// ---- Boolean failure recording ----

TEST(CsgFailures, FinishedProductReportsItsRecords) {
  Job job;
  std::optional<CsgFailureMap> report;
  job.router.with_product_csg_scope([&] {
    // Settling comes first, at depth 1, so whatever an earlier product left behind is set aside
    // before this one starts to record.
    job.router.settle_opaque_csg_failures();
    job.record(2);
    // Filed under key 42 rather than 0, and the router stamps 42 into the record's host as it
    // stores it.
    job.router.record_csg_failures(42, {failure(BoolFailureKind::KernelError)});
    // An empty list must not create a key, otherwise product 43 would look like one with failures.
    job.router.record_csg_failures(43, {});
    // Finishing has to happen inside the scope. It gathers both sources, the recorder's two
    // records and the map entry for 42, and leaves nothing for the scope exit to quarantine.
    report = job.router.finish_product_csg_failures().value();
    return 0;
  });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)[0].size(), 2u);
  ASSERT_EQ((*report)[42].size(), 1u);
  EXPECT_EQ((*report)[42][0].host, 42u);
  EXPECT_FALSE(report->contains(43));
  EXPECT_TRUE(job.router.quarantined_csg_failures().empty());
  EXPECT_EQ(job.router.product_csg_depth(), 0u);
}

TEST(CsgFailures, UnfinishedProductsAreQuarantined) {
  Job job;
  // The callback returns without finishing, so closing the scope moves the three recorder entries
  // to quarantine and leaves the quarantine flag up.
  job.router.with_product_csg_scope([&] {
    job.record(3);
    return 0;
  });
  EXPECT_EQ(count(job.router.quarantined_csg_failures()), 3u);
  EXPECT_TRUE(job.router.csg_quarantine_active());
  // The next product settles and reports its own records normally.
  std::optional<CsgFailureMap> report;
  // Settling lowers the flag but does not discard quarantined records. The new product therefore
  // reports only its own one, while the three older ones stay countable in quarantine.
  job.router.with_product_csg_scope([&] {
    job.router.settle_opaque_csg_failures();
    EXPECT_FALSE(job.router.csg_quarantine_active());
    job.record();
    report = job.router.finish_product_csg_failures().value();
    return 0;
  });
  EXPECT_EQ(count(*report), 1u);
  EXPECT_EQ(count(job.router.quarantined_csg_failures()), 3u);
}

TEST(CsgFailures, StopsWithholdTheRecords) {
  Job job;
  const auto account = resource::ExecutionAccount::with_limits(resource::Limits{});
  // The account is never passed to the router, so this guard must stay alive across the product
  // for the cancellation to reach it.
  const auto scope = account.source_scope();
  job.router.with_product_csg_scope([&] {
    job.record(2);
    // Cancelled after recording, so two records already exist when finishing is refused. The
    // caller gets an error rather than a partial report, and the records go to quarantine when the
    // scope closes.
    account.cancel();
    auto taken = job.router.finish_product_csg_failures();
    EXPECT_FALSE(taken.has_value());
    return 0;
  });
  EXPECT_EQ(count(job.router.quarantined_csg_failures()), 2u);
}

TEST(CsgFailures, NestedScopes) {
  Job job;
  job.router.with_product_csg_scope([&] {
    job.router.record_csg_failures(7, {failure(BoolFailureKind::KernelError)});
    // An inner scope starts with an empty map of its own; the outer entry for product 7 is put
    // aside and must come back unchanged when the inner scope ends.
    job.router.with_product_csg_scope([&] {
      EXPECT_EQ(job.router.product_csg_depth(), 2u);
      EXPECT_TRUE(job.router.recorded_csg_failures().empty());
      job.router.settle_opaque_csg_failures();  // depth 2: nothing happens
      // Settling acts only at depth 1, so the flag, still up because the outer product never
      // settled, is untouched here.
      EXPECT_TRUE(job.router.csg_quarantine_active());
      job.record();
      return 0;
    });
    // The outer map is back with its single record, and only the inner scope's unfinished record
    // has been quarantined so far.
    EXPECT_EQ(job.router.recorded_csg_failures().at(7).size(), 1u);
    EXPECT_EQ(count(job.router.quarantined_csg_failures()), 1u);
    EXPECT_TRUE(job.router.csg_quarantine_active());
    return 0;
  });
  job.router.settle_opaque_csg_failures();  // depth 0: nothing happens
  EXPECT_TRUE(job.router.csg_quarantine_active());
}

// Own does not override boolean_recorder, which leaves take_bool_failures as the router's only way
// to its records.
TEST(CsgFailures, OwnListsLeftByAStoppedProduct) {
  // A processor whose records are only reachable through take: they stay until the next settle.
  class Own final : public GeometryProcessor {
   public:
    std::vector<BoolFailure> held;
    Result<Mesh> process(const core::DecodedEntity&, core::EntityDecoder&, const core::IfcSchema&,
                         TessellationQuality) override {
      return Mesh{};
    }
    std::vector<core::IfcType> supported_types() const override { return {core::IfcType::IfcSphere}; }
    // The exchange empties held while returning it, so the same record cannot be handed out twice.
    std::vector<BoolFailure> take_bool_failures() override { return std::exchange(held, {}); }
  };
  GeometryRouter router;
  auto own = std::make_unique<Own>();
  // Borrowed pointer, fetched before the move below. The router owns the processor from then on,
  // so raw is usable only while the router keeps it.
  Own* raw = own.get();
  router.register_with_origin(std::move(own), 0);
  router.with_product_csg_scope([&] {
    raw->held.push_back(failure(BoolFailureKind::KernelError));
    return 0;
  });
  EXPECT_EQ(raw->held.size(), 1u);  // not a recorder: still held
  std::optional<CsgFailureMap> report;
  router.with_product_csg_scope([&] {
    // Settling takes the record left by the previous product and quarantines it. Without this
    // call, finishing could charge it to the current product, whose report must be empty.
    router.settle_opaque_csg_failures();
    report = router.finish_product_csg_failures().value();
    return 0;
  });
  EXPECT_TRUE(report->empty());
  EXPECT_EQ(count(router.quarantined_csg_failures()), 1u);
}

// ---- Host opening records ----

TEST(HostOpenings, Recording) {
  GeometryRouter router;
  // An empty failure list must not create a host entry, so the take that follows finds nothing.
  router.record_host_failure_summary(1, {});
  EXPECT_TRUE(router.take_host_opening_diagnostics().empty());
  // Repeated records for one host add up their openings, 2 + 1 = 3, but the first type stays:
  // IfcWall is not replaced by IfcSlab.
  router.record_host_opening_diagnostic(1, "IfcWall", 2);
  router.record_host_opening_diagnostic(1, "IfcSlab", 1);
  // Failure counts add up across calls, 1 + 2 = 3, while the label remains that of the first
  // failure seen, EmptyOperand.
  router.record_host_failure_summary(1, std::vector{failure(BoolFailureKind::EmptyOperand)});
  router.record_host_failure_summary(1, std::vector{failure(BoolFailureKind::KernelError), failure(BoolFailureKind::KernelError)});
  // A cut effect alone is enough to create the entry for host 2, whose type then stays empty.
  router.record_host_cut_effect(2, 12, 20, 1, {0, 0, 0, 1, 1, 1});
  router.insert_host_consumed_by_void(3);
  router.add_rect_fast_stats({1, 2, 3, 4, 5, 6, 7, 8});
  auto hosts = router.take_host_opening_diagnostics();
  EXPECT_EQ(hosts[1].ifc_type, "IfcWall");
  EXPECT_EQ(hosts[1].openings, 3u);
  EXPECT_EQ(hosts[1].csg_failures, 3u);
  EXPECT_EQ(hosts[1].first_failure_label, "EmptyOperand");
  EXPECT_TRUE(hosts[2].ifc_type.empty());
  EXPECT_EQ(hosts[2].triangles_after, 20u);
  // The consumed mark is kept apart from the opening records, so it still answers after those have
  // been taken.
  EXPECT_TRUE(router.host_consumed_by_void(3));
  // Taking the statistics also resets them: the last counter reads 8 once and 0 on the next call.
  EXPECT_EQ(router.take_rect_fast_stats()[7], 8u);
  EXPECT_EQ(router.take_rect_fast_stats()[7], 0u);
}

// ---- Unsupported items and budget refusals ----

TEST(Unsupported, SwitchesAndOpenings) {
  GeometryRouter router;
  router.record_unsupported_item(core::IfcType::IfcWall);
  // While false is on top of the stack, records are dropped. The pop restores the earlier setting,
  // so pushes and pops must be paired.
  router.push_unsupported_recording(false);
  router.record_unsupported_item(core::IfcType::IfcWall);
  // Dropped without being remembered, so opening 5 can still be counted once recording is back on.
  router.record_unmeshable_opening(5, core::IfcType::IfcOpeningElement);
  router.pop_unsupported_recording();
  // Openings count once per id: 5 counts here, its repeat is ignored and 6 counts next, giving 2
  // although four calls were made.
  router.record_unmeshable_opening(5, core::IfcType::IfcOpeningElement);
  router.record_unmeshable_opening(5, core::IfcType::IfcOpeningElement);
  router.record_unmeshable_opening(6, core::IfcType::IfcOpeningElement);
  const auto counts = router.take_unsupported_items();
  EXPECT_EQ(counts.at("IfcWall"), 1u);
  EXPECT_EQ(counts.at("IfcOpeningElement"), 2u);
  EXPECT_TRUE(router.take_unsupported_items().empty());
  const router::diagnostics::UnsupportedCounts breakdown{{"IfcWall", 3}, {"IfcSlab", 1}, {"IfcBeam", 1}};
  // The total is 3 + 1 + 1 = 5. The text form puts the largest count first and breaks ties by
  // name, so IfcBeam precedes IfcSlab.
  const auto [total, list] = router::diagnostics::unsupported_items::summarize(breakdown);
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(router::diagnostics::unsupported_items::format_unsupported_breakdown(breakdown),
            "IfcWall=3, IfcBeam=1, IfcSlab=1");
  EXPECT_EQ(router::diagnostics::unsupported_items::format_unsupported_breakdown({}), "");
}

TEST(BudgetRefusals, DistinctAndRetained) {
  // The first wall has a string in its GlobalId slot; the second has the number 42 there, which
  // must be read as no id rather than as text.
  testing::ShapeStep f("#1=IFCWALL('0abcdefghijklmnopqrstu',$,$,$,$,$,$,$,$);\n#2=IFCWALL(42,$,$,$,$,$,$,$,$);");
  GeometryRouter router;
  EXPECT_EQ(router.take_budget_refusal_report().total, 0u);
  router.record_budget_refusal(3, "mapped items", 10, 11, f.entity(1));
  // Identical to the call before, so it adds nothing to the total.
  router.record_budget_refusal(3, "mapped items", 10, 11, f.entity(1));
  router.record_budget_refusal_identity(4, "mapped items", 10, 11, std::nullopt);
  // The reached value differs on each pass, which makes these 20 distinct refusals even though
  // source, budget and limit are the same.
  for (std::uint64_t i = 0; i < 20; ++i) router.record_budget_refusal_identity(9, "work", 1, i, std::nullopt);
  router.record_budget_refusal(5, "work", 1, 1, f.entity(2));
  const auto report = router.take_budget_refusal_report();
  // Distinct refusals are 1 + 1 + 20 + 1 = 23. Only the first 16 are retained in full, but the
  // total still covers the other seven.
  EXPECT_EQ(report.total, 23u);
  ASSERT_EQ(report.retained.size(), 16u);
  EXPECT_EQ(report.retained[0].product_type, "IfcWall");
  EXPECT_EQ(report.retained[0].global_id, "0abcdefghijklmnopqrstu");
  EXPECT_FALSE(report.retained[1].product_id.has_value());
  // Checked directly because the refusal for the second wall arrived last and is beyond the 16
  // retained.
  EXPECT_EQ(router::diagnostics::budget::BudgetProductIdentity::from_product(f.entity(2)).global_id, std::nullopt);
}

// ---- The run's record ----

TEST(GeometryDiagnostics, EmptyInputs) {
  const auto record = router::diagnostics::aggregate_diagnostics({}, {}, {}, {}, 16, 0, {}, {});
  EXPECT_FALSE(record.worth_keeping());
  // Zero counters and empty lists are still written, but budgetRefusals is left out when there are
  // none. The comparison is on exact text, so key order and every default matter.
  EXPECT_EQ(router::diagnostics::to_json(record).dump(),
            R"({"classification":{"diagonal":0,"nonRectangular":0,"rectangular":0,"total":0},"failuresByReason":[],)"
            R"("hostsWithOpenings":0,"openings":{"cut":0,"hostsOpenAfterCut":0,"missesHost":0,"notSubtracted":0,"refused":{},"relations":0,)" R"("unmeshable":0},"oversizedRefDrops":0,"productsWithFailures":0,"rectFast":{"deferHostNotBox":0,)"
            R"("deferNearEdge":0,"deferNoOpenings":0,"deferNotThrough":0,"deferOffFace":0,"deferTooManyOpenings":0,)"
            R"("fired":0,"openingsCut":0},"schemaVersion":5,"silentNoOps":0,"totalBudgetRefusals":0,)"
            R"("totalCsgFailures":0,"totalUnsupportedItems":0,"unsupportedItemsByType":[],"worstHosts":[]})");
}

TEST(GeometryDiagnostics, Aggregation) {
  CsgFailureMap failures;
  // Key 0 holds failures tied to no product. They count towards the total of 3 and the reason
  // counts, but not towards products with failures, which is 1.
  failures[0] = {failure(BoolFailureKind::KernelError), failure(BoolFailureKind::EmptyOperand)};
  failures[9] = {failure(BoolFailureKind::KernelError)};
  router::diagnostics::HostOpeningMap hosts;
  for (std::uint32_t id = 1; id <= 17; ++id) {
    auto& h = hosts[id];
    // Seventeen hosts compete for sixteen places, and the last has fewer failures, so it must be
    // the one to drop out.
    h.csg_failures = id == 17 ? 1 : 2;
    h.ifc_type = "IfcWall";
  }
  // Three openings, an unchanged triangle count and no recorded failure make host 20 a silent
  // no-op. Host 21 is the same but has a failure, so it does not count as one.
  hosts[20].triangles_before = 12;
  hosts[20].triangles_after = 12;
  hosts[20].opening_count = 3;
  hosts[21] = hosts[20];
  hosts[21].csg_failures = 1;
  const auto record = router::diagnostics::aggregate_diagnostics({1, 2, 3}, failures, hosts, {1, 0, 0, 0, 0, 0, 0, 0}, 16,
                                                                 4, {{"IfcWall", 2}}, {});
  EXPECT_EQ(record.total_csg_failures, 3u);
  EXPECT_EQ(record.products_with_failures, 1u);
  ASSERT_EQ(record.failures_by_reason.size(), 2u);
  EXPECT_EQ(record.failures_by_reason[0].reason, "KernelError");
  EXPECT_EQ(record.silent_no_ops, 1u);
  EXPECT_EQ(record.hosts_with_openings, 19u);
  ASSERT_EQ(record.worst_hosts.size(), 16u);
  // Worst hosts are ordered by failure count, then by ascending id, so the sixteen hosts with two
  // failures appear as 1 to 16.
  EXPECT_EQ(record.worst_hosts[0].product_id, 1u);
  EXPECT_EQ(record.worst_hosts[15].product_id, 16u);  // 17 and 21 (one failure each) are left out
  EXPECT_EQ(record.classification.total, 6u);
  EXPECT_TRUE(record.worth_keeping());
  // Equal counts: the label first in byte order leads.
  CsgFailureMap tie;
  // Both reasons occur once, and KernelError is inserted first, so the expected order cannot come
  // from insertion.
  tie[0] = {failure(BoolFailureKind::KernelError), failure(BoolFailureKind::EmptyOperand)};
  const auto tied = router::diagnostics::aggregate_diagnostics({}, tie, {}, {}, 16, 0, {}, {});
  EXPECT_EQ(tied.failures_by_reason[0].reason, "EmptyOperand");
  EXPECT_EQ(router::diagnostics::attribution::count_attributed_products(failures), 1u);
}

TEST(GeometryDiagnostics, GoldenJson) {
  router::diagnostics::HostOpeningMap hosts;
  auto& host = hosts[5];
  host.ifc_type = "IfcWall";
  host.openings = 2;
  host.csg_failures = 1;
  host.first_failure_label = "KernelError";
  // The first three values become min and the last three max. 0.1f is printed with its widened
  // float digits, and infinity becomes null because JSON has no such number.
  host.bbox = std::array<float, 6>{0.1f, 0, 0, 1, 2, std::numeric_limits<float>::infinity()};
  host.triangles_before = 12;
  // Only a failure count is set, so the box, label and triangle count are omitted from the output
  // while the empty type is still written. Equal failure counts put host 5 ahead of host 6.
  auto& quiet = hosts[6];
  quiet.csg_failures = 1;
  router::diagnostics::BudgetRefusalReport refusals;
  refusals.total = 2;
  refusals.retained.push_back({"work", 10, 11, 3, 7u, std::string("IfcWall"), std::string("g")});
  // Missing identity values in a refusal are written as null, unlike a host's unset fields, which
  // are left out.
  refusals.retained.push_back({"items", 1, 2, 4, std::nullopt, std::nullopt, std::nullopt});
  const auto record =
      router::diagnostics::aggregate_diagnostics({}, {}, hosts, {}, 16, 0, {}, std::move(refusals));
  // The total of CSG failures is 0 although both hosts carry one, because that total comes from
  // the failure map, which is empty here, not from the hosts.
  EXPECT_EQ(router::diagnostics::to_json(record).dump(),
            R"({"budgetRefusals":[{"GlobalId":"g","budget":"work","limit":10,"productId":7,"productType":"IfcWall",)"
            R"("reached":11,"sourceId":3},{"GlobalId":null,"budget":"items","limit":1,"productId":null,)"
            R"("productType":null,"reached":2,"sourceId":4}],"classification":{"diagonal":0,"nonRectangular":0,)"
            R"("rectangular":0,"total":0},"failuresByReason":[],"hostsWithOpenings":2,"openings":{"cut":0,"hostsOpenAfterCut":0,"missesHost":0,"notSubtracted":0,"refused":{},"relations":0,)" R"("unmeshable":0},"oversizedRefDrops":0,)"
            R"("productsWithFailures":0,"rectFast":{"deferHostNotBox":0,"deferNearEdge":0,"deferNoOpenings":0,)"
            R"("deferNotThrough":0,"deferOffFace":0,"deferTooManyOpenings":0,"fired":0,"openingsCut":0},)"
            R"("schemaVersion":5,"silentNoOps":0,"totalBudgetRefusals":2,"totalCsgFailures":0,)"
            R"("totalUnsupportedItems":0,"unsupportedItemsByType":[],"worstHosts":[{"bbox":{"max":[1.0,2.0,null],)"
            R"("min":[0.10000000149011612,0.0,0.0]},"csgFailures":1,"firstFailureLabel":"KernelError",)"
            R"("ifcType":"IfcWall","openings":2,"productId":5,"triangleCount":12},{"csgFailures":1,"ifcType":"",)"
            R"("openings":0,"productId":6}]})");
}

}  // namespace
}  // namespace korvo::geometry
