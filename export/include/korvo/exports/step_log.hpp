// The edit-log replay: the JSON mutation log of one model, the script-like values inside it and the
// STEP text readers that compare source records with those values.
//
// The web application records every edit of a model as it holds it in its script language: numbers
// keep their script text, strings their characters. Everything here converts between those values
// and STEP tokens exactly as the script side would read them, so that an edited file says what the
// user saw.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/text_hash.hpp"
#include "korvo/exports/error.hpp"
#include "korvo/exports/step.hpp"

namespace korvo::exports::step_log {

using Json = nlohmann::json;

// ---- script-like values and STEP numbers

// The error of every conversion of an edited value into STEP text; the message is written for the
// user and becomes the reason an export fails.
struct Unwritable {
  std::string message;
  friend bool operator==(const Unwritable&, const Unwritable&) = default;
};

// An attribute value of source text as the property readers compare it with log values.
struct JsVal {
  enum class Kind : std::uint8_t { Null, Number, String, List };
  Kind kind = Kind::Null;
  double number = 0;
  std::string text;
  std::vector<JsVal> items;

  [[nodiscard]] static JsVal null() { return {}; }
  [[nodiscard]] static JsVal num(double x) {
    JsVal v;
    v.kind = Kind::Number;
    v.number = x;
    return v;
  }
  [[nodiscard]] static JsVal str(std::string s) {
    JsVal v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
  }
  [[nodiscard]] static JsVal list(std::vector<JsVal> members) {
    JsVal v;
    v.kind = Kind::List;
    v.items = std::move(members);
    return v;
  }
  [[nodiscard]] bool is_null() const noexcept { return kind == Kind::Null; }

  // The script language's conversion to string: "null", the number text, the text, or the members
  // joined with "," (a null member adding nothing).
  [[nodiscard]] std::string js_string() const;

  friend bool operator==(const JsVal&, const JsVal&) = default;
};

// The number a JSON value holds (integers converted to the nearest double; the wrapper object
// {"__nonFiniteNumber": "NaN" | "Infinity" | "-Infinity"} gives the non-finite value); none for
// anything else, strings included.
[[nodiscard]] std::optional<double> json_number(const Json& value);
// The script language's Number(value) of a JSON value; NaN for what does not read as a number.
[[nodiscard]] double js_to_number(const Json& value);
// The script language's String(value) of a JSON value.
[[nodiscard]] std::string json_to_js_string(const Json& value);
// The script language's number text of x (Number.prototype.toString, radix 10).
[[nodiscard]] std::string js_number_to_string(double x);
// js_number_to_string(x) appended to `out`.
void append_js_number(std::string& out, double x);
// Unicode White_Space and U+FEFF removed from both ends, as the script language's trim does.
[[nodiscard]] std::string_view js_trim(std::string_view text) noexcept;

// The STEP REAL token of a finite x: its number text with a decimal point always present and the
// exponent written "E" ("1.E+21", "1.5E-7", "100.", "0."). Callers pass finite values only.
[[nodiscard]] std::string format_step_real(double x);
// format_step_real(x) appended to `out`.
void append_step_real(std::string& out, double x);
// format_step_real for finite x; else "Cannot write {} as a STEP REAL: it has no finite value".
[[nodiscard]] std::expected<std::string, Unwritable> to_step_real(double x);
// The token of an integral, finite x in an INTEGER position: plain digits below 1e21 in magnitude,
// the REAL token above.
[[nodiscard]] std::string integral_token(double x);

// ---- mutation log wire format

enum class MutationKind : std::uint8_t {
  CreateProperty,
  UpdateProperty,
  DeleteProperty,
  CreatePropertySet,
  DeletePropertySet,
  CreateQuantity,
  UpdateQuantity,
  DeleteQuantity,
  DeleteQuantitySet,
  UpdateAttribute,
  UpdatePositionalAttribute,
  UpdateEntityType,
  CreateEntity,
  DeleteEntity,
  Unrecognised,
};

// The spelling of a kind ("UPDATE_PROPERTY"); the empty text for Unrecognised.
[[nodiscard]] std::string_view kind_name(MutationKind kind) noexcept;
// The kind of a spelling, matched exactly; Unrecognised for any other text.
[[nodiscard]] MutationKind kind_of(std::string_view spelling) noexcept;

// One recorded edit. Optional texts and numbers: absent and null are the same. oldValue/newValue:
// absent is none, a present null is a null value.
struct LogMutation {
  std::string id;
  MutationKind kind = MutationKind::Unrecognised;
  double timestamp = 0;
  std::string model_id;
  std::uint32_t entity_id = 0;
  std::optional<std::string> pset_name;
  std::optional<std::string> prop_name;
  std::optional<Json> old_value;
  std::optional<Json> new_value;
  std::optional<double> value_type;
  std::optional<double> quantity_type;
  std::optional<std::string> unit;
  std::optional<std::string> attribute_name;
  std::optional<std::string> entity_type;
  std::optional<std::string> predefined_type;

