// Unsupported items and work-budget refusals.
#include <algorithm>

#include <fmt/format.h>

#include "korvo/core/siphash.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace router::diagnostics {

namespace budget {

// Keeps count of items the router could not process and of work budgets that refused to go on.
// Unsupported items are tallied by type name, subject to a stack of recording switches, and
// unmeshable openings pass through a set of ids so that one opening counts once. Refusals go to a
// log, created on first use, that drops exact repeats and keeps details for a limited number. Both
// results are handed over by take methods; the counts are sorted later, by summarize.
BudgetProductIdentity BudgetProductIdentity::from_product(const core::DecodedEntity& product) {
  BudgetProductIdentity identity;
  identity.ifc_type = product.ifc_type;
  identity.product_id = product.id;
  if (const core::AttributeValue* first = product.get(0)) {
    if (const auto text = first->as_string()) identity.global_id = std::string(*text);
  }
  return identity;
}

std::size_t BudgetRefusalLog::KeyHash::operator()(const Key& k) const noexcept {
  // The ids come from the file: keyed with the process's text key, as the budget's name is.
  const core::TextHashKey key = core::text_hash_key();
  core::SipHash13 h(key.k0, key.k1);
  // Writing the length after the text marks where the name ends, so its bytes cannot run into the
  // fields that follow.
  h.write(k.budget).write_u64(k.budget.size());
  // Adding 1 keeps a missing product apart from product 0: none is written as 0 and id 0 as 1. The
  // sum is made in 64 bits, so the largest id does not wrap.
  h.write_u64(k.reached).write_u64(k.product_id ? std::uint64_t(*k.product_id) + 1 : 0);
  // Two 32-bit values share one word without overlap: source 1 with limit 5 gives 4294967301.
  h.write_u64((std::uint64_t(k.source_id) << 32) | k.limit);
  return static_cast<std::size_t>(h.finish());
}

void BudgetRefusalLog::record(std::uint32_t source_id, std::string_view budget, std::uint32_t limit,
                              std::uint64_t reached, const std::optional<BudgetProductIdentity>& identity) {
  Key key{std::string(budget), reached, identity ? std::optional(identity->product_id) : std::nullopt, source_id, limit};
  // The repeat check comes before the limit, so a refusal is remembered even when its details are
  // no longer kept. The amount reached is part of the key: the same budget refused at 100 and at
  // 120 makes two entries.
  if (!seen_.insert(std::move(key)).second) return;
  if (retained_.size() >= kRetained) return;
  BudgetRefusal refusal;
  refusal.budget = std::string(budget);
  refusal.limit = limit;
  refusal.reached = reached;
  refusal.source_id = source_id;
  if (identity) {
    refusal.product_id = identity->product_id;
    refusal.product_type = std::string(identity->ifc_type.name());
    refusal.global_id = identity->global_id;
  }
  retained_.push_back(std::move(refusal));
}

}  // namespace budget

namespace unsupported_items {

// Sorting by count and then by name makes the list independent of the map's order.
std::pair<std::uint64_t, std::vector<ReasonCount>> summarize(const UnsupportedCounts& counts) {
  std::uint64_t total = 0;
  std::vector<ReasonCount> list;
  list.reserve(counts.size());
  for (const auto& [name, count] : counts) {
    total += count;
    list.push_back(ReasonCount{name, count});
  }
  std::sort(list.begin(), list.end(), [](const ReasonCount& a, const ReasonCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.reason < b.reason;
  });
  return {total, std::move(list)};
}

// Counts of 3 for B and 1 for A give "B=3, A=1"; no counts give an empty text.
std::string format_unsupported_breakdown(const UnsupportedCounts& counts) {
  std::string text;
  for (const ReasonCount& entry : summarize(counts).second) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}={}", entry.reason, entry.count);
  }
  return text;
}

}  // namespace unsupported_items

}  // namespace router::diagnostics

void GeometryRouter::record_unsupported_item(const core::IfcType& type) {
  auto& state = state_->unsupported;
  // Only the innermost switch decides, and with none pushed recording is on. Pushing true inside
  // false therefore turns recording back on until the pop.
  if (!state.recording_switches.empty() && !state.recording_switches.back()) return;
  ++state.counts[std::string(type.name())];
}

void GeometryRouter::record_unmeshable_opening(std::uint32_t opening, const core::IfcType& type) {
  auto& state = state_->unsupported;
  // The switch is tested before the id is inserted. Otherwise an opening met while recording is
  // off would be marked as counted and then be missed once recording is on.
  if (!state.recording_switches.empty() && !state.recording_switches.back()) return;
  if (!state.counted_openings.insert(opening).second) return;
  record_unsupported_item(type);
}

router::diagnostics::UnsupportedCounts GeometryRouter::take_unsupported_items() {
  // Only the counts are taken; the sets of openings and mapped sources already counted stay as
  // they are.
  return std::exchange(state_->unsupported.counts, {});
}

void GeometryRouter::push_unsupported_recording(bool on) { state_->unsupported.recording_switches.push_back(on); }

void GeometryRouter::pop_unsupported_recording() {
  // A pop without a matching push is ignored, since pop_back on an empty vector is undefined.
  if (!state_->unsupported.recording_switches.empty()) state_->unsupported.recording_switches.pop_back();
}

bool GeometryRouter::note_counted_mapped_source(std::uint32_t source_id) {
  // True the first time a source id is seen and false afterwards, so a caller can count a shared
  // source once.
  return state_->unsupported.counted_mapped_sources.insert(source_id).second;
}

void GeometryRouter::record_budget_refusal(std::uint32_t source_id, std::string_view budget, std::uint32_t limit,
                                           std::uint64_t reached, const core::DecodedEntity& product) {
  record_budget_refusal_identity(source_id, budget, limit, reached,
                                 router::diagnostics::budget::BudgetProductIdentity::from_product(product));
}

void GeometryRouter::record_budget_refusal_identity(
    std::uint32_t source_id, std::string_view budget, std::uint32_t limit, std::uint64_t reached,
    const std::optional<router::diagnostics::budget::BudgetProductIdentity>& identity) {
  auto& log = state_->unsupported.refusal_log;
  if (!log) log.emplace();
  log->record(source_id, budget, limit, reached, identity);
}

router::diagnostics::BudgetRefusalReport GeometryRouter::take_budget_refusal_report() {
  auto& log = state_->unsupported.refusal_log;
  if (!log) return {};
  // Braces evaluate from left to right, so the total is read before the retained list is moved
  // out.
  router::diagnostics::BudgetRefusalReport report{log->total(), log->take_retained()};
  // Dropping the log also forgets which refusals were seen, so the same one can be recorded again
  // after a report.
  log.reset();
  return report;
}

}  // namespace korvo::geometry
