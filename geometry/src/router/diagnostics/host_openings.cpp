// Host opening and cut diagnostics.
#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

// Collects what happens to each host while its openings are cut, one record per host id that
// several calls fill in piece by piece. A record comes into being with the first call that has
// something to store, in whatever order the calls arrive. Some values add up over calls, some keep
// their first entry and others their last. The take methods hand the gathered data over and leave
// empty state for the next round.
std::string_view router::diagnostics::to_string(OpeningOutcomeKind kind) noexcept {
  switch (kind) {
    case OpeningOutcomeKind::Cut: return "cut";
    case OpeningOutcomeKind::MissesHost: return "misses-host";
    case OpeningOutcomeKind::NotSubtracted: return "not-subtracted";
    case OpeningOutcomeKind::Unmeshable: return "unmeshable";
    case OpeningOutcomeKind::Refused: return "refused";
  }
  return "refused";
}

// The first nonempty type name is kept, while entries add up: calls with 2 and 3 leave openings at
// 5.
void GeometryRouter::record_host_opening_diagnostic(std::uint32_t host, std::string_view type_name,
                                                    std::size_t opening_entries) {
  auto& record = state_->host_opening_diagnostics[host];
  if (record.ifc_type.empty()) record.ifc_type = std::string(type_name);
  record.openings += opening_entries;
}

// Replaces the values of an earlier call, so after several cuts the record describes the last one,
// not their sum.
void GeometryRouter::record_host_cut_effect(std::uint32_t host, std::uint64_t triangles_before,
                                            std::uint64_t triangles_after, std::uint64_t opening_count,
                                            const std::array<float, 6>& bbox) {
  auto& record = state_->host_opening_diagnostics[host];
  record.triangles_before = triangles_before;
  record.triangles_after = triangles_after;
  record.opening_count = opening_count;
  record.bbox = bbox;
}

void GeometryRouter::record_host_failure_summary(std::uint32_t host, std::span<const diagnostics::BoolFailure> failures) {
  // Looking the host up would create a record, and aggregate_diagnostics counts each record as a
  // host with openings.
  if (failures.empty()) return;
  auto& record = state_->host_opening_diagnostics[host];
  record.csg_failures += failures.size();
  // The count grows with each call, but the label stays that of the first failure reported.
  if (!record.first_failure_label) record.first_failure_label = std::string(failures.front().reason.label());
}

void GeometryRouter::record_opening_outcomes(std::uint32_t host,
                                             std::span<const router::diagnostics::OpeningOutcome> outcomes) {
  if (outcomes.empty()) return;
  auto& record = state_->host_opening_diagnostics[host];
  record.outcomes.insert(record.outcomes.end(), outcomes.begin(), outcomes.end());
}

// Creates the host's record if there is none, even when closed is true.
void GeometryRouter::record_host_closed_after_cut(std::uint32_t host, bool closed) {
  state_->host_opening_diagnostics[host].closed = closed;
}

void GeometryRouter::insert_host_consumed_by_void(std::uint32_t host) { state_->hosts_consumed_by_void.insert(host); }

bool GeometryRouter::host_consumed_by_void(std::uint32_t host) const {
  return state_->hosts_consumed_by_void.contains(host);
}

void GeometryRouter::add_rect_fast_stats(const router::diagnostics::RectFastStats& counts) {
  for (std::size_t i = 0; i < counts.size(); ++i) state_->rect_fast_stats[i] += counts[i];
}

void GeometryRouter::count_opening_class(std::size_t class_index) {
  // An index beyond the classes is ignored, so it is missing from the total as well.
  if (class_index < state_->classification_stats.size()) ++state_->classification_stats[class_index];
}

void GeometryRouter::add_oversized_ref_drops(std::uint64_t count) { state_->content_hash_oversized_ref_drops += count; }

router::diagnostics::HostOpeningMap GeometryRouter::take_host_opening_diagnostics() {
  return std::exchange(state_->host_opening_diagnostics, {});
}

router::diagnostics::RectFastStats GeometryRouter::take_rect_fast_stats() {
  return std::exchange(state_->rect_fast_stats, {});
}

router::diagnostics::ClassificationStats GeometryRouter::take_classification_stats() {
  return std::exchange(state_->classification_stats, {});
}

std::uint64_t GeometryRouter::take_content_hash_oversized_ref_drops() {
  return std::exchange(state_->content_hash_oversized_ref_drops, 0);
}

}  // namespace korvo::geometry
