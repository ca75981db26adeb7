// The run's geometry diagnostics record and its JSON form.
#include <algorithm>
#include <cmath>
#include <map>

#include "korvo/geometry/router/diagnostics.hpp"

namespace korvo::geometry::router::diagnostics {

namespace {

// Condenses the maps and counters a run gathers into one GeometryDiagnostics record and turns that
// record into JSON. aggregate_diagnostics regroups boolean failures by reason, picks the hosts
// with the most failures and has summarize_openings settle on one outcome per opening; to_json
// then writes the finished record without working out further totals. Pointers and string views
// into the input maps are used within a single call, and the record receives copies of what they
// refer to. Lists of reasons run from the highest count down with ties in text order, except
// refused openings, which stay in text order.
bool by_count_then_text(const ReasonCount& a, const ReasonCount& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.reason < b.reason;
}

// JSON has no literal for NaN or infinity, so those become null. A finite float is widened
// exactly, which shows in the digits: 0.1f is written as 0.10000000149011612.
nlohmann::json float_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

nlohmann::json reason_counts(const std::vector<ReasonCount>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const ReasonCount& entry : list) out.push_back({{"reason", entry.reason}, {"count", entry.count}});
  return out;
}

// An empty optional becomes null, so its key is still written; the worst hosts in to_json drop the
// key instead.
template <class T>
nlohmann::json optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// One nonzero count is enough. Of the rectFast counts just fired is tested, so deferral counts
// alone do not make a record worth keeping.
bool GeometryDiagnostics::worth_keeping() const noexcept {
  return total_budget_refusals != 0 || !budget_refusals.empty() || total_csg_failures != 0 || hosts_with_openings != 0 ||
         classification.total != 0 || silent_no_ops != 0 || rect_fast.fired != 0 || oversized_ref_drops != 0 ||
         total_unsupported_items != 0 || openings.relations != 0;
}

GeometryDiagnostics aggregate_diagnostics(const ClassificationStats& classification, const CsgFailureMap& failures,
                                          const HostOpeningMap& hosts, const RectFastStats& rect_fast,
                                          std::size_t worst_host_limit, std::uint64_t oversized_ref_drops,
                                          const UnsupportedCounts& unsupported, BudgetRefusalReport budget_refusals) {
  GeometryDiagnostics record;
  std::map<std::string_view, std::uint64_t> by_label;
  for (const auto& [key, list] : failures) {
    record.total_csg_failures += list.size();
    // Key 0 holds failures not tied to a product: they add to the total and to the reasons, but
    // not to the number of products. Two failures under 0 and three under 57 give a total of 5 and
    // one product.
    if (key != 0) ++record.products_with_failures;
    for (const BoolFailure& failure : list) ++by_label[failure.reason.label()];
  }
  // The map's keys are views of the label text, so each is copied into a string that the record
  // owns.
  for (const auto& [label, count] : by_label) record.failures_by_reason.push_back(ReasonCount{std::string(label), count});
  std::stable_sort(record.failures_by_reason.begin(), record.failures_by_reason.end(), by_count_then_text);

  auto [total_unsupported, unsupported_list] = unsupported_items::summarize(unsupported);
  record.total_unsupported_items = total_unsupported;
  record.unsupported_items_by_type = std::move(unsupported_list);

  std::vector<std::pair<std::uint32_t, const HostOpeningDiagnostic*>> failing;
  for (const auto& [id, host] : hosts) {
    // Both triangle counts must have been recorded. 12 before, 12 after, 2 openings and 0 failures
    // counts as a silent no-op; with 1 failure it does not, since the failure already tells the
    // story. Only the number of triangles is compared, not their shape.
    if (host.triangles_before && host.triangles_after && *host.triangles_before == *host.triangles_after &&
        host.opening_count != 0 && host.csg_failures == 0) {
      ++record.silent_no_ops;
    }
    if (host.csg_failures > 0) failing.emplace_back(id, &host);
  }
  record.hosts_with_openings = hosts.size();
  // The id breaks ties, so which hosts survive the limit below does not depend on the order of the
  // map.
  std::sort(failing.begin(), failing.end(), [](const auto& a, const auto& b) {
    if (a.second->csg_failures != b.second->csg_failures) return a.second->csg_failures > b.second->csg_failures;
    return a.first < b.first;
  });
  // Only the detailed list is shortened, and a limit of 0 empties it; hosts_with_openings and
  // silent_no_ops still cover every host.
  if (failing.size() > worst_host_limit) failing.resize(worst_host_limit);
  for (const auto& [id, host] : failing) {
    WorstHost worst;
    worst.product_id = id;
    worst.ifc_type = host->ifc_type;
    worst.openings = host->openings;
    worst.csg_failures = host->csg_failures;
    worst.first_failure_label = host->first_failure_label;
    if (host->bbox) {
      const auto& b = *host->bbox;
      // The box is stored flat, three minima followed by three maxima.
      worst.bbox = HostBbox{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
    }
    // The count from before the cut stands in only when none was recorded after it; with neither,
    // the value stays empty.
    worst.triangle_count = host->triangles_after ? host->triangles_after : host->triangles_before;
    record.worst_hosts.push_back(std::move(worst));
  }

  // Slots are copied by position, here and for rect_fast below, so the order of the counters in
  // the arrays must stay in step with the order of the summary's fields. Reordering one side alone
  // would still compile and would swap the counts.
  record.classification = {classification[0], classification[1], classification[2],
                           classification[0] + classification[1] + classification[2]};
  record.rect_fast = {rect_fast[0], rect_fast[1], rect_fast[2], rect_fast[3],
                      rect_fast[4], rect_fast[5], rect_fast[6], rect_fast[7]};
  record.oversized_ref_drops = oversized_ref_drops;
  record.budget_refusals = std::move(budget_refusals.retained);
  // The total travels apart from the list, which can be shorter because the refusal log stops
  // retaining entries at a fixed number.
  record.total_budget_refusals = budget_refusals.total;
  record.openings = summarize_openings(hosts);
  return record;
}

// Decides which of two outcomes for one opening is kept. A refusal ranks above a cut, so an
// opening refused by one host and cut from another is reported as refused. The comparison is
// strict: equal kinds do not outrank each other.
bool outcome_outranks(OpeningOutcomeKind a, OpeningOutcomeKind b) noexcept {
  const auto rank = [](OpeningOutcomeKind k) {
    switch (k) {
      case OpeningOutcomeKind::Refused: return 4;
      case OpeningOutcomeKind::Cut: return 3;
      case OpeningOutcomeKind::Unmeshable: return 2;
      case OpeningOutcomeKind::NotSubtracted: return 1;
      case OpeningOutcomeKind::MissesHost: return 0;
    }
    // Reached only by a value outside the enumerators, which then ranks with MissesHost.
    return 0;
  };
  return rank(a) > rank(b);
}

// Counts openings rather than pairs of host and opening. If opening 40 misses one host and is cut
// from another, it adds one relation and one cut, and no miss.
OpeningsSummary summarize_openings(const HostOpeningMap& hosts) {
  OpeningsSummary summary;
  std::map<std::uint32_t, const OpeningOutcome*> by_opening;
  for (const auto& [id, host] : hosts) {
    // An unset flag means that closure was not recorded, which does not count as open.
    if (host.closed && !*host.closed) ++summary.hosts_open_after_cut;
    for (const OpeningOutcome& o : host.outcomes) {
      auto [it, fresh] = by_opening.try_emplace(o.opening, &o);
      // On equal rank the outcome met first stays, along with its reason.
      if (!fresh && outcome_outranks(o.kind, it->second->kind)) it->second = &o;
    }
  }
  std::map<std::string, std::uint64_t> refused;
  for (const auto& [opening, o] : by_opening) {
    ++summary.relations;
    // Each named kind feeds one bucket, so relations equals the four counters plus the sum of the
    // refused counts. A new kind needs a case here and a rank above to keep that true.
    switch (o->kind) {
      case OpeningOutcomeKind::Cut: ++summary.cut; break;
      case OpeningOutcomeKind::MissesHost: ++summary.misses_host; break;
      case OpeningOutcomeKind::NotSubtracted: ++summary.not_subtracted; break;
      case OpeningOutcomeKind::Unmeshable: ++summary.unmeshable; break;
      case OpeningOutcomeKind::Refused: ++refused[o->reason]; break;
    }
  }
  for (const auto& [reason, count] : refused) summary.refused.push_back(ReasonCount{reason, count});
  return summary;
}

nlohmann::json to_json(const OpeningsSummary& s) {
  nlohmann::json refused = nlohmann::json::object();
  // Reasons become object keys, so a reason listed twice would overwrite its earlier count;
  // summarize_openings lists each once. With no refusals the object is written empty.
  for (const ReasonCount& r : s.refused) refused[r.reason] = r.count;
  return {{"relations", s.relations},     {"cut", s.cut},
          {"missesHost", s.misses_host},  {"notSubtracted", s.not_subtracted},
          {"unmeshable", s.unmeshable},   {"refused", std::move(refused)},
          {"hostsOpenAfterCut", s.hosts_open_after_cut}};
}

nlohmann::json to_json(const BudgetRefusal& refusal) {
  return nlohmann::json{{"budget", refusal.budget},
                        {"limit", refusal.limit},
                        {"reached", refusal.reached},
                        {"sourceId", refusal.source_id},
                        {"productId", optional_value(refusal.product_id)},
                        {"productType", optional_value(refusal.product_type)},
                        {"GlobalId", optional_value(refusal.global_id)}};
}

nlohmann::json to_json(const GeometryDiagnostics& record) {
  nlohmann::json out = nlohmann::json::object();
  out["schemaVersion"] = record.schema_version;
  out["totalCsgFailures"] = record.total_csg_failures;
  out["productsWithFailures"] = record.products_with_failures;
  out["hostsWithOpenings"] = record.hosts_with_openings;
  out["classification"] = {{"rectangular", record.classification.rectangular},
                           {"diagonal", record.classification.diagonal},
                           {"nonRectangular", record.classification.non_rectangular},
                           {"total", record.classification.total}};
  out["failuresByReason"] = reason_counts(record.failures_by_reason);
  out["silentNoOps"] = record.silent_no_ops;
  const RectFastSummary& r = record.rect_fast;
  out["rectFast"] = {{"fired", r.fired},
                     {"openingsCut", r.openings_cut},
                     {"deferHostNotBox", r.defer_host_not_box},
                     {"deferNotThrough", r.defer_not_through},
                     {"deferOffFace", r.defer_off_face},
                     {"deferNearEdge", r.defer_near_edge},
                     {"deferNoOpenings", r.defer_no_openings},
                     {"deferTooManyOpenings", r.defer_too_many_openings}};
  nlohmann::json worst = nlohmann::json::array();
  for (const WorstHost& host : record.worst_hosts) {
    nlohmann::json h = {{"productId", host.product_id},
                        {"ifcType", host.ifc_type},
                        {"openings", host.openings},
                        {"csgFailures", host.csg_failures}};
    if (host.first_failure_label) h["firstFailureLabel"] = *host.first_failure_label;
    if (host.bbox) {
      // The braces decide the JSON shape: a list of pairs that start with a string becomes an
      // object, while three plain values become an array.
      h["bbox"] = {{"min", {float_value(host.bbox->min[0]), float_value(host.bbox->min[1]), float_value(host.bbox->min[2])}},
                   {"max", {float_value(host.bbox->max[0]), float_value(host.bbox->max[1]), float_value(host.bbox->max[2])}}};
    }
    if (host.triangle_count) h["triangleCount"] = *host.triangle_count;
    worst.push_back(std::move(h));
  }
  out["worstHosts"] = std::move(worst);
  out["oversizedRefDrops"] = record.oversized_ref_drops;
  out["totalUnsupportedItems"] = record.total_unsupported_items;
  out["unsupportedItemsByType"] = reason_counts(record.unsupported_items_by_type);
  // The list is left out when empty, whereas the total below is written regardless.
  if (!record.budget_refusals.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const BudgetRefusal& refusal : record.budget_refusals) list.push_back(to_json(refusal));
    out["budgetRefusals"] = std::move(list);
  }
  out["totalBudgetRefusals"] = record.total_budget_refusals;
  out["openings"] = to_json(record.openings);
  return out;
}

}  // namespace korvo::geometry::router::diagnostics
