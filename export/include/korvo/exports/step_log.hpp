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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/id_hash.hpp"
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
// Unicode White_Space and U+FEFF removed from both ends, as the script language's trim does.
[[nodiscard]] std::string_view js_trim(std::string_view text) noexcept;

// The STEP REAL token of a finite x: its number text with a decimal point always present and the
// exponent written "E" ("1.E+21", "1.5E-7", "100.", "0."). Callers pass finite values only.
[[nodiscard]] std::string format_step_real(double x);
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
  [[nodiscard]] bool has(std::uint32_t id) const noexcept { return index_.spans.contains(id); }
  // The ids of a canonical keyword in file order (exact text); empty for any other text.
  [[nodiscard]] const std::vector<std::uint32_t>& by_type(std::string_view keyword) const noexcept;

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] const std::vector<std::uint32_t>& ids() const noexcept { return ids_; }
  [[nodiscard]] const std::vector<std::uint32_t>& duplicates() const noexcept { return index_.duplicates; }
  [[nodiscard]] std::uint32_t max_id() const noexcept { return index_.max_id; }
  [[nodiscard]] const step_index::RecordIndex& records() const noexcept { return index_; }

 private:
  std::string_view text_;
  step_index::RecordIndex index_;
  std::vector<std::uint32_t> ids_;  // ascending, each once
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
