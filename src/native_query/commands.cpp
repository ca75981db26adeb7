/*
 * Answers three IPC queries about a model file: rows for one property name, a catalog of property
 * names, and strings from chosen attribute slots. Each command reads its arguments and calls the
 * matching native_ function, and reply_of turns the outcome into raw bytes or a failure. Those
 * functions go through with_model, which fetches the model for the path and checks it for damage
 * once the payload is built. The slot_ helpers and attribute_slot_from_json turn the caller's JSON
 * into typed slots, refusing a value of the wrong type or range with a message.
 */
#include "native_query/commands.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

namespace ostrel::native_query {

namespace {

using Payload = std::expected<std::vector<std::uint8_t>, std::string>;

// The damage check comes after build, so an error known by then, including one noted while build
// was reading, discards even a successful payload. If build failed too, the damage message is the
// one returned.
template <class Build>
Payload with_model(const std::string& path, Build&& build) {
  auto model = native_model::get(path);
  if (!model) return std::unexpected(model.error());
  auto payload = build(**model);
  if (auto damaged = native_model::damage_error(**model)) return std::unexpected(*damaged);
  return payload;
}

// Takes the payload by value so that the bytes or the message can be moved on without a copy here.
Reply reply_of(Payload payload) {
  if (!payload) return Reply::fail(std::move(payload.error()));
  return Reply::raw(std::move(*payload));
}

std::expected<std::string, std::string> slot_keyword(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + detail::json_kind(v) + ", expected a string");
}

// Unsigned is tested first because the JSON library counts unsigned numbers as integers too, and a
// value above the int64 range would turn negative if read as signed. So 7 is accepted in either
// storage, -1 is refused as an invalid value, and 2.0, a float, as an invalid type.
std::expected<std::size_t, std::string> slot_index(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Matters where size_t is narrower than 64 bits: there the cast would drop the high bits and
    // select another index.
    if (u <= SIZE_MAX) return static_cast<std::size_t>(u);
    return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected usize");
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::size_t>(s);
    return std::unexpected("invalid value: integer `" + std::to_string(s) + "`, expected usize");
  }
  return std::unexpected("invalid type: " + detail::json_kind(v) + ", expected usize");
}

std::expected<bool, std::string> slot_reject(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected("invalid type: " + detail::json_kind(v) + ", expected a boolean");
}

}  // namespace

std::expected<AttributeSlot, std::string> attribute_slot_from_json(const ArgValue& place) {
  const json& v = place.json_value();
  AttributeSlot slot;
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Elements are checked before the length, so the first bad one decides the message: [5]
    // reports a wrong keyword type, while ["A", 1] passes both checks and is then refused with
    // invalid length 2. With four elements, the first three must be valid before the surplus is
    // reported.
    if (n >= 1) {
      auto keyword = slot_keyword(v[0]);
      if (!keyword) return std::unexpected(keyword.error());
      slot.keyword = std::move(*keyword);
    }
    if (n >= 2) {
      auto index = slot_index(v[1]);
      if (!index) return std::unexpected(index.error());
      slot.index = *index;
    }
    if (n >= 3) {
      auto reject = slot_reject(v[2]);
      if (!reject) return std::unexpected(reject.error());
      slot.reject_enum = *reject;
    }
    if (n < 3) return std::unexpected("invalid length " + std::to_string(n) + ", expected struct AttributeSlot with 3 elements");
    if (n > 3) return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return slot;
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + detail::json_kind(v) + ", expected struct AttributeSlot");
  // The keys in the order keyword, index, rejectEnum: a repeated or missing one is refused.
  auto keyword = detail::record_field(place, "keyword");
  if (!keyword) return std::unexpected(keyword.error());
  auto keyword_value = slot_keyword(keyword->json_value());
  if (!keyword_value) return std::unexpected(keyword_value.error());
  auto index = detail::record_field(place, "index");
  if (!index) return std::unexpected(index.error());
  auto index_value = slot_index(index->json_value());
  if (!index_value) return std::unexpected(index_value.error());
  auto reject = detail::record_field(place, "rejectEnum");
  if (!reject) return std::unexpected(reject.error());
  auto reject_value = slot_reject(reject->json_value());
  if (!reject_value) return std::unexpected(reject_value.error());
  slot.keyword = std::move(*keyword_value);
  slot.index = *index_value;
  slot.reject_enum = *reject_value;
  return slot;
}

Payload native_property_rows(const std::string& path, const std::string& name, const std::optional<std::string>& set) {
  return with_model(path, [&](const native_model::NativeModel& model) {
    const auto index = index_for(model);
    return property_rows(*index, name, set, max_reply_bytes(model.bytes().size()));
  });
}

Payload native_property_catalog(const std::string& path) {
  // Started before the model is fetched, so the logged time covers both the fetch and the building
  // of the catalog.
  const auto started = std::chrono::steady_clock::now();
  spdlog::info("[catalog] property names requested");
  auto reply = with_model(path, [&](const native_model::NativeModel& model) {
    return property_catalog(model, max_reply_bytes(model.bytes().size()));
  });
  if (reply && spdlog::should_log(spdlog::level::info)) {
    std::uint32_t entries = 0;
    // Relies on a successful payload starting with a 32-bit entry count in the host's byte order;
    // a change to that layout must be carried over here. The copy avoids reading a uint32 through
    // a byte pointer.
    std::memcpy(&entries, reply->data(), sizeof entries);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    spdlog::info("[catalog] property names ready: {} entries, {} bytes, {} ms", entries, reply->size(), ms);
  }
  return reply;
}

Payload native_attribute_strings(const std::string& path, const std::vector<AttributeSlot>& slots) {
  return with_model(path, [&](const native_model::NativeModel& model) { return attribute_strings(model, slots); });
}

Reply cmd_native_property_rows(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(name, call.args.required<std::string>("name"));
  OSTREL_ARG(set, call.args.optional<std::string>("set"));
  return reply_of(native_property_rows(path, name, set));
}

Reply cmd_native_property_catalog(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  return reply_of(native_property_catalog(path));
}

Reply cmd_native_attribute_strings(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  // An item such as {"keyword": "A", "index": 2, "rejectEnum": false} or ["A", 2, false] reaches
  // attribute_slot_from_json through the ArgType specialisation in the header.
  OSTREL_ARG(slots, call.args.required<std::vector<AttributeSlot>>("slots"));
  return reply_of(native_attribute_strings(path, slots));
}

}  // namespace ostrel::native_query
