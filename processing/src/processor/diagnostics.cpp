/*
 * Gathers what each product job left behind and turns it into one diagnostics record for the run.
 * Jobs feed the collectors through drain_job, absorb_produced and drain_router, each shared tally
 * behind its own mutex or an atomic, so jobs may report concurrently. Once they are done,
 * take_csg_failures hands out the boolean failures and collate merges them with the other tallies,
 * emits warnings and decides whether the record is worth returning. Collate takes no locks and
 * moves the kept refusals out, so it must run once, after the last job has drained.
 */
#include "processor/diagnostics.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "trace.hpp"

namespace korvo::processing::diagnostics {
namespace {

constexpr std::string_view kDiagnosticsTarget = "korvo_processing::processor::diagnostics";
constexpr std::string_view kBudgetTarget = "korvo_processing::processor::budget_report";

// Absent before present, then ascending.
template <class T>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

template <class T>
int compare(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Compares key by key and stops at the first difference, so product outranks source: product 7
// with source 90 goes before product 12 with source 3. A refusal without a product goes ahead of
// those that have one. Zero means equal in all seven keys.
int compare_refusals(const rd::BudgetRefusal& a, const rd::BudgetRefusal& b) {
  if (int c = compare_optional(a.product_id, b.product_id)) return c;
  if (int c = compare(a.source_id, b.source_id)) return c;
  if (int c = compare(a.budget, b.budget)) return c;
  if (int c = compare(a.limit, b.limit)) return c;
  if (int c = compare(a.reached, b.reached)) return c;
  if (int c = compare_optional(a.product_type, b.product_type)) return c;
  return compare_optional(a.global_id, b.global_id);
}

}  // namespace

// Must stay a strict ordering (false for equal refusals), because keep_budget_details passes it to
// upper_bound.
bool budget_refusal_before(const rd::BudgetRefusal& a, const rd::BudgetRefusal& b) {
  return compare_refusals(a, b) < 0;
}

void keep_budget_details(std::vector<rd::BudgetRefusal>& kept, rd::BudgetRefusal refusal) {
  // After every kept refusal that is not greater: equal keys keep their arrival order.
  const auto at = std::upper_bound(kept.begin(), kept.end(), refusal, budget_refusal_before);
  // Position 16 or later means the list is full and nothing in it sorts after the newcomer, so it
  // is dropped. With 16 kept, a refusal landing at position 3 is inserted and the last one falls
  // off; one equal to the last lands at 16 and is not kept.
  if (at - kept.begin() >= 16) return;
  kept.insert(at, std::move(refusal));
  if (kept.size() > 16) kept.pop_back();
}

void ProductGeometryAudit::record(std::uint32_t express_id, const element::ProducedElementMeshes& produced,
                                  const core::EntityDecoder& decoder, const rd::UnsupportedCounts& unsupported) {
  std::vector<std::string> reasons;
  if (!unsupported.empty()) {
    reasons.push_back(fmt::format("dropped representation items: {}",
                                  rd::unsupported_items::format_unsupported_breakdown(unsupported)));
  }
  if (!decoder.refused_ids().empty()) reasons.emplace_back("refused geometry input");
  // A product can have an entry with an empty failure list, so the lists are checked rather than
  // the map's size.
  const bool csg = std::any_of(produced.csg_failures.begin(), produced.csg_failures.end(),
                               [](const auto& entry) { return !entry.second.empty(); });
  if (csg) reasons.emplace_back("CSG diagnostic/fallback");
  if (produced.degenerate_dropped != 0) reasons.emplace_back("degenerate triangles dropped");
  if (produced.meshes.empty()) reasons.emplace_back("no mesh output");
  std::optional<std::string> outcome;
  // Two findings give, for instance, "refused geometry input; no mesh output". With no reasons the
  // outcome stays empty, which marks success.
  if (!reasons.empty()) outcome = fmt::format("{}", fmt::join(reasons, "; "));
  // The text is built before locking, so jobs hold the mutex only for the map write. A second
  // record for the same product replaces the first.
  std::lock_guard lock(mutex_);
  outcomes_.insert_or_assign(express_id, std::move(outcome));
}

// Returns a copy made under the lock, so the caller can walk it while jobs are still recording.
std::map<std::uint32_t, std::optional<std::string>> ProductGeometryAudit::outcomes() const {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

// Without the audit the pointer stays null; drain_job tests it, and users of audit() must do the
// same.
DiagnosticCollectors::DiagnosticCollectors(bool audit) {
  if (audit) audit_ = std::make_shared<ProductGeometryAudit>();
}

void DiagnosticCollectors::drain_job(std::uint32_t express_id, geometry::GeometryRouter& router,
                                     const core::EntityDecoder& decoder,
                                     const element::ProducedElementMeshes& produced) {
  // Taken from the router once, then used both for the run's tally and for this product's audit
  // entry.
  const rd::UnsupportedCounts unsupported = router.take_unsupported_items();
  if (!unsupported.empty()) {
    std::lock_guard lock(unsupported_mutex_);
    for (const auto& [name, count] : unsupported) unsupported_[name] += count;
  }
  if (audit_) audit_->record(express_id, produced, decoder, unsupported);
  // Counts jobs, not ids: a job whose decoder refused five ids adds one.
  if (!decoder.refused_ids().empty()) count_refused_job();
}

void DiagnosticCollectors::absorb_produced(std::uint64_t degenerate_dropped, rd::CsgFailureMap failures) {
  if (degenerate_dropped != 0) backstop_count_.fetch_add(degenerate_dropped, std::memory_order_relaxed);
  if (failures.empty()) return;
  std::lock_guard lock(csg_mutex_);
  // Appends rather than replaces, so failures of one product reported by several calls add up.
  for (auto& [product, list] : failures) {
    auto& target = csg_failures_[product];
    std::move(list.begin(), list.end(), std::back_inserter(target));
  }
}

void DiagnosticCollectors::drain_router(geometry::GeometryRouter& router) {
  rd::BudgetRefusalReport report = router.take_budget_refusal_report();
  // The total grows by the router's own total, which can exceed the refusals it still retains;
  // warn_if_refused reports that gap. The retained ones compete for the 16 places shared by the
  // whole run.
  if (report.total != 0) {
    std::lock_guard lock(refusals_mutex_);
    refusal_total_ += report.total;
    for (auto& refusal : report.retained) keep_budget_details(refusals_kept_, std::move(refusal));
  }
  const rd::ClassificationStats classification = router.take_classification_stats();
  rd::HostOpeningMap hosts = router.take_host_opening_diagnostics();
  const std::uint64_t drops = router.take_content_hash_oversized_ref_drops();
  const rd::RectFastStats rect = router.take_rect_fast_stats();
  // An all-zero report changes nothing, so the lock is skipped.
  if (std::any_of(classification.begin(), classification.end(), [](auto v) { return v != 0; })) {
    std::lock_guard lock(classification_mutex_);
    for (std::size_t i = 0; i < classification.size(); ++i) classification_[i] += classification[i];
  }
  if (!hosts.empty()) {
    std::lock_guard lock(hosts_mutex_);
    // Unlike the counters, a host's diagnostic is not summed: a later one for the same host
    // replaces the earlier.
    for (auto& [host, diagnostic] : hosts) host_openings_.insert_or_assign(host, std::move(diagnostic));
  }
  if (drops != 0) oversized_ref_drops_.fetch_add(drops, std::memory_order_relaxed);
  if (std::any_of(rect.begin(), rect.end(), [](auto v) { return v != 0; })) {
    std::lock_guard lock(rect_fast_mutex_);
    for (std::size_t i = 0; i < rect.size(); ++i) rect_fast_[i] += rect[i];
  }
}

// The collectors no longer hold these failures afterwards, so the caller must keep the result and
// pass it to collate, which reads them only from its argument.
rd::CsgFailureMap DiagnosticCollectors::take_csg_failures() {
  std::lock_guard lock(csg_mutex_);
  return std::move(csg_failures_);
}

// Sorted and distinct, because collate feeds the list to set_union and takes the size of the
// result as a count. Takes no lock, so it must not overlap with collate.
void DiagnosticCollectors::set_void_openings(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  void_openings_ = std::move(ids);
}

std::optional<rd::GeometryDiagnostics> DiagnosticCollectors::collate(const rd::CsgFailureMap& failures) {
  if (!unsupported_.empty()) {
    const auto [total, by_type] = rd::unsupported_items::summarize(unsupported_);
    trace::event(trace::Level::Warn, kDiagnosticsTarget,
                 "Representation items dropped (no processor, or the processor failed) — these elements are "
                 "missing or incomplete in the output",
                 {{"total_unsupported_items", total},
                  {"breakdown", rd::unsupported_items::format_unsupported_breakdown(unsupported_)}});
  }
  // The kept refusals are moved into the record, while the host openings are only read here and
  // are needed again below.
  rd::GeometryDiagnostics record = rd::aggregate_diagnostics(
      classification_, failures, host_openings_, rect_fast_, 16, oversized_ref_drops_.load(), unsupported_,
      rd::BudgetRefusalReport{refusal_total_, std::move(refusals_kept_)});
  if (!void_openings_.empty()) {
    // Relations: the related openings and any other opening that got an outcome.
    std::vector<std::uint32_t> with_outcome;
    // An opening may have outcomes under several hosts, so the ids are sorted and made distinct
    // before the union.
    for (const auto& [host, diagnostic] : host_openings_)
      for (const auto& o : diagnostic.outcomes) with_outcome.push_back(o.opening);
    std::sort(with_outcome.begin(), with_outcome.end());
    with_outcome.erase(std::unique(with_outcome.begin(), with_outcome.end()), with_outcome.end());
    std::vector<std::uint32_t> all;
    // Related openings {3, 5} and outcomes for {5, 9} give {3, 5, 9}, so three relations: 5 is
    // counted once.
    std::set_union(void_openings_.begin(), void_openings_.end(), with_outcome.begin(), with_outcome.end(),
                   std::back_inserter(all));
    record.openings.relations = all.size();
  }
  budget_report::warn_if_refused(record);
  // A counter missing from this test would let a run that reported only that counter return no
  // record. The warnings above have been emitted either way.
  const bool keep = record.total_budget_refusals != 0 || !record.budget_refusals.empty() ||
                    record.total_csg_failures != 0 || record.hosts_with_openings != 0 ||
                    record.classification.total != 0 || record.silent_no_ops != 0 || record.rect_fast.fired != 0 ||
                    record.oversized_ref_drops != 0 || record.total_unsupported_items != 0 ||
                    record.openings.relations != 0;
  if (!keep) return std::nullopt;
  return record;
}

geometry::GeometryRouter unit_router(const core::UnitScales& scales) {
  geometry::GeometryRouter router;
  // An unusable length factor still gets a working scale of 1.0, and the refusal is then marked on
  // the router before it is returned.
  const bool unusable = scales.unusable_length_factor.has_value();
  router.set_unit_scale(unusable ? 1.0 : scales.length_unit_scale);
  router.set_rtc_offset({0.0, 0.0, 0.0});
  router.set_tessellation_quality(2);
  router.write_local_frame_mode(geometry::GeometryRouter::kLocalFrameUnset);
  router.set_skip_small_cuts(false);
  router.set_instancing_batch_local(false);
  if (unusable) router.refuse_length_unit();
  return router;
}

namespace budget_report {

std::vector<std::string> budget_refusal_lines(const std::vector<rd::BudgetRefusal>& refusals) {
  std::vector<std::string> lines;
  lines.reserve(refusals.size());
  for (const rd::BudgetRefusal& r : refusals) {
    // A refusal with no product details reads "product=#unknown unknown GlobalId=unavailable".
    lines.push_back(fmt::format("Work budget refusal: {} limit={} reached={} product=#{} {} GlobalId={} source=#{}",
                                r.budget, r.limit, r.reached,
                                r.product_id ? std::to_string(*r.product_id) : std::string("unknown"),
                                r.product_type.value_or("unknown"), r.global_id.value_or("unavailable"),
                                r.source_id));
  }
  return lines;
}

void warn_if_refused(const rd::GeometryDiagnostics& record) {
  std::vector<std::string> lines = budget_refusal_lines(record.budget_refusals);
  // The comparison also keeps the unsigned subtraction from wrapping. A total of 20 with 16 kept
  // adds "and 4 more".
  if (record.total_budget_refusals > record.budget_refusals.size()) {
    lines.push_back(fmt::format("Work budget refusals: and {} more",
                                record.total_budget_refusals - record.budget_refusals.size()));
  }
  for (const std::string& line : lines) {
    trace::event(trace::Level::Warn, kBudgetTarget, fmt::format("{} — missing or incomplete in the output", line),
                 {{"total_budget_refusals", record.total_budget_refusals}});
  }
}

}  // namespace budget_report

namespace finalize {

void warn_csg_failures(const std::unordered_map<std::string, std::uint64_t>& counts, std::uint64_t total,
                       std::uint64_t products) {
  const auto kernel = counts.find("KernelError");
  // Failures under "KernelError" are accepted results with the mesh unchanged; all other reasons
  // count as dropped cuts. This count must not exceed the total, since the difference is reported
  // unsigned.
  const std::uint64_t k = kernel == counts.end() ? 0 : kernel->second;
  // Ties by reason name, so that the text does not depend on hashing.
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  // Largest count first: A=2, C=2, B=5 comes out as "B=5 A=2 C=2".
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> parts;
  for (const auto& [reason, count] : sorted) parts.push_back(fmt::format("{}={}", reason, count));
  // With a total of 5, k = 5 picks the first text, k = 0 the second and k = 2 the mixed one, with
  // 3 reported as dropped.
  const char* message =
      total == k ? "CSG diagnostics during geometry extraction (accepted result(s) recorded an open-topology audit "
                   "finding; mesh unchanged, non-gating)"
      : k == 0   ? "CSG failures during geometry extraction (cut dropped, host kept uncut)"
                 : "CSG diagnostics during geometry extraction (mix of cuts dropped with host kept uncut, and accepted "
                   "results that recorded an open-topology audit finding with mesh unchanged)";
  trace::event(trace::Level::Warn, trace::kProcessor, message,
               {{"total_csg_failures", total},
                {"products_with_failures", products},
                {"dropped", total - k},
                {"open_topology_accepted", k},
                {"breakdown", fmt::format("{}", fmt::join(parts, " "))}});
}

std::optional<rd::GeometryDiagnostics> finish(DiagnosticCollectors& collectors, const rd::CsgFailureMap& failures) {
  // Lives until the return, so the warnings collate emits fall inside the span.
  trace::Span span(trace::Level::Debug, trace::kProcessor, "collate_diagnostics");
  return collectors.collate(failures);
}

}  // namespace finalize
}  // namespace korvo::processing::diagnostics
