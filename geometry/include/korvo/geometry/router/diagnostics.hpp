// What the router records for one product job beyond its meshes: boolean failures keyed by host,
// per-host opening records, opening and fast-path counters, unsupported items and work-budget
// refusals; and the run's geometry diagnostics record that the pipeline aggregates from them after
// the run, with its JSON form (schema version 5).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/geometry/diagnostics.hpp"

namespace korvo::geometry::router {

namespace diagnostics {

using geometry::diagnostics::BoolFailure;

// Boolean failure records by key: 0 for records not attributed to a host, else the express id of
// the host whose opening cut produced them; each list in the order the records were added.
using CsgFailureMap = core::IdHashMap<std::vector<BoolFailure>>;

// Appends every list of `source` to the list under the same key of `target` (creating the key,
// even for an empty list).
void append_csg_failures(CsgFailureMap& target, CsgFailureMap source);

namespace attribution {
// The number of keys other than 0.
[[nodiscard]] std::uint64_t count_attributed_products(const CsgFailureMap& failures);
}  // namespace attribution

// What became of one opening of a host.
enum class OpeningOutcomeKind : std::uint8_t {
  Cut,            // cut by a rung
  MissesHost,     // met no host material
  NotSubtracted,  // an opening the host keeps (a recess the model does not subtract)
  Unmeshable,     // no cutter could be made of it
  Refused,        // left uncut, with a reason
};
// "cut", "misses-host", "not-subtracted", "unmeshable", "refused".
[[nodiscard]] std::string_view to_string(OpeningOutcomeKind kind) noexcept;

struct OpeningOutcome {
  std::uint32_t opening = 0;
  OpeningOutcomeKind kind = OpeningOutcomeKind::Cut;
  std::string rung;    // for a cut: "param_rect", "bool2d", "prism", "rect_fast", "exact", "box_clip", "recut"
  std::string reason;  // for a refusal or an unmeshable opening
  friend bool operator==(const OpeningOutcome&, const OpeningOutcome&) = default;
};

// What the opening cutter reported for one host element.
struct HostOpeningDiagnostic {
  std::optional<std::uint64_t> triangles_before;
  std::optional<std::uint64_t> triangles_after;
  std::string ifc_type;       // display name of the host's IFC type; empty until reported
  std::uint64_t openings = 0;  // number of opening entries the classifier reported
  std::optional<std::string> first_failure_label;
  std::uint64_t csg_failures = 0;
  std::uint64_t opening_count = 0;           // openings counted by the last cut effect
  std::optional<std::array<float, 6>> bbox;  // min x, y, z, max x, y, z of the last cut effect
  std::vector<OpeningOutcome> outcomes;      // in the order the rungs recorded them
  std::optional<bool> closed;                // after the cut, for hosts that entered strictly closed
  friend bool operator==(const HostOpeningDiagnostic&, const HostOpeningDiagnostic&) = default;
};

using HostOpeningMap = core::IdHashMap<HostOpeningDiagnostic>;

// Counters of the rectangle fast path, in this order: fired, openings cut, deferred because the
// host is not a box, because an opening does not pass through, because an opening is off the host
// face, because an opening is near an edge, because there are no openings, because there are too
// many openings.
using RectFastStats = std::array<std::uint64_t, 8>;
// Opening classes: rectangular, diagonal, non-rectangular.
using ClassificationStats = std::array<std::uint64_t, 3>;

// ---- Work-budget refusals ----

struct BudgetRefusal {
  std::string budget;
  std::uint32_t limit = 0;
  std::uint64_t reached = 0;
  std::uint32_t source_id = 0;
  std::optional<std::uint32_t> product_id;
  std::optional<std::string> product_type;
  std::optional<std::string> global_id;
  friend bool operator==(const BudgetRefusal&, const BudgetRefusal&) = default;
};

namespace budget {

// The product a refusal is attributed to.
struct BudgetProductIdentity {
  std::optional<std::string> global_id;
  core::IfcType ifc_type;
  std::uint32_t product_id = 0;

  // Express id and type of the entity; GlobalId from its first attribute when that is a text
  // (typed values looked through).
  [[nodiscard]] static BudgetProductIdentity from_product(const core::DecodedEntity& product);
};

// The first 16 distinct refusals in arrival order, and every distinct refusal's key.
class BudgetRefusalLog {
 public:
  static constexpr std::size_t kRetained = 16;

  void record(std::uint32_t source_id, std::string_view budget, std::uint32_t limit, std::uint64_t reached,
              const std::optional<BudgetProductIdentity>& identity);
  [[nodiscard]] std::uint64_t total() const noexcept { return seen_.size(); }
  [[nodiscard]] const std::vector<BudgetRefusal>& retained() const noexcept { return retained_; }
  [[nodiscard]] std::vector<BudgetRefusal> take_retained() noexcept { return std::move(retained_); }

