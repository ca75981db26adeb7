#pragma once
// Decoding records of command arguments whose every field is required: a JSON object (each field
// at most once, unknown members ignored) or a JSON array of exactly the fields in declared order.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"

namespace ostrel::detail {

// `field(out, i, value)` decodes field i into `out`. `name` is the record as the texts call it
// ("struct Anchor").
template <class T, std::size_t N, class Field>
std::expected<T, std::string> decode_record(const ArgValue& v, std::string_view name,
                                            const std::array<std::string_view, N>& keys, Field&& field) {
  const json& value = v.json_value();
  T out{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto member = record_field(v, keys[i]);
      if (!member) return std::unexpected(member.error());
      if (auto r = field(out, i, *member); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < N) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(name) +
                             " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (auto r = field(out, i, v.element(i)); !r) return std::unexpected(r.error());
    }
    if (value.size() > N) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return out;
  }
  return std::unexpected("invalid type: " + json_kind(value) + ", expected " + std::string(name));
}

// Decodes one field value into `slot`.
template <class S>
std::expected<void, std::string> decode_into(const ArgValue& v, S& slot) {
  auto decoded = decode<S>(v);
  if (!decoded) return std::unexpected(decoded.error());
  slot = std::move(*decoded);
  return {};
}

}  // namespace ostrel::detail
