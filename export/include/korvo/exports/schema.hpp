// Schema conversion of STEP record text between IFC4X3, IFC4 and IFC2X3.
//
// Every STEP writer (the plain export, the merged export, the edit-log replay) converts its output
// record by record when the canonical labels of source and target differ: before the DATA section
// it sets up the style flattening, the IFC2X3 slot fill and the conversion checks (which run the
// structural scans); per kept record it asks the flattening and the checks whether the record is
// dropped, lets the flattening rewrite it and converts it with `convert_step_line`; at the end
// `ConversionChecks::finish` appends the records the conversion created and finishes the body,
// which for IFC2X3 targets rewrites the object placements of the whole DATA section.
//
// Losses are never errors: they are counted and named in warnings. The only error is an entity
// the target cannot represent that is no IfcRoot subtype (it can neither be dropped nor proxied).
// Everything works on bytes; bytes outside ASCII pass through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/exports/error.hpp"

namespace korvo::exports::schema {

// ---- labels, renames and plans

// "IFC2X3", "IFC4", "IFC4X3" or "IFC5" by the label's schema family; "IFC4" for a label of none.
[[nodiscard]] std::string_view canonical_label(std::string_view label) noexcept;
// The file's first declared FILE_SCHEMA name, or "IFC4" when it declares none (or an empty one).
[[nodiscard]] std::string detect_schema(std::string_view bytes);
// Whether the canonical labels differ.
[[nodiscard]] bool needs_conversion(std::string_view from, std::string_view to) noexcept;

// The target keyword of an upper-case source keyword between two canonical labels; none when it stays.
[[nodiscard]] std::optional<std::string_view> rename_type(std::string_view keyword, std::string_view source,
                                                          std::string_view target) noexcept;
[[nodiscard]] std::optional<std::string_view> map_4x3_to_4(std::string_view keyword) noexcept;
[[nodiscard]] std::optional<std::string_view> map_4_to_2x3(std::string_view keyword) noexcept;
[[nodiscard]] std::optional<std::string_view> ifc2x3_type(std::string_view keyword) noexcept;
// The newer name of an attribute that a few entities renamed between IFC2X3 and IFC4.
[[nodiscard]] std::string_view newer_name(std::string_view entity, std::string_view attribute) noexcept;
// Whether the (renamed) type is an alignment or positioning product the target writes as a proxy.
[[nodiscard]] bool should_skip_entity(std::string_view keyword, std::string_view target) noexcept;
[[nodiscard]] bool has_representation(bool source_4x3_knows, std::string_view target_keyword,
                                      std::string_view target) noexcept;
// The attribute names of an entity for "IFC2X3", "IFC4" and "IFC4X3" only.
[[nodiscard]] std::optional<std::span<const std::string_view>> schema_attribute_names(std::string_view label,
                                                                                     std::string_view keyword);

enum class PlanKind : std::uint8_t { Copy, Truncate, Pad, ByName, Proxy, Unrepresented };

struct Plan {
  PlanKind kind = PlanKind::Copy;
  std::optional<std::string_view> target;  // the renamed keyword (Copy to ByName)
  std::optional<std::span<const std::string_view>> source_names;
  std::optional<std::span<const std::string_view>> target_names;
  std::size_t count = 0;  // Truncate: values kept; Pad: values wanted
};

// The plan of a type. `source_label` may be any FILE_SCHEMA label: a source of IFC4X1 or IFC4X2
// takes its attribute names from its own version; `target_label` is canonical.
[[nodiscard]] Plan plan_for(std::string_view keyword, std::string_view source_label, std::string_view target_label);

// A type's plan with what the line conversion learns about the type once per run.
struct PlanEntry {
  Plan plan;
  // Whether the type's records only need their plan: no structural step, enumeration slot,
  // required slot or owner history concerns them (1); whether the plan gives them their shape, the
  // enumerations and required slots then checked on the reshaped line (2); neither (0); -1 until
  // the line conversion has asked.
  std::int8_t plain = -1;
  bool unknown = false;  // the target does not define the (renamed) keyword
  // For records the plan shapes (plain 2), which final steps may change them: the target lists
  // enumeration slots of the (renamed) type, IFC4 required slots, or IFC2X3 slots to fill (its
  // required slots, or the owner history of a rooted type). The others leave such records as they are.
  bool enum_slots = true;
  bool ifc4_required = true;
  bool ifc2x3_fill = true;
  // For IFC2X3 targets: whether the (renamed) type is rooted, and its row of the IFC2X3 required
  // slots (-1 when it has none), so that a shaped record the fill leaves as it stands is told so
  // from the values it was written with.
  bool rooted = false;
  std::int32_t ifc2x3_required_row = -1;
};

// Plans of one run, computed once per (source version, target, keyword).
class PlanCache {
 public:
  [[nodiscard]] Plan get(std::string_view keyword, std::string_view source_label, std::string_view target_label);
  [[nodiscard]] PlanEntry& entry(std::string_view keyword, std::string_view source_label,
                                 std::string_view target_label);