 private:
  struct Key {
    std::string budget;
    std::uint64_t reached = 0;
    std::optional<std::uint32_t> product_id;
    std::uint32_t source_id = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::vector<BudgetRefusal> retained_;
  std::unordered_set<Key, KeyHash> seen_;
};

}  // namespace budget

// (number of distinct refusals, the retained records).
struct BudgetRefusalReport {
  std::uint64_t total = 0;
  std::vector<BudgetRefusal> retained;
};

// ---- Unsupported items ----

// IFC type name -> number of items of that type left unmeshed. Unknown type names come from the
// file, hence the seeded hash; summarize gives the entries in a fixed order.
using UnsupportedCounts = core::TextHashMap<std::uint64_t>;

namespace unsupported_items {

struct UnsupportedItemState {
  std::vector<bool> recording_switches;
  UnsupportedCounts counts;
  core::IdHashSet counted_mapped_sources;
  core::IdHashSet counted_openings;
  std::optional<budget::BudgetRefusalLog> refusal_log;
};

}  // namespace unsupported_items

// ---- The run's record ----

struct ReasonCount {
  std::string reason;
  std::uint64_t count = 0;
  friend bool operator==(const ReasonCount&, const ReasonCount&) = default;
};

struct ClassificationSummary {
  std::uint64_t rectangular = 0;
  std::uint64_t diagonal = 0;
  std::uint64_t non_rectangular = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ClassificationSummary&, const ClassificationSummary&) = default;
};

struct RectFastSummary {
  std::uint64_t fired = 0;
  std::uint64_t openings_cut = 0;
  std::uint64_t defer_host_not_box = 0;
  std::uint64_t defer_not_through = 0;
  std::uint64_t defer_off_face = 0;
  std::uint64_t defer_near_edge = 0;
  std::uint64_t defer_no_openings = 0;
  std::uint64_t defer_too_many_openings = 0;
  friend bool operator==(const RectFastSummary&, const RectFastSummary&) = default;
};

struct HostBbox {
  std::array<float, 3> min{};
  std::array<float, 3> max{};
  friend bool operator==(const HostBbox&, const HostBbox&) = default;
};

struct WorstHost {
  std::uint32_t product_id = 0;
  std::string ifc_type;
  std::uint64_t openings = 0;
  std::uint64_t csg_failures = 0;
  std::optional<std::string> first_failure_label;
  std::optional<HostBbox> bbox;
  std::optional<std::uint64_t> triangle_count;
  friend bool operator==(const WorstHost&, const WorstHost&) = default;
};

struct GeometryDiagnostics {
  std::uint32_t schema_version = 5;
  std::uint64_t total_csg_failures = 0;
  std::uint64_t products_with_failures = 0;
  std::uint64_t hosts_with_openings = 0;
  ClassificationSummary classification;
  std::vector<ReasonCount> failures_by_reason;
  std::uint64_t silent_no_ops = 0;
  RectFastSummary rect_fast;
  std::vector<WorstHost> worst_hosts;
  std::uint64_t oversized_ref_drops = 0;
  std::uint64_t total_unsupported_items = 0;
  std::vector<ReasonCount> unsupported_items_by_type;
  std::vector<BudgetRefusal> budget_refusals;  // written only when not empty
  std::uint64_t total_budget_refusals = 0;
  friend bool operator==(const GeometryDiagnostics&, const GeometryDiagnostics&) = default;

  // Whether the pipeline keeps the record: at least one of the totals, counts and lists the
  // pipeline looks at is not zero.
  [[nodiscard]] bool worth_keeping() const noexcept;
};

namespace unsupported_items {
// The sum of all counts and one entry per type, sorted by count (largest first), ties by name in
// ascending byte order.
[[nodiscard]] std::pair<std::uint64_t, std::vector<ReasonCount>> summarize(const UnsupportedCounts& counts);
// "IfcWall=3, IfcSlab=1" in the summarize order; empty without counts.
[[nodiscard]] std::string format_unsupported_breakdown(const UnsupportedCounts& counts);
}  // namespace unsupported_items

// The run's record from the merged collections of all jobs.
[[nodiscard]] GeometryDiagnostics aggregate_diagnostics(const ClassificationStats& classification,
                                                        const CsgFailureMap& failures, const HostOpeningMap& hosts,
                                                        const RectFastStats& rect_fast, std::size_t worst_host_limit,
                                                        std::uint64_t oversized_ref_drops,
                                                        const UnsupportedCounts& unsupported,
                                                        BudgetRefusalReport budget_refusals);

// The JSON value of a record: objects with their keys in ascending byte order, optional keys of a
// worst host and an empty refusal list left out, absent fields of a refusal written as null.
[[nodiscard]] nlohmann::json to_json(const GeometryDiagnostics& record);
[[nodiscard]] nlohmann::json to_json(const BudgetRefusal& refusal);

}  // namespace diagnostics

}  // namespace korvo::geometry::router
