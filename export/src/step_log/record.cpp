// Effective records: an entity's record as the log's retype and attribute edits leave it, read
// slot by slot, and the references its values name.
#include "step_log/record.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/core/text_hash.hpp"
#include "korvo/core/unicode.hpp"
#include "step_log/pass.hpp"

namespace korvo::exports::step_log {
namespace {

// The order of the checks keeps the cast defined, because converting a NaN or an out-of-range
// double to an integer is undefined in C++. So -3 and 0.5 give 0, 12.9 gives 12 and 5e9 gives
// 0xFFFFFFFF.
std::uint32_t id_of_number(double x) noexcept {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

void append(std::vector<std::uint32_t>& out, const std::vector<std::uint32_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::vector<std::string> names_of(std::string_view upper, std::string_view label) {
  const auto names = attrs::schema_names(upper, label);
  return {names.begin(), names.end()};
}

}  // namespace

const Slot* EffectiveRecord::named(std::string_view name) const {
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return nullptr;
  const auto k = static_cast<std::size_t>(at - names.begin());
  // The result points into `slots`, so it is valid only until that vector changes.
  return k < slots.size() ? &slots[k] : nullptr;
}

namespace record {

void put(std::vector<Slot>& slots, std::size_t name_count, std::size_t position, Slot slot) {
  // With a `name_count` of 0 this refuses every position. Otherwise two slots, a count of 5 and
  // position 3 give a null slot 2 and the new slot 3.
  if (position >= name_count) return;
  while (slots.size() <= position) slots.push_back(Slot::authored(Json(nullptr)));
  slots[position] = std::move(slot);
}

std::optional<EffectiveRecord> effective_record(const Pass& pass, std::uint32_t id) {
  std::vector<Slot> slots;
  std::string base_type;  // ASCII upper case: keywords compare that way
  // A created entity takes precedence: the source line is read only when the log created nothing
  // under this id.
  if (const LogNewEntity* created = pass.overlay.created(id)) {
    base_type = core::unicode::to_ascii_upper(created->type);
    slots.reserve(created->attributes.size());
    for (const Json& v : created->attributes) slots.push_back(Slot::authored(v));
  } else {
    const auto line = pass.source().line(id);
    auto read = line ? extract_entity(*line) : std::nullopt;
    if (!read) return std::nullopt;
    base_type = core::unicode::to_ascii_upper(read->type_name);
    slots.reserve(read->args.size());
    for (JsVal& v : read->args) slots.push_back(Slot::source(std::move(v)));
  }
  std::string written = base_type;
  if (const auto it = pass.overlay.retypes.find(id); it != pass.overlay.retypes.end()) {
    written = core::unicode::to_ascii_upper(it->second.type_name);
  }
  EffectiveRecord out;
  out.names = names_of(written, pass.label());
  // The remap needs names for both types. If either list is empty, the slots keep their old
  // positions.
  if (!out.names.empty() && written != base_type) {
    // Attributes follow their names into the new type; those only the new type has are empty.
    const auto old = names_of(base_type, pass.label());
    if (!old.empty()) {
      std::vector<std::pair<std::string, Slot>> by_name;
      core::TextHashMap<std::size_t> at;
      for (std::size_t i = 0; i < old.size(); ++i) {
        Slot slot = i < slots.size() ? slots[i] : Slot::authored(Json(nullptr));
        // A name that occurs twice in the old type keeps one entry holding the later value; `at`
        // maps each name to its index in `by_name`.
        if (const auto found = at.find(old[i]); found != at.end()) {
          by_name[found->second].second = std::move(slot);
        } else {
          at.emplace(old[i], by_name.size());
          by_name.emplace_back(old[i], std::move(slot));
        }
      }
      std::vector<Slot> remapped;
      remapped.reserve(out.names.size());
      for (const std::string& name : out.names) {
        const auto found = at.find(name);
        // The slot is copied, not moved, so a name listed twice in the new type gets the value
        // both times.
        remapped.push_back(found != at.end() ? by_name[found->second].second : Slot::authored(Json(nullptr)));
      }
      slots = std::move(remapped);
    }
  }
  // `n` bounds both kinds of edit. When the schema gives no names it is 0, and `put` then drops
  // the positional edits too.
  const std::size_t n = out.names.size();
  if (const auto* named = pass.attribute_edits(id)) {
    for (const attrs::NamedEdit& edit : *named) {
      const auto at = std::find(out.names.begin(), out.names.end(), edit.name);
      // Names are looked up in the written type, so an edit naming an attribute that only the old
      // type had is skipped.
      if (at == out.names.end()) continue;
      put(slots, n, static_cast<std::size_t>(at - out.names.begin()), Slot::authored(Json(edit.value)));
    }
  }
  // Positional edits run after the named ones, so they win when both address the same slot.
  if (const auto it = pass.overlay.positional_edits.find(id); it != pass.overlay.positional_edits.end()) {
    for (const auto& [position, value] : it->second) put(slots, n, position, Slot::authored(value));
  }
  out.slots = std::move(slots);
  return out;
}

}  // namespace record

namespace refs {
namespace record_refs {

// Nested lists are flattened depth first, in order and with duplicates kept. A number always
// yields one entry, which may be id 0.
std::vector<std::uint32_t> source(const JsVal& value) {
  switch (value.kind) {
    case JsVal::Kind::Number:
      return {id_of_number(value.number)};
    case JsVal::Kind::String:
      return readers::authored_entity_refs(value.text);
    case JsVal::Kind::List: {
      std::vector<std::uint32_t> out;
      for (const JsVal& item : value.items) append(out, source(item));
      return out;
    }
    case JsVal::Kind::Null:
      break;
  }
  return {};
}

// Null, booleans and objects yield no ids.
std::vector<std::uint32_t> authored(const Json& value) {
  if (value.is_number()) return {id_of_number(value.get<double>())};
  if (value.is_string()) return readers::authored_entity_refs(value.get_ref<const std::string&>());
  std::vector<std::uint32_t> out;
  if (value.is_array()) {
    for (const Json& item : value) append(out, authored(item));
  }
  return out;
}

}  // namespace record_refs

// Unlike `record_refs::authored`, this ignores numbers at every depth: [5, "#12"] names only 12.
std::vector<std::uint32_t> authored_refs(const Json& value) {
  if (value.is_string()) return readers::authored_entity_refs(value.get_ref<const std::string&>());
  std::vector<std::uint32_t> out;
  if (value.is_array()) {
    for (const Json& item : value) append(out, authored_refs(item));
  }
  return out;
}

// A slot holds one of two alternatives, so when `as_source` gives null the authored pointer is
// set.
std::vector<std::uint32_t> slot_refs(const Slot& slot) {
  if (const JsVal* v = slot.as_source()) return record_refs::source(*v);
  return record_refs::authored(*slot.as_authored());
}

}  // namespace refs
}  // namespace korvo::exports::step_log