 private:
  std::vector<core::TextHashMap<PlanEntry>> maps_ = std::vector<core::TextHashMap<PlanEntry>>(7 * 4);
  // The map index of the last source label asked about: a run asks with one or two labels.
  std::string last_source_;
  std::size_t last_source_index_ = 0;
  // The entries asked for lately, by a cheap hash of the keyword: every record asks, and a run
  // names a few dozen types. A slot names its map; the map's entries stay where they are.
  struct Recent {
    std::string keyword;
    std::size_t map = static_cast<std::size_t>(-1);
    PlanEntry* entry = nullptr;
  };
  std::array<Recent, 64> recent_;
};

// ---- errors

// A record whose entity the target can neither represent nor replace with a proxy.
struct UnrepresentedEntityError {
  std::string type_name;
  std::string target;
  std::uint32_t id = 0;
  std::string text;  // display text
};
[[nodiscard]] UnrepresentedEntityError unrepresented_entity_error(std::string_view type_name,
                                                                  std::string_view target, std::uint32_t id);

// ---- structural state

class StructuralAxes {
 public:
  // Is this occurrence (id, start) the record the writer's index holds for the id?
  using IndexTest = std::function<bool(std::uint32_t id, std::uint64_t start)>;
  [[nodiscard]] static StructuralAxes scan(std::string_view bytes, const IndexTest& indexed);
  // The axis reference a curve member gains from IFC2X3 to IFC4, or none.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view source, std::string_view target, std::uint32_t id,
                                                  std::string_view keyword,
                                                  const std::vector<std::string>& slots) const;

  core::IdHashMap<std::optional<std::uint32_t>> axes;
  core::IdHashSet directions;
};

class StructuralLinks {
 public:
  [[nodiscard]] static StructuralLinks scan(std::string_view bytes, const StructuralAxes::IndexTest& indexed);
  // The IFC2X3 IFCRELCONNECTSSTRUCTURALELEMENT attribute list replacing an assignment, or none.
  [[nodiscard]] std::optional<std::string> link(std::string_view keyword, const std::vector<std::string>& slots) const;

  core::IdHashSet elements;
  core::IdHashSet members;
};

class StructuralVarying {
 public:
  struct Kind {
    std::string_view ifc2x3;
    std::string_view ifc4;
    std::string_view load_a;
    std::string_view load_b;
    std::span<const std::string_view> predefined;
    std::size_t min_loads;
  };
  struct ToIfc4 {
    const Kind* kind;
    std::vector<std::uint32_t> loads;
    std::uint32_t configuration;
  };
  struct ToIfc2x3 {
    const Kind* kind;
    std::vector<std::uint32_t> loads;
    std::uint32_t aspect;
  };
  // Rewrite: the record body (keyword and attribute list) and its messages.
  struct Rewrite {
    std::string body;
    std::vector<std::string> messages;
  };

