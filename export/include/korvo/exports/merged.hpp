// The merged export: several IFC models written into one STEP file.
//
// The records of every model are copied in model order, each model's ids moved into a range of their
// own. When the models share a length unit, the later models' project, unit assignment,
// representation contexts and spatial containers collapse onto the first model's; records with the
// GlobalId of a record already written are written once; clashing GlobalIds are replaced;
// relationships that would give an object a second parent are trimmed or folded into the first; empty
// containers can be left out. Everything works on record bytes and express ids; nothing is decoded
// into entities except one length-unit factor per model.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/text_flat_map.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/exports/step.hpp"

namespace korvo::exports::merged {

// ---- inputs, options, statistics

struct MergedModel {
  std::string label;                                // the caller's name for the model
  std::optional<std::vector<std::uint32_t>> included;  // none: the whole model
  std::string_view bytes;                           // borrowed
};

struct MergedOptions {
  std::string description;
  std::string application;
  std::optional<std::string> schema;  // none: the first model's declared schema, or IFC4
  bool drop_empty_containers = false;
  std::uint8_t unit_reconciliation = 0;  // 0 separate projects on a unit mismatch, 1 normalize, 2 assume shared
  std::uint8_t merge_sites = 2;          // 0 single, 1 by name, 2 by name then single
  std::uint8_t merge_buildings = 2;
  std::uint8_t merge_storeys = 2;        // 0 by name, 1 by elevation, 2 by name then elevation
};

struct MergedStats {
  std::vector<std::string> warnings;
  std::uint64_t models = 0;
  std::uint64_t written = 0;
  std::uint64_t separate_projects = 0;
  std::uint64_t overflow_models = 0;
  std::uint64_t dropped_containers = 0;
  bool rescale_required = false;
  // References that resolved in their model but name a record the output lacks, and the first of
  // them (its record and target in merged ids); references their model already lacked.
  std::uint64_t dangling_references = 0;
  std::optional<DanglingReference> first_dangling;
  std::uint64_t source_dangling_references = 0;
};

struct MergedExport {
  std::string bytes;
  MergedStats stats;
};

[[nodiscard]] MergedExport export_merged_models(const std::vector<MergedModel>& models, const MergedOptions& options);

namespace header {
[[nodiscard]] std::string output_schema(const std::vector<MergedModel>& models, const MergedOptions& options);
void merged_header(std::string& out, const MergedOptions& options, std::string_view schema_label);
}  // namespace header

struct ModelIndex;

namespace units {
struct ModelUnitMode {
  double scale = 1.0;
  bool shares_project = true;
  bool separate_project = false;
  bool rescale_required = false;
};
// The project's length unit in metres; 1.0 when it is not a positive finite number.
[[nodiscard]] double model_scale(std::string_view bytes);
// The same from the model's record index.
[[nodiscard]] double model_scale(const ModelIndex& index);
[[nodiscard]] std::vector<ModelUnitMode> resolve_model_modes(const std::vector<MergedModel>& models, double base_scale,
                                                             std::uint8_t unit_reconciliation);
[[nodiscard]] std::vector<ModelUnitMode> resolve_model_modes(const std::vector<double>& scales,
                                                             std::uint8_t unit_reconciliation);
}  // namespace units

// ---- merge plan

struct ModelIndex {
  std::vector<std::uint32_t> order;        // every id once, at its last occurrence
  std::vector<step_index::Span> order_spans;  // the span of each entry of `order`
  std::vector<std::uint32_t> project_ids;  // IFCPROJECT records, file order
  std::vector<std::uint32_t> duplicate_ids;
  std::string_view bytes;
  std::map<std::string, std::uint32_t, std::less<>> first_of_type;  // unit assignment and contexts
  std::size_t site_count = 0;
  std::size_t building_count = 0;

  [[nodiscard]] static ModelIndex build(std::string_view bytes);
  [[nodiscard]] std::optional<std::string_view> line_bytes(std::uint32_t id) const noexcept;
  // The span of the id's record (its last occurrence); none when the id has no record.
  [[nodiscard]] const step_index::Span* span_of(std::uint32_t id) const noexcept {
    const std::uint32_t at = position_of(id);
    return at == kNone ? nullptr : &order_spans[at];
  }
  [[nodiscard]] bool has(std::uint32_t id) const noexcept { return position_of(id) != kNone; }
  // The record's keyword upper-cased; empty when the id has no record.
  [[nodiscard]] std::string_view type_of(std::uint32_t id) const noexcept {
    const std::uint32_t at = position_of(id);
    return at == kNone ? std::string_view() : std::string_view(type_names_[types_[at]]);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  [[nodiscard]] std::uint32_t position_of(std::uint32_t id) const noexcept {
    if (dense_) return id < by_id_.size() ? by_id_[id] : kNone;
    const std::uint32_t* p = sparse_.find(id);
    return p == nullptr ? kNone : *p;
  }
  // Where each id sits in `order`: a table by id while the ids leave few gaps (as files number their
  // records), else a hash map of positions. Looked up for every record a merge writes.
  bool dense_ = true;
  std::vector<std::uint32_t> by_id_;
  core::IdMap<std::uint32_t> sparse_;
  std::vector<std::uint32_t> types_;  // the keyword number of each entry of `order`
  std::vector<std::string> type_names_;
};

// The ids of a model that take part.
class IncludedSet {
 public:
  [[nodiscard]] bool contains(std::uint32_t id) const noexcept;
  [[nodiscard]] bool empty() const noexcept { return !max_; }
  [[nodiscard]] std::optional<std::uint32_t> max() const noexcept { return max_; }

