#pragma once
// The property query index of one open model: every property and quantity of its property sets
// and element quantities, which elements carry each set, and which sets a type object lists in its
// HasPropertySets. Built once per open model on the first property rows query (the candidate sets
// are decoded in parallel), immutable afterwards, and dropped with the model.
//
// Property rows answer from the index; the catalogue of property names and the attribute strings
// scan the open model afresh on every call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native_model/native_model.hpp"
#include "native_model/seeded_hash.hpp"
#include "native_query/js_value.hpp"

namespace ostrel::native_query {

struct SetInfo {
  std::string name;                    // Name when it is a string, else empty
  std::vector<std::uint32_t> elements;  // related objects, then attached type objects
  std::uint32_t id = 0;
  bool is_quantity = false;
};

// The decoded form of one property or quantity record, shared by every set that lists it.
struct DecodedMember {
  std::string name;        // as written
  std::string lower_name;  // lower-cased by Unicode rules, for the name lookup
  std::string text;        // the value as the web application shows it
  JsVal value;
  std::optional<double> number;  // every quantity's value; never for a property
};

// One property or quantity of one set.
struct Member {
  std::shared_ptr<const DecodedMember> data;
  std::size_t set = 0;  // position in QueryIndex::sets

  [[nodiscard]] const std::string& name() const noexcept { return data->name; }
  [[nodiscard]] const std::string& text() const noexcept { return data->text; }
  [[nodiscard]] const JsVal& value() const noexcept { return data->value; }
  [[nodiscard]] const std::optional<double>& number() const noexcept { return data->number; }
};

struct QueryIndex {
  std::vector<SetInfo> sets;
  std::vector<Member> members;
  // Lower-cased name -> ascending member positions.
  model_data::OwnedTextHashMap<std::vector<std::size_t>> by_name;
  // (set id, type object id) -> the set's position among the type's HasPropertySets.
  std::unordered_map<std::uint64_t, std::uint32_t, model_data::IntHash> type_set_order;

  [[nodiscard]] std::optional<std::uint32_t> type_order(std::uint32_t set_id, std::uint32_t type_id) const {
    auto it = type_set_order.find(model_data::pair_key(set_id, type_id));
    if (it == type_set_order.end()) return std::nullopt;
    return it->second;
  }
};

struct DecodedSet {
  std::string name;
  std::string global_id;
  std::vector<std::shared_ptr<const DecodedMember>> members;
};

// Builds the index of an open model; records that do not decode are left out.
[[nodiscard]] QueryIndex build_index(const native_model::NativeModel& model);
// The model's index, built by the first caller (concurrent callers wait for it and share it).
[[nodiscard]] std::shared_ptr<const QueryIndex> index_for(const native_model::NativeModel& model);

// The member positions a rows query looks at: those named `name` (lower-cased), or all for "".
[[nodiscard]] std::vector<std::size_t> matching_members(const QueryIndex& index, std::string_view name);

// No rows or catalogue reply grows beyond this for a file of `file_bytes` bytes: rows are members
// times elements, and every row and entry repeats its set's name, which a crafted file can make
// grow with the square of its size. Real files stay far below it.
[[nodiscard]] constexpr std::uint64_t max_reply_bytes(std::uint64_t file_bytes) noexcept {
  return 8 * file_bytes + (std::uint64_t{64} << 20);
}

// The rows reply of an index for a property name and an optional set name filter.
// Rows that would take the reply past `byte_cap` are left out (the first ones are kept).
[[nodiscard]] std::vector<std::uint8_t> property_rows(const QueryIndex& index, std::string_view name,
                                                      const std::optional<std::string>& set,
                                                      std::uint64_t byte_cap = UINT64_MAX);
// The catalogue reply: each distinct (kind, set name, property name), in first-seen order; entries
// that would take it past `byte_cap` are left out.
[[nodiscard]] std::vector<std::uint8_t> property_catalog(const native_model::NativeModel& model,
                                                         std::uint64_t byte_cap = UINT64_MAX);

// One request item of the attribute string query.
struct AttributeSlot {
  std::string keyword;
  std::size_t index = 0;
  bool reject_enum = false;
  friend bool operator==(const AttributeSlot&, const AttributeSlot&) = default;
};
// The (id, text) rows of the records whose keyword a slot names.
[[nodiscard]] std::vector<std::uint8_t> attribute_strings(const native_model::NativeModel& model,
                                                          const std::vector<AttributeSlot>& slots);

// ---- the commands (application library): the reply, or the error text of native_model::get

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_property_rows(
    const std::string& path, const std::string& name, const std::optional<std::string>& set);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_property_catalog(const std::string& path);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_attribute_strings(
    const std::string& path, const std::vector<AttributeSlot>& slots);

}  // namespace ostrel::native_query