  [[nodiscard]] static StructuralVarying scan_ifc2x3(std::string_view bytes, const StructuralAxes::IndexTest& indexed,
                                                     std::optional<std::uint32_t>& next_free_id);
  [[nodiscard]] static StructuralVarying scan_ifc4(std::string_view bytes, const StructuralAxes::IndexTest& indexed);
  [[nodiscard]] std::optional<Rewrite> rewrite(std::uint32_t id, std::string_view keyword,
                                               const std::vector<std::string>& slots);

  core::IdHashMap<ToIfc4> to_ifc4;
  core::IdHashMap<ToIfc2x3> to_ifc2x3;
  core::IdHashSet drops;
  std::map<std::uint32_t, std::string> pending;
};

class StructuralDiagnostics {
 public:
  void record(std::string message) { ++counts[std::move(message)]; }
  [[nodiscard]] std::vector<std::string> warnings() const;
  // The link and varying-load steps: a record body, or none.
  [[nodiscard]] std::optional<std::string> rewrite(std::uint32_t id, std::string_view keyword,
                                                   const std::vector<std::string>& slots);

  StructuralAxes axes;
  StructuralLinks links;
  StructuralVarying varying;
  std::map<std::string, std::uint64_t> counts;
};

// ---- enumerations, slots, body, run state

enum class Loss : std::uint8_t { UserDefined = 0, NotDefined = 1, Unset = 2, Kept = 3 };

class EnumReconciliation {
 public:
  // The record with the enumeration values the target does not define replaced by its fallback.
  [[nodiscard]] std::string apply(std::string text, std::string_view target_label);
  void record(Loss kind, std::string text) { ++losses_[kind][std::move(text)]; }
  [[nodiscard]] std::uint64_t lost() const noexcept;
  [[nodiscard]] std::uint64_t refused() const noexcept;
  // Adds the losses another reconciliation of the same run counted.
  void absorb(const EnumReconciliation& other);
  [[nodiscard]] std::vector<std::string> warnings() const;

 private:
  std::map<Loss, std::map<std::string, std::uint64_t>> losses_;
};

// Fills the owner histories IFC2X3 requires.
class OwnerHistoryFill {
 public:
  explicit OwnerHistoryFill(std::optional<std::uint32_t> owner = std::nullopt) : owner_history(owner) {}
  [[nodiscard]] std::string apply(std::string text);

  std::optional<std::uint32_t> owner_history;
  std::uint64_t missing_owner_history = 0;
};

// Fills the slots IFC2X3 requires: owner histories, then required attributes with a value that
// claims nothing (.NOTDEFINED., .F.).
class Ifc2x3SlotFill : public OwnerHistoryFill {
 public:
  explicit Ifc2x3SlotFill(std::optional<std::uint32_t> owner = std::nullopt) : OwnerHistoryFill(owner) {}
  [[nodiscard]] std::string apply(std::string text);
  [[nodiscard]] std::vector<std::string> warnings() const;

  std::uint64_t unfilled_required_slots = 0;
};

// Writes the DATA section into the output: straight through, or (for IFC2X3 targets) held whole
// for the placement rewrite. The held body is the output's own tail, so that nothing is copied
// when the rewrite changes nothing; the writer appends nothing else to the output meanwhile.
class Body {
 public:
  Body(std::string& out, bool ifc2x3_target) : out_(&out), buffered_(ifc2x3_target), start_(out.size()) {}
  void write_all(std::string_view bytes) { out_->append(bytes); }
  // The pieces one after another. Large pieces are copied side by side on the pool, so that the
  // fresh pages of the output are faulted in by several threads rather than this one.
  void write_all(std::span<const std::string> pieces);
  // Ends the body: the records the placement rewrite appended minus those it dropped (0 when
  // writing straight through or when nothing changed).
  [[nodiscard]] std::expected<std::int64_t, Error> finish();
  [[nodiscard]] bool buffers() const noexcept { return buffered_; }

