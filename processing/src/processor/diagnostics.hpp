// The run's diagnostics: what every product job left in its router and product record, gathered
// across the run, collated into the geometry diagnostics record at the end, and reported as warning
// events (dropped items, work-budget refusals, boolean failures). Also the per-product geometry
// audit a sink may ask for, and the unit router of the placement phase.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "element/types.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/project_units.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::processing::diagnostics {

namespace rd = geometry::router::diagnostics;

// The outcome of one product: none for success, else the reasons joined by "; ".
class ProductGeometryAudit {
 public:
  void record(std::uint32_t express_id, const element::ProducedElementMeshes& produced,
              const core::EntityDecoder& decoder, const rd::UnsupportedCounts& unsupported);
  [[nodiscard]] std::map<std::uint32_t, std::optional<std::string>> outcomes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::optional<std::string>> outcomes_;
};

// Whether refusal a goes before refusal b in the kept list.
[[nodiscard]] bool budget_refusal_before(const rd::BudgetRefusal& a, const rd::BudgetRefusal& b);
// Inserts a refusal into the kept list (at most 16, in key order; equal keys keep arrival order).
void keep_budget_details(std::vector<rd::BudgetRefusal>& kept, rd::BudgetRefusal refusal);

class DiagnosticCollectors {
 public:
  explicit DiagnosticCollectors(bool audit);

  void drain_job(std::uint32_t express_id, geometry::GeometryRouter& router, const core::EntityDecoder& decoder,
                 const element::ProducedElementMeshes& produced);
  void absorb_produced(std::uint64_t degenerate_dropped, rd::CsgFailureMap failures);
  void drain_router(geometry::GeometryRouter& router);
  void count_refused_job() { refused_jobs_.fetch_add(1, std::memory_order_relaxed); }
  // The openings of the run's void relationships: each counts as a relation of the openings
  // summary, also when it got no outcome.
  void set_void_openings(std::vector<std::uint32_t> ids);

  [[nodiscard]] std::uint64_t backstop_count() const noexcept { return backstop_count_.load(); }
  [[nodiscard]] std::uint64_t refused_jobs() const noexcept { return refused_jobs_.load(); }
  [[nodiscard]] std::uint64_t oversized_ref_drops() const noexcept { return oversized_ref_drops_.load(); }
  [[nodiscard]] const std::shared_ptr<ProductGeometryAudit>& audit() const noexcept { return audit_; }

  // The collected boolean failures (taken out of the collectors).
  [[nodiscard]] rd::CsgFailureMap take_csg_failures();

  // The run's record, or none when nothing worth keeping was reported; emits the warnings of the
  // dropped items and budget refusals. `failures` are the run's boolean failures by product.
  [[nodiscard]] std::optional<rd::GeometryDiagnostics> collate(const rd::CsgFailureMap& failures);

 private:
  std::mutex classification_mutex_;
  rd::ClassificationStats classification_{};
  std::shared_ptr<ProductGeometryAudit> audit_;
  std::mutex csg_mutex_;
  rd::CsgFailureMap csg_failures_;
  std::mutex hosts_mutex_;
  rd::HostOpeningMap host_openings_;
  std::vector<std::uint32_t> void_openings_;  // sorted, distinct
  std::mutex rect_fast_mutex_;
  rd::RectFastStats rect_fast_{};
  std::mutex refusals_mutex_;
  std::uint64_t refusal_total_ = 0;
  std::vector<rd::BudgetRefusal> refusals_kept_;
  std::mutex unsupported_mutex_;
  rd::UnsupportedCounts unsupported_;
  std::atomic<std::uint64_t> backstop_count_{0};
  std::atomic<std::uint64_t> oversized_ref_drops_{0};
  std::atomic<std::uint64_t> refused_jobs_{0};
};

// The router of the placement phase: the project's length unit (1.0 and refused when unusable),
// no offset, quality 2.
[[nodiscard]] geometry::GeometryRouter unit_router(const core::UnitScales& scales);

namespace budget_report {
[[nodiscard]] std::vector<std::string> budget_refusal_lines(const std::vector<rd::BudgetRefusal>& refusals);
void warn_if_refused(const rd::GeometryDiagnostics& record);
}  // namespace budget_report

namespace finalize {
// The warning of the run's boolean failures; `counts` by reason name.
void warn_csg_failures(const std::unordered_map<std::string, std::uint64_t>& counts, std::uint64_t total,
                       std::uint64_t products);
// `collate` inside the "collate_diagnostics" span.
[[nodiscard]] std::optional<rd::GeometryDiagnostics> finish(DiagnosticCollectors& collectors,
                                                            const rd::CsgFailureMap& failures);
}  // namespace finalize

}  // namespace korvo::processing::diagnostics