  friend bool operator==(const LogMutation&, const LogMutation&) = default;
};

// The payload of an entity the log creates (its CREATE_ENTITY mutation has the same id).
struct LogNewEntity {
  std::uint32_t express_id = 0;
  std::string type;
  std::vector<Json> attributes;

  friend bool operator==(const LogNewEntity&, const LogNewEntity&) = default;
};

struct GeorefMutations {
  std::optional<Json> projected_crs;   // an object
  std::optional<Json> map_conversion;  // an object
  std::vector<std::uint32_t> source_crs;

  friend bool operator==(const GeorefMutations&, const GeorefMutations&) = default;
};

// The mutation log of one model, read-only once parsed.
struct MutationLog {
  std::string model_id;
  std::vector<LogMutation> mutations;
  std::optional<double> exported_at;
  std::vector<LogNewEntity> new_entities;
  std::optional<GeorefMutations> georef;

  // The whole text as one JSON document; on failure the first problem followed by
  // " at line {} column {}".
  [[nodiscard]] static std::expected<MutationLog, std::string> from_json(std::string_view text);
  // A log of the given mutations and nothing else.
  [[nodiscard]] static MutationLog of(std::vector<LogMutation> mutations);

  friend bool operator==(const MutationLog&, const MutationLog&) = default;
};

// The created-entity payloads of an already parsed JSON array, by the rules of the log's own
// "newEntities" (errors without a position).
[[nodiscard]] std::expected<std::vector<LogNewEntity>, std::string> new_entities_from_json(const Json& value);

// The 8-bit code of a "valueType"/"quantityType" number: clamped to 0..255, fraction dropped.
[[nodiscard]] std::uint8_t type_code(double value) noexcept;

}  // namespace korvo::exports::step_log

namespace korvo::exports::step_log {

// ---- STEP text extraction: a forgiving reader of one record line into script-like values

struct ExtractedEntity {
  std::string type_name;  // the keyword as written
  std::uint32_t id = 0;
  std::vector<JsVal> args;

  friend bool operator==(const ExtractedEntity&, const ExtractedEntity&) = default;
};

// "#id = KEYWORD (args)" with whitespace around "=" and trivia before "("; text after the closing
// parenthesis is ignored. None for anything else.
[[nodiscard]] std::optional<ExtractedEntity> extract_entity(std::string_view line);
// One attribute text: "$"/empty Null, "#12" Number 12, 'text' String, (a,b) List, TYPE(x) a List of
// the keyword and the value, a number Number, anything else String of the trimmed text. Nesting
// deeper than 100 levels reads as Null.
[[nodiscard]] JsVal parse_value(std::string_view text, int depth);
// The comma-separated items of a list text without its parentheses.
[[nodiscard]] std::vector<JsVal> parse_list_items(std::string_view text, int depth);
// Leading white space and complete comments removed, repeatedly.
[[nodiscard]] std::string_view skip_trivia(std::string_view text) noexcept;
// The text up to the parenthesis that closes the one just before `text`; none when never closed.
[[nodiscard]] std::optional<std::string_view> balanced_params(std::string_view text) noexcept;
// Whether the value holds a number that cannot be written into a STEP file (NaN, an infinity, or
// a text that starts like a number but is not one).
[[nodiscard]] bool is_unrepresentable_numeric(const JsVal& value);

}  // namespace korvo::exports::step_log


namespace korvo::exports::step_log {

// ---- the indexed source text of an export

// The source file's bytes with an index built in one pass: record spans by id (the last record of
// a repeated id wins), the ids of nine keywords the rewrite looks for, repeated ids, the largest id.
class Source {
 public:
  // The canonical keywords of `by_type`.
  static constexpr std::string_view kKeywords[] = {
      "IFCRELDEFINESBYPROPERTIES", "IFCPROPERTYSET",  "IFCELEMENTQUANTITY", "IFCOWNERHISTORY", "IFCPROJECT",
      "IFCGEOMETRICREPRESENTATIONCONTEXT", "IFCPROJECTEDCRS", "IFCMAPCONVERSION", "IFCMAPCONVERSIONSCALED"};

