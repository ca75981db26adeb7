// What an entity's record will say once the log's edits are applied, without writing anything: the
// slots of the record after its retype and its named and positional edits, with the attribute
// names of the written type, and the references a slot's value names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {

class Pass;

// One attribute value: read from the source record, or supplied by the log (JSON null for a
// position that nothing filled).
struct Slot {
  std::variant<JsVal, Json> value;

  [[nodiscard]] static Slot source(JsVal v) { return Slot{std::move(v)}; }
  [[nodiscard]] static Slot authored(Json v) { return Slot{std::move(v)}; }
  [[nodiscard]] bool is_authored() const noexcept { return std::holds_alternative<Json>(value); }
  [[nodiscard]] const JsVal* as_source() const noexcept { return std::get_if<JsVal>(&value); }
  [[nodiscard]] const Json* as_authored() const noexcept { return std::get_if<Json>(&value); }
};

// The slots in attribute order and the attribute names of the written type in the export's schema
// (possibly empty); the two lists need not be of the same length.
struct EffectiveRecord {
  std::vector<Slot> slots;
  std::vector<std::string> names;

  // The slot of the first attribute of that exact name; none when the name is unknown or lies
  // beyond the slots.
  [[nodiscard]] const Slot* named(std::string_view name) const;
};

namespace record {
// The effective record of a created entity or of a source record that reads as one; none for an id
// that has neither. Nothing in the pass changes.
[[nodiscard]] std::optional<EffectiveRecord> effective_record(const Pass& pass, std::uint32_t id);
// Stores a slot at a position below `name_count`, first extending the slots with JSON null up to
// it; a position at or beyond `name_count` changes nothing.
void put(std::vector<Slot>& slots, std::size_t name_count, std::size_t position, Slot slot);
}  // namespace record

namespace refs {
namespace record_refs {
// The ids a source value names: numbers (clamped to 32 bits, fraction dropped, NaN 0), reference
// texts, and the members of lists by the same rule.
[[nodiscard]] std::vector<std::uint32_t> source(const JsVal& value);
// The ids a log value names: numbers and reference texts, array elements by the same rule.
[[nodiscard]] std::vector<std::uint32_t> authored(const Json& value);
}  // namespace record_refs
// The ids a log value names as reference texts only ("#12"), array elements by the same rule.
[[nodiscard]] std::vector<std::uint32_t> authored_refs(const Json& value);
// The references of a slot of either origin (numbers count).
[[nodiscard]] std::vector<std::uint32_t> slot_refs(const Slot& slot);
}  // namespace refs

}  // namespace korvo::exports::step_log