 private:
  friend IncludedSet resolve_included_impl(const ModelIndex&, const std::optional<std::vector<std::uint32_t>>&,
                                           std::uint64_t*);
  bool whole_ = false;
  const ModelIndex* index_ = nullptr;
  std::optional<std::uint32_t> extra_;  // whole model: the largest referenced id
  core::IdHashSet ids_;
  std::optional<std::uint32_t> max_;
};

IncludedSet resolve_included_impl(const ModelIndex& index, const std::optional<std::vector<std::uint32_t>>& included,
                                  std::uint64_t* refused);

namespace plan {
// The reference closure of the included ids (none: every record, plus the largest referenced id).
[[nodiscard]] inline IncludedSet resolve_included(const ModelIndex& index,
                                                  const std::optional<std::vector<std::uint32_t>>& included,
                                                  std::uint64_t* refused = nullptr) {
  return resolve_included_impl(index, included, refused);
}
}  // namespace plan

namespace spatial {
// Top-level argument `index` of a record (trimmed), when valid UTF-8.
[[nodiscard]] std::optional<std::string_view> nth_attr(std::string_view record, std::size_t index);
// The decoded Name (argument 2), lower-cased.
[[nodiscard]] std::optional<std::string> entity_name(std::string_view record);
// The Elevation (argument 9) when the whole trimmed text is a number.
[[nodiscard]] std::optional<double> storey_elevation(std::string_view record);

struct SpatialLookup {
  std::vector<std::uint32_t> sites;
  std::vector<std::uint32_t> buildings;
  std::vector<std::pair<std::uint32_t, double>> storeys;
  std::map<std::string, std::uint32_t, std::less<>> site_names;
  std::map<std::string, std::uint32_t, std::less<>> building_names;
  std::map<std::string, std::uint32_t, std::less<>> storey_names;

  [[nodiscard]] static SpatialLookup build(const std::vector<std::uint32_t>& ids,
                                           const std::function<std::string_view(std::uint32_t)>& type_of,
                                           const std::function<std::optional<std::string_view>(std::uint32_t)>& text_of);
  [[nodiscard]] std::optional<std::uint32_t> match_site(std::string_view record, std::size_t model_sites,
                                                        const core::IdHashSet& claimed, std::uint8_t mode) const;
  [[nodiscard]] std::optional<std::uint32_t> match_building(std::string_view record, std::size_t model_buildings,
                                                            const core::IdHashSet& claimed, std::uint8_t mode) const;
  [[nodiscard]] std::optional<std::uint32_t> match_storey(std::string_view record, const core::IdHashSet& claimed,
                                                          std::uint8_t mode, double scale) const;
};
}  // namespace spatial

namespace guid {
class GuidMinter {
 public:
  // A GlobalId derived from `clashing` and `label` that `taken` refuses and this minter has not
  // issued before.
  [[nodiscard]] std::string mint(std::string_view clashing, std::string_view label,
                                 const std::function<bool(std::string_view)>& taken);
  [[nodiscard]] std::string mint(std::string_view clashing, std::string_view label,
                                 const core::TextViewFlatSet& taken_a, const core::TextViewFlatSet& taken_b);