  [[nodiscard]] static Source index(std::string_view text);

  // The record's bytes as they are in the file (never decoded: untouched records are copied byte
  // for byte).
  [[nodiscard]] std::optional<std::string_view> line(std::uint32_t id) const noexcept;
  // The record's keyword in ASCII upper case; none without a record or a record head.
  [[nodiscard]] std::optional<std::string> type_of(std::uint32_t id) const;
  // Whether type_of(id) is `upper` (an upper-case keyword), without making the keyword's copy.
  [[nodiscard]] bool has_type(std::uint32_t id, std::string_view upper) const noexcept;
  [[nodiscard]] bool has(std::uint32_t id) const noexcept { return index_.contains(id); }
  // The ids of a canonical keyword in file order (exact text); empty for any other text.
  [[nodiscard]] const std::vector<std::uint32_t>& by_type(std::string_view keyword) const noexcept;

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] std::span<const std::uint32_t> ids() const noexcept {
    return in_order_ ? std::span<const std::uint32_t>(index_.order) : std::span<const std::uint32_t>(ids_);
  }
  [[nodiscard]] const std::vector<std::uint32_t>& duplicates() const noexcept { return index_.duplicates; }
  [[nodiscard]] std::uint32_t max_id() const noexcept { return index_.max_id; }
  [[nodiscard]] const step_index::RecordIndex& records() const noexcept { return index_; }
  // The records' spans (entries of records().order_spans), handed to an output that refers to them;
  // nothing may be looked up in the source afterwards.
  [[nodiscard]] step_index::SpanColumn take_spans() noexcept { return std::move(index_.order_spans); }

 private:
  std::string_view text_;
  step_index::RecordIndex index_;
  // Ascending, each once; only when the file's order is not (else the index's order serves).
  std::vector<std::uint32_t> ids_;
  bool in_order_ = false;
  std::vector<std::uint32_t> by_type_[std::size(kKeywords)];
};

namespace readers {
// The raw text of the quoted third argument after the first "KEYWORD(" (keyword in upper case,
// case ignored in `text`) whose third argument begins with a quote; escapes left as written.
[[nodiscard]] std::optional<std::string_view> quoted_third(std::string_view text, std::string_view keyword);
// The ids of the last list argument of a record line (a set's HasProperties).
[[nodiscard]] std::vector<std::uint32_t> property_ids_in_set(std::string_view line);
// Every "#digits" of the text that fits 32 bits, in order, repeats kept.
[[nodiscard]] std::vector<std::uint32_t> hash_ids(std::string_view text);
// The id of a text that is exactly one reference ("#12", blanks around allowed, no leading zeros).
[[nodiscard]] std::vector<std::uint32_t> authored_entity_refs(std::string_view text);
}  // namespace readers

namespace lines {
struct Slots {
  std::string keyword;  // ASCII upper case
  std::vector<std::string> args;
};
// The keyword and the top-level argument texts as written; none unless framed and split.
[[nodiscard]] std::optional<Slots> read_slots(std::string_view line);
// The line with argument `index` replaced by `text`; none unless framed, split and in range.
[[nodiscard]] std::optional<std::string> replace_argument(std::string_view line, std::size_t index,
                                                          std::string_view text);
}  // namespace lines

}  // namespace korvo::exports::step_log


namespace korvo::exports::step_log {

// ---- export ledger: how many entities an export really modified

// The kind of an edit (the values are part of the ledger's contract; 1 is unused).
enum class Kind : std::uint8_t {
  NamedAttributes = 0,
  PropertySets = 2,
  QuantitySets = 3,
  Retype = 4,
  PositionalAttributes = 5,
};

// The outcome of one rewritten record line.
struct Delivery {
  bool attributes_changed = false;
  bool retyped = false;
  bool positions_changed = false;
};

// An edit counts when it was both due (nominated) and carried out (recorded); an entity counts once.
class Ledger {
 public:
  // Nominates the id under the kind; every kind but the set kinds is carried out by nomination.
  void nominate(std::uint32_t id, Kind kind);
  void record_withheld(std::uint32_t id, Kind kind) { recorded_[index(kind)].insert(id); }
  void record_emitted(std::uint32_t id, Kind kind) { recorded_[index(kind)].insert(id); }
  [[nodiscard]] std::size_t modified_count() const;

