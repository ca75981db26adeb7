// Record lookups of the router and the item processors that tell a missing record from one that
// cannot be read.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "korvo/core/decoder.hpp"

namespace korvo::geometry::decode_util {

// The byte span of the record with that id, when the file has one and the span lies inside it.
[[nodiscard]] inline std::optional<core::ByteSpan> record_span(core::EntityDecoder& decoder, std::uint32_t id) {
  if (!decoder.index()) decoder.build_index();
  const auto& index = decoder.index();
  if (!index) return std::nullopt;
  const auto span = index->lookup(id);
  if (!span || span->start > span->end || span->end > decoder.content().size()) return std::nullopt;
  return span;
}

// The record's text, when present.
[[nodiscard]] inline std::optional<std::string_view> record_text(core::EntityDecoder& decoder, std::uint32_t id) {
  const auto span = record_span(decoder, id);
  if (!span) return std::nullopt;
  return decoder.content().substr(span->start, span->end - span->start);
}

// The decoded entity; none when the file has no record with that id; the decoder's error otherwise.
[[nodiscard]] inline std::expected<std::optional<core::DecodedEntity>, core::Error> decode_if_present(
    core::EntityDecoder& decoder, std::uint32_t id) {
  decoder.build_index();
  const auto& index = decoder.index();
  if (index && !index->lookup(id)) return std::optional<core::DecodedEntity>{};
  auto entity = decoder.decode_by_id(id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  return std::optional<core::DecodedEntity>(std::move(*entity));
}

}  // namespace korvo::geometry::decode_util
