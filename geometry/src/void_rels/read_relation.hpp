// A relation record as the relationship indexes read it: from the decoder's cache when it holds
// the id, else decoded from its span. Undecodable records are skipped by the callers.
#pragma once

#include <optional>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/relationship_indexes.hpp"

namespace korvo::geometry::relations {

inline std::optional<core::DecodedEntity> read_relation(core::EntityDecoder& decoder, std::uint32_t id,
                                                        std::uint64_t start, std::uint64_t end) {
  auto entity = decoder.decode_at_with_id(id, start, end);
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

}  // namespace korvo::geometry::relations