 private:
  static constexpr std::size_t index(Kind kind) noexcept { return static_cast<std::size_t>(kind); }
  core::IdHashSet nominated_[6];
  core::IdHashSet recorded_[6];
};

// The source entities whose named attribute edits count as modifications.
struct Nominees {
  core::IdHashSet first_nominees;
  void nominate_delivered(Ledger& ledger, std::uint32_t id, const Delivery& delivery) const;
};

// ---- length unit names

namespace units {
// A unit name in canonical upper case ("Millimeters" -> "MILLIMETRE", "US-ft" -> "US SURVEY FOOT");
// unknown names keep their normalised spelling (upper case, single blanks).
[[nodiscard]] std::string normalize_map_unit_name(std::string_view name);
// The canonical name of one upper-case word, or none.
[[nodiscard]] std::optional<std::string> canonical(std::string_view word);
// The runs of ASCII digits and capital letters of an upper-case name.
[[nodiscard]] std::vector<std::string> tokens(std::string_view upper);
// The id of the first project length unit (IFCSIUNIT or IFCCONVERSIONBASEDUNIT) whose name
// normalises to `canonical_name`; records for which `omitted` is true are never used.
[[nodiscard]] std::optional<std::uint32_t> find_length_unit_reference(std::string_view canonical_name,
                                                                      const Source& source,
                                                                      const std::function<bool(std::uint32_t)>& omitted);
}  // namespace units

}  // namespace korvo::exports::step_log