 private:
  core::TextHashSet issued_;
};
}  // namespace guid

struct ModelPlan {
  core::IdHashMap<std::uint32_t> remap;         // own id -> merged id of the record standing for it
  core::IdHashSet drop;                         // not written (every remapped id too)
  core::IdHashMap<std::string> reminted;        // own id -> replacement GlobalId
  core::IdMap<std::string_view> guid_of;        // own id -> GlobalId as read (a view into the model's bytes)
};

struct MergeContext {
  std::string label;
  bool first_has_project = false;
  std::uint32_t first_project_id = 0;
  std::map<std::string, std::uint32_t, std::less<>> first_of_type;
  spatial::SpatialLookup lookup;
  // GlobalIds are views into the models' bytes (borrowed for the whole export) or into `minted`.
  // One table serves both questions the merge asks of a GlobalId: which merged record it stands
  // for, and whether a written record carries it.
  struct GlobalIdEntry {
    double scale = 0;
    std::uint32_t merged_id = 0;
    bool written = false;
  };
  core::TextViewFlatMap<GlobalIdEntry> registry;
  std::deque<std::string> minted;  // GlobalIds made in this run, where the views above point
  guid::GuidMinter minter;
  double base_scale = 1.0;
  std::uint8_t site_mode = 2;
  std::uint8_t building_mode = 2;
  std::uint8_t storey_mode = 2;
};

namespace plan {
void unify_spatial(const spatial::SpatialLookup& lookup, const ModelIndex& index, core::IdHashMap<std::uint32_t>& remap,
                   core::IdHashSet& drop, std::uint8_t site_mode, std::uint8_t building_mode, double scale,
                   std::uint8_t storey_mode);
[[nodiscard]] ModelPlan build_plan(const ModelIndex& index, bool is_first, bool shares_project, MergeContext& ctx);
}  // namespace plan

// ---- record edits

namespace line_edit {
enum class RefSlot { Attribute, ListItem, Nested };

struct Decision {
  enum class Kind { Keep, Drop, Edit } kind = Kind::Keep;
  std::string text;  // for Edit
};

[[nodiscard]] Decision decide_line(std::string_view record, const core::IdHashSet& remove);
[[nodiscard]] std::optional<std::vector<std::pair<std::uint32_t, RefSlot>>> classify_refs(std::string_view record);
void push_nested(std::string_view text, std::vector<std::pair<std::uint32_t, RefSlot>>& out);
[[nodiscard]] std::vector<std::uint32_t> arg_refs(std::string_view record);
// Every valid reference renumbered: by the lookup when it has the id, else id + offset (saturating).
[[nodiscard]] std::string rewrite_refs(std::string_view record, std::uint32_t offset,
                                       const core::IdHashMap<std::uint32_t>& lookup);
// The same, appended to `out`.
void rewrite_refs_into(std::string& out, std::string_view record, std::uint32_t offset,
                       const core::IdHashMap<std::uint32_t>& lookup);
[[nodiscard]] std::optional<std::string> append_to_list_attr(std::string_view record, std::size_t index,
                                                             const std::vector<std::uint32_t>& ids);
}  // namespace line_edit

// ---- single parents

namespace single_parents {

struct Rule {
  std::string_view inverse;
  std::size_t one_side = 0;    // the argument on the at-most-one side
  std::size_t other_side = 0;
  bool folds = true;
};
[[nodiscard]] std::vector<Rule> rules_of(std::string_view type_name, std::string_view family_label);

// One id, a list of ids, or nothing.
using Side = std::variant<std::monostate, std::uint32_t, std::vector<std::uint32_t>>;
[[nodiscard]] Side read_side(std::string_view record, std::size_t index);

struct Owner {
  std::string type;
  std::set<std::uint32_t> other;
  std::size_t other_index = 0;
  std::uint32_t relationship = 0;
};

class ParentClaims {
 public:
  [[nodiscard]] static ParentClaims for_schema(std::string_view schema_label);
  // Whether records of the type can claim anything (the others pass unchanged).
  [[nodiscard]] bool has_rules(std::string_view type_name) const { return !rules_of(type_name, family_).empty(); }
  // The text to write, or none when the record is not written.
  [[nodiscard]] std::optional<std::string> claim(std::string_view type_name, std::string text, bool merged);
  // The same as an outcome: the record as given, not written, or `text` in its place.
  struct Claimed {
    enum class Kind { Keep, Drop, Edit } kind = Kind::Keep;
    std::string text;  // for Edit
  };
  [[nodiscard]] Claimed claim_record(std::string_view type_name, std::string_view text, bool merged);
  // Appends the folded objects to their relationships in the output; the warnings.
  [[nodiscard]] std::vector<std::string> apply_folds(std::string& output);
  // Whether apply_folds rewrites the output.
  [[nodiscard]] bool has_folds() const { return !folds_.empty(); }
  [[nodiscard]] std::string_view family() const noexcept { return family_; }

 private:
  // The rules of a type, read once per type (most records a merge claims share a few types).
  const std::vector<Rule>& rules_for(std::string_view type_name);

  std::vector<std::pair<std::uint32_t, std::uint64_t>> unplaced_;
  std::string family_ = "IFC4";
  std::map<std::string, std::vector<Rule>, std::less<>> rules_;
  std::map<std::string, core::IdHashMap<Owner>, std::less<>> owners_;
  std::map<std::string, core::IdMap<bool>, std::less<>> claimed_;  // a set: objects placed per inverse
  std::map<std::uint32_t, std::pair<std::size_t, std::vector<std::uint32_t>>> folds_;
};

}  // namespace single_parents

// ---- empty containers

namespace empty {
[[nodiscard]] bool is_container_type(std::string_view type_name);
struct DropPlan {
  std::vector<core::IdHashSet> per_model;
  std::uint64_t dropped = 0;
};
// `base_scale` is the first model's length-unit scale (units::model_scale). `indexes`: the models'
// indexes where the caller holds them already (by model; a missing one is built here).
[[nodiscard]] std::optional<DropPlan> plan_drops(const std::vector<MergedModel>& models, const MergedOptions& options,
                                                 const spatial::SpatialLookup& lookup,
                                                 const std::vector<units::ModelUnitMode>& modes, double base_scale,
                                                 const std::vector<const ModelIndex*>& indexes = {});
}  // namespace empty

}  // namespace korvo::exports::merged