 private:
  std::string* out_;
  bool buffered_;
  std::size_t start_;  // where the body begins in the output
  bool finished_ = false;
};

// The state of one conversion run.
class ConversionChecks {
 public:
  ConversionChecks() = default;
  // Prepared for one source. With `allow_scans` (a whole-file write without mutations), an IFC2X3
  // source written as IFC4 and an IFC4 source written as IFC2X3 run the structural scans, which
  // may take ids from `next_free_id` for records they will append.
  [[nodiscard]] static ConversionChecks for_source(std::string_view bytes, std::string_view source_label,
                                                   std::string_view target_label, bool allow_scans,
                                                   const StructuralAxes::IndexTest& indexed,
                                                   std::optional<std::uint32_t>& next_free_id);

  [[nodiscard]] bool drops(std::uint32_t id) const noexcept { return structural.varying.drops.contains(id); }
  // Writes the records the checks held back, then finishes the body: records appended minus records
  // the IFC2X3 rewrite dropped.
  [[nodiscard]] std::expected<std::int64_t, Error> finish(Body& body);
  [[nodiscard]] std::vector<std::string> warnings() const;

  // A record written under a keyword the target does not define.
  void unknown_type(std::string_view keyword) { ++unknown_types_[std::string(keyword)]; }
  [[nodiscard]] std::uint64_t conversion_unknown_types() const noexcept;
  // Whether converting a line reads nothing the structural scans found, so that checks made with
  // `lane` (each counting on its own) may convert lines in its place; none changes a line then.
  [[nodiscard]] bool lines_need_scans() const noexcept;
  [[nodiscard]] static ConversionChecks lane(std::string_view target_label);
  // Adds what a lane counted: its losses, slots, unknown types and structural messages.
  void absorb(const ConversionChecks& lane);

  StructuralDiagnostics structural;
  PlanCache plans;
  std::uint64_t conversion_required_slots = 0;
  EnumReconciliation enums;
  std::uint64_t conversion_dropped_attributes = 0;
  std::string target_label;  // canonical, for the warnings

 private:
  std::map<std::string, std::uint64_t> unknown_types_;
};

// ---- grids and style flattening

// The grids and virtual grid intersections of a source, to lift grid placements to IFC4X3.
class GridFrames {
 public:
  struct Grid {
    std::vector<std::uint32_t> u_axes, v_axes, w_axes;
    std::optional<std::uint32_t> placement;
    std::uint32_t id = 0;
  };

  [[nodiscard]] static GridFrames scan(std::string_view bytes);
  void note(std::uint32_t id, std::string_view keyword, std::string_view text);
  void note_edits(std::uint32_t id, const std::map<std::size_t, std::string>& edits);
  void retain(const std::function<bool(std::uint32_t)>& keep);
  // The three attribute texts of a grid placement's IFC4X3 form, or none.
  [[nodiscard]] std::optional<std::vector<std::string>> lift(const std::vector<std::string>& attributes) const;
  // Indexes the axes now, so that `lift` then only reads (several threads may call it).
  void prepare() const;

  std::vector<Grid> grids;
  core::IdHashMap<std::uint32_t> intersections;  // intersection -> its first axis
  core::IdHashSet dropped;

 private:
  core::IdHashMap<std::size_t> position_;
  mutable std::optional<core::IdHashMap<std::size_t>> axis_grid_;  // axis -> first grid listing it
};

// Flattening of presentation styles (and lifting of grid placements) for IFC2X3 or IFC4 to IFC4X3.
class StyleFlatten {
 public:
  enum class Result : std::uint8_t { Unchanged, LeaveOut, Changed };