namespace korvo::exports::step_log {

// ---- attribute tables and attribute edits of one record line

namespace attrs {
// What the attribute table says about one entity type: its attribute names per schema family and
// which positions hold enumerations, strings and REAL numbers (positions 0 to 63).
struct Row {
  std::uint64_t enumeration_mask = 0;
  std::uint64_t string_mask = 0;
  std::uint64_t real_masks[3] = {0, 0, 0};  // IFC2X3, IFC4, IFC4X3
  std::span<const std::string_view> names[3];  // IFC2X3, IFC4, IFC4X3 (a missing list: the default)
  std::span<const std::string_view> default_names;
};
// The row of an upper-case keyword ("IFCWALL"); none for unknown names and types without attributes.
[[nodiscard]] std::optional<Row> row(std::string_view keyword);
// The attribute names of a type for a schema label: "IFC2X3", "IFC4" and "IFC4X3" their own lists,
// any other label the default list; empty when the type is unknown.
[[nodiscard]] std::span<const std::string_view> schema_names(std::string_view keyword, std::string_view label);
// "IFC2X3", "IFC4", "IFC4X3" or "IFC5" by the source's schema family; "IFC4" when none is found.
[[nodiscard]] std::string_view schema_family(std::string_view source);
// The REAL mask of the label's family ("IFC2X3", "IFC4X3", else IFC4).
[[nodiscard]] std::uint64_t real_mask(const Row& row, std::string_view label) noexcept;

struct NamedEdit {
  std::string name;
  std::string value;
};
struct Applied {
  std::string line;
  std::vector<NamedEdit> unwritten;  // REAL attributes given a value that is not a number
};
[[nodiscard]] Applied apply_named(std::string_view line, std::string_view keyword, const std::vector<NamedEdit>& edits,
                                  std::string_view label, const std::function<bool(std::string_view)>& is_string);
// The token of a named edit's value text; none for a REAL attribute with a value that is not a finite number.
[[nodiscard]] std::optional<std::string> named_attribute(std::string_view keyword, std::size_t position,
                                                         std::string_view value, std::string_view current,
                                                         std::string_view label);
[[nodiscard]] std::expected<std::string, Unwritable> apply_positional(
    std::string_view line, std::string_view keyword, const std::vector<std::pair<std::size_t, Json>>& edits,
    std::string_view label);
// Whether the line's argument list can be located and split (a line that opens no record counts as scanning).
[[nodiscard]] bool argument_list_scans(std::string_view line);
[[nodiscard]] bool is_enum_like(std::string_view text) noexcept;
[[nodiscard]] bool is_step_number(std::string_view text) noexcept;
}  // namespace attrs

// ---- JSON values as STEP attribute tokens

namespace values {
// "IFCTYPE(value)" with the value written as the type's base; unknown types by the value's kind.
[[nodiscard]] std::expected<std::string, Unwritable> typed_marker(std::string_view type_name, const Json& value);
// 0 false, 1 true, 2 unknown.
[[nodiscard]] int coerce_logical(const Json& value);
[[nodiscard]] std::expected<std::string, Unwritable> step_value_at(const Json& value, bool real, bool member,
                                                                   bool wrappers);
// The value typed with the one member of the attribute's SELECT it fits; none when the attribute is
// no such select or no single member fits.
[[nodiscard]] std::optional<std::expected<std::string, Unwritable>> qualified_select(std::string_view keyword,
                                                                                     std::size_t position,
                                                                                     const Json& value);
[[nodiscard]] std::expected<std::string, Unwritable> attribute_slot(std::string_view keyword, std::size_t position,
                                                                    const Json& value, std::string_view label);
// What attribute_slot asks of a keyword's schema rows, looked up once for a run of records of that
// keyword rather than once per value.
struct SlotFacts {
  std::uint64_t real_mask = 0;     // the label's REAL attributes, by position
  bool has_select_slots = false;  // some attribute is a SELECT that qualified_select types
};
[[nodiscard]] SlotFacts slot_facts(std::string_view keyword, std::string_view label);
// attribute_slot with the keyword's facts at hand.
[[nodiscard]] std::expected<std::string, Unwritable> attribute_slot(std::string_view keyword, const SlotFacts& facts,
                                                                    std::size_t position, const Json& value);
[[nodiscard]] std::expected<std::string, Unwritable> positional_override(std::string_view keyword,
                                                                         std::size_t position, const Json& value,
                                                                         std::string_view current,
                                                                         std::string_view label);
}  // namespace values

// ---- retyping a record line

namespace retype {
struct Tokens {
  std::vector<std::string> tokens;
  bool changed = false;
};
[[nodiscard]] Tokens retype_tokens(const std::vector<std::string>& tokens, std::string_view old_type,
                                   std::string_view new_type, const std::optional<std::string>& predefined,
                                   std::string_view label);
[[nodiscard]] std::string retype_line(std::string_view line, std::string_view old_type, std::string_view new_type,
                                      const std::optional<std::string>& predefined, std::string_view label);
// Whether the schema of the label (IFC5 read as IFC4X3) declares the type.
[[nodiscard]] bool known_type(std::string_view label, std::string_view type_name);
}  // namespace retype

// ---- relationship and aggregate filtering of written lines

namespace refilter {
struct Outcome {
  enum class Kind : std::uint8_t { Unchanged, Rewritten, Withheld };
  Kind kind = Kind::Unchanged;
  std::string text;  // Rewritten: the line; Withheld: the message (filter_source_line only)
};
using Removed = std::function<bool(std::uint32_t)>;
[[nodiscard]] Outcome relationship(std::string_view line, const Removed& removed,
                                   std::optional<std::string_view> label);
[[nodiscard]] Outcome filter_source_line(std::string_view line, std::uint32_t id, std::string_view type_name,
                                         std::string_view label, const Removed& removed, bool deletes_any);
// The line without the given related objects; none when the line is withheld.
[[nodiscard]] std::optional<std::string> detach_related_objects(std::string_view line, const core::IdHashSet& ids);
[[nodiscard]] bool has_aggregate_rows(std::string_view label, std::string_view keyword);
[[nodiscard]] std::vector<std::string_view> list_items(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> bare_ref(std::string_view text);
}  // namespace refilter

// ---- property values and property sets as plain records

// A property's value as the edit log holds it: its kind (0 other, 1 real, 2 integer, 3 boolean,
// 4 logical, 5 label, 6 identifier, 7 text, 10 list), the value and the IFC value type.
struct PropertyValue {
  std::uint8_t kind = 0;
  Json value;
  std::optional<std::string> value_type;  // upper case
};
[[nodiscard]] Json to_json(const JsVal& value);
[[nodiscard]] std::vector<std::string> member_strings(const std::vector<JsVal>& members);
// The value of a source property record (keyword as written, compared exactly).
[[nodiscard]] PropertyValue parse_property_value(std::string_view keyword, const std::vector<JsVal>& args);

namespace nominal {
// The value typed by its kind alone ("IFCREAL(2.5)", "IFCLABEL('x')", "$").
[[nodiscard]] std::string serialize_property_value(const Json& value, std::uint8_t kind);
// The value typed by its value type where the schema of `label` has it and the value fits, else by kind.
[[nodiscard]] std::string serialize_nominal_value(const Json& value, std::uint8_t kind,
                                                  const std::optional<std::string>& value_type,
                                                  std::string_view label = "IFC4");
[[nodiscard]] bool fits_base(const Json& value, std::uint8_t base);
[[nodiscard]] bool satisfies(std::string_view type_name, double x);
}  // namespace nominal

struct Prop {
  std::string name;
  std::optional<std::string> unit;
  std::optional<std::string> value_type;
  Json value;
  std::uint8_t kind = 0;
  friend bool operator==(const Prop&, const Prop&) = default;
};
struct PSet {
  std::string name;
  std::string global_id;
  std::vector<Prop> props;
  friend bool operator==(const PSet&, const PSet&) = default;
};
struct Quantity {
  std::string name;
  double value = 0;
  std::uint8_t kind = 3;  // 0 length, 1 area, 2 volume, 3 count, 4 weight, 5 time, 6 number
  friend bool operator==(const Quantity&, const Quantity&) = default;
};
struct QSet {
  std::string name;
  std::vector<Quantity> quantities;
  friend bool operator==(const QSet&, const QSet&) = default;
};

// The source's property and quantity sets of the entities an edit log touches, read on demand.
class BaseSets {
 public:
  BaseSets(const Source& source, const core::IdHashSet& touched);
  [[nodiscard]] std::vector<PSet> psets(std::uint32_t id);
  [[nodiscard]] std::vector<QSet> qsets(std::uint32_t id);
  [[nodiscard]] std::vector<PSet> psets_from_ids(const std::vector<std::uint32_t>& ids);
  [[nodiscard]] PropertyValue property_value(std::string_view type_name, const std::vector<JsVal>& args) const;
  // The value of the complex property at (set id, position in HasProperties): its members' names and
  // values as one text, rendered once per export within a budget proportional to the file.
  [[nodiscard]] Json complex_value_at(std::uint32_t set, std::size_t position);

 private:
  struct Complex;
  std::shared_ptr<Complex> complex_;
  const Source& source_;
  core::IdHashMap<std::vector<std::uint32_t>> pset_ids_;
  core::IdHashMap<std::vector<std::uint32_t>> qset_ids_;
  core::IdHashMap<std::vector<PSet>> pset_cache_;
  core::IdHashMap<std::vector<QSet>> qset_cache_;
};

// ---- the replayed log

// The current edit of one property: a new value, kind and unit, or a deletion mark.
struct PropMut {
  std::optional<std::string> unit;
  Json value;
  std::optional<std::uint8_t> kind;
  bool deleted = false;
};
struct QuantMut {
  std::optional<double> value;
  std::optional<std::uint8_t> kind;
  bool deleted = false;
};
// One set operation that reached a set (repeats kept).
struct Touched {
  std::string name;
  std::uint32_t entity = 0;
  std::uint8_t quantity = 0;  // 0 property set, 1 quantity set
};

// The key of (entity, set name, member name) in the edit maps.
[[nodiscard]] std::string member_key(std::uint32_t entity, std::string_view set, std::string_view member);
// The key of (entity, set name) in the deleted-set sets.
[[nodiscard]] std::string set_key(std::uint32_t entity, std::string_view set);

struct Overlay {
  // Property and quantity edits: per entity the (set, member) pairs in first-edit order, and the
  // current edit of each pair.
  core::IdHashMap<std::vector<std::pair<std::string, std::string>>> prop_order;
  core::TextHashMap<PropMut> prop_edits;
  core::IdHashMap<std::vector<PSet>> new_psets;
  core::TextHashSet deleted_psets;
  core::IdHashMap<std::vector<std::pair<std::string, std::string>>> quant_order;
  core::TextHashMap<QuantMut> quant_edits;
  core::IdHashMap<std::vector<QSet>> new_qsets;
  core::TextHashSet deleted_qsets;
  std::vector<Touched> touched_sets;
  // Named attribute edits: one pair per attribute name, in first-edit order, holding the last value.
  core::IdHashMap<std::vector<attrs::NamedEdit>> named_edits;
  std::vector<std::uint32_t> attribute_order;
  core::IdHashMap<std::vector<std::pair<std::size_t, Json>>> positional_edits;
  struct Retype {
    std::string type_name;
    std::optional<std::string> predefined;
  };
  core::IdHashMap<Retype> retypes;
  std::vector<std::uint32_t> retype_order;
  std::vector<LogNewEntity> new_entities;
  core::IdHashMap<std::size_t> new_entity_index;  // express id -> position in new_entities
  core::IdHashSet deleted_ids;
  std::uint32_t max_new_id = 0;