  [[nodiscard]] static StyleFlatten for_export(std::string_view bytes, std::string_view source_label,
                                               std::string_view target_label);
  // False when no record needs looking at: the writers then copy lines without calling `line`.
  [[nodiscard]] bool active() const noexcept { return !source_label_.empty(); }
  [[nodiscard]] bool drops(std::uint32_t id) const noexcept;
  // Rewrites the line in place; false when it is left out.
  [[nodiscard]] bool line(std::string_view source_label, std::string& line);
  [[nodiscard]] Result rewrite(std::string_view source_label, std::string_view text, std::string& out) const;
  // Which keywords are styled items, learnt as lines come: one per thread that rewrites lines.
  struct StyledTypes {
    core::TextHashMap<bool> types;
    std::string label;
  };
  // `line` with the caller's own styled types; reads nothing else it may change, so that threads
  // may call it together (after `grid_frames().prepare()`).
  [[nodiscard]] bool line(std::string_view source_label, std::string& line, StyledTypes& styled) const;
  [[nodiscard]] GridFrames& grid_frames() noexcept { return grids_; }

  // Records a writer creates or rewrites, as (id, text).
  void note_all(std::string_view bytes, const std::vector<std::pair<std::uint32_t, std::string>>& records);
  // Attribute edits by record id, and clones as (new id, shared id, the clone's own edits).
  struct CloneEdits {
    std::uint32_t id;
    std::uint32_t shared;
    const std::map<std::size_t, std::string>* edits;
  };
  void note_edits(std::string_view bytes, const std::vector<CloneEdits>& clones,
                  const std::function<const std::map<std::size_t, std::string>*(std::uint32_t)>& edits_of,
                  const std::vector<std::uint32_t>& edited_ids);
  void note(std::uint32_t id, std::string_view text);
  void note_styled(std::uint32_t id, std::string_view text);
  void set_styled(std::uint32_t id, std::string_view styles);
  void collect(std::string_view bytes);
  void settle(std::string_view bytes);
  // The text with references to dropped styled items removed (none: the text itself is one).
  [[nodiscard]] std::optional<std::string> strip(std::string_view text, int depth) const;

 private:
  // Whether records of the keyword (as written) are styled items of the source, asked once per keyword.
  [[nodiscard]] static bool styled_type(std::string_view source_label, std::string_view keyword, StyledTypes& styled);
  [[nodiscard]] Result rewrite(std::string_view source_label, std::string_view text, std::string& out,
                               StyledTypes& styled) const;
  // Whether the argument text may name a styled item left out.
  [[nodiscard]] bool names_dropped_styled(std::string_view args) const;

  mutable StyledTypes styled_types_;
  GridFrames grids_;
  core::IdHashMap<std::vector<std::string>> assignments_;
  core::IdHashMap<std::vector<std::uint32_t>> styled_;
  core::IdHashSet dropped_styled_;
  bool collected_ = false;
  std::string source_label_;
};

// ---- line conversion

// One record line converted from `source_label` to `target_label` (any FILE_SCHEMA labels). Without
// `checks` nothing is counted and no run state is consulted.
[[nodiscard]] std::expected<std::string, UnrepresentedEntityError> convert_step_line(
    std::string_view line, std::string_view source_label, std::string_view target_label, std::uint32_t id,
    Ifc2x3SlotFill& slot_fill, ConversionChecks* checks);
[[nodiscard]] inline std::expected<std::string, UnrepresentedEntityError> convert_step_line(
    std::string_view line, std::string_view source_label, std::string_view target_label, std::uint32_t id,
    Ifc2x3SlotFill& slot_fill, ConversionChecks& checks) {
  return convert_step_line(line, source_label, target_label, id, slot_fill, &checks);
}

// ---- IFC2X3 placements

// The IFC2X3 placement rewrite over a whole converted DATA section: the new text with the number of
// records appended and dropped, or none when nothing changes.
struct PlacementRewrite {
  std::string text;
  std::uint64_t appended = 0;
  std::uint64_t dropped = 0;
};
[[nodiscard]] std::optional<PlacementRewrite> place_each_object_once(std::string_view output);

}  // namespace korvo::exports::schema