  [[nodiscard]] const LogNewEntity* created(std::uint32_t id) const;
  [[nodiscard]] const PropMut* prop_edit(std::uint32_t entity, std::string_view set, std::string_view prop) const;
  [[nodiscard]] const QuantMut* quant_edit(std::uint32_t entity, std::string_view set, std::string_view name) const;
  void restore(const LogNewEntity& entity);
  void delete_entity(std::uint32_t id);
  void set_attribute(std::uint32_t id, const std::string& name, std::string value);
  void set_positional(std::uint32_t id, std::size_t position, Json value);

  void set_property(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& prop, Json value,
                    std::uint8_t kind);
  void delete_property(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& prop);
  void create_property_set(std::uint32_t e, const std::string& set, const Json& list);
  void delete_property_set(BaseSets& base, std::uint32_t e, const std::string& set);
  void set_quantity(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& name, double value,
                    std::uint8_t kind);
  void delete_quantity(BaseSets& base, std::uint32_t e, const std::string& set, const std::string& name);
  void create_quantity_set(std::uint32_t e, const std::string& set, const Json& list);
  void delete_quantity_set(BaseSets& base, std::uint32_t e, const std::string& set);

  // Replay bookkeeping (hash indexes that keep long logs linear; settled when the replay ends).
  struct Books;
  std::shared_ptr<Books> books_;
  [[nodiscard]] Books& books();
  // Every set edit of a created entity that the log deletes; the indexes folded into the members.
  void forget_sets(std::uint32_t id);
  void settle_sets();
};

// Folds the log into an overlay; the error texts name the first mutation that cannot be applied.
[[nodiscard]] std::expected<Overlay, std::string> replay(const MutationLog& log, BaseSets& base);

namespace effective {
// The sets of an entity after the edits: surviving source sets in source order, then created sets.
[[nodiscard]] std::vector<PSet> psets_for(const Overlay& overlay, BaseSets& base, std::uint32_t id);
[[nodiscard]] std::vector<QSet> qsets_for(const Overlay& overlay, BaseSets& base, std::uint32_t id);
}  // namespace effective

// ---- the edit export

struct LogExportStats {
  std::vector<std::string> warnings;
  std::uint64_t lines_written = 0;
  std::uint64_t source_records = 0;
  std::uint64_t additions = 0;
  std::uint64_t modified = 0;
  std::uint64_t unwritten_reals = 0;
  std::uint64_t owner_history_unset = 0;
  std::uint64_t ifc2x3_required_unset = 0;
  std::uint64_t ifc4_required_unset = 0;
  std::uint64_t enum_lost = 0;
  std::uint64_t enum_refused = 0;
  std::uint64_t unnamed_values = 0;
  std::uint64_t duplicate_ids = 0;
  // Written references to records this export leaves out (an export with any is refused), and
  // references the source itself could not resolve (written as they were).
  std::uint64_t dangling_references = 0;
  std::uint64_t source_dangling_references = 0;
};

struct LogExport {
  std::string bytes;
  LogExportStats stats;
};

struct LogSplicedExport {
  SplicedText file;
  LogExportStats stats;
};

// The source rewritten with the log's edits. Untouched records are copied byte for byte, in
// ascending id order; deleted records are left out and references to them filtered.
[[nodiscard]] std::expected<LogExport, Error> export_step_with_log(std::string_view source,
                                                                  const step_api::StepOptions& options,
                                                                  const MutationLog& log);
// The same file as spliced text: records copied as they stand are runs of `source`, which must
// outlive it (written out piece by piece, the file is never held whole in memory).
[[nodiscard]] std::expected<LogSplicedExport, Error> export_step_with_log_spliced(std::string_view source,
                                                                                 const step_api::StepOptions& options,
                                                                                 const MutationLog& log);

}  // namespace korvo::exports::step_log
