// Reference resolution on the entity decoder, as the representation code uses it.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"

namespace korvo::geometry::representation::refs {

// The referenced entity for an entity reference, none for any other value.
inline std::expected<std::optional<core::DecodedEntity>, core::Error> resolve_ref(core::EntityDecoder& decoder,
                                                                                const core::AttributeValue& value) {
  return decoder.resolve_ref(value);
}

// Every entity reference of a list, in order ("Expected list" for a value that is not a list).
inline std::expected<std::vector<core::DecodedEntity>, core::Error> resolve_ref_list(
    core::EntityDecoder& decoder, const core::AttributeValue& value) {
  return decoder.resolve_ref_list(value);
}

// Records the id as malformed geometry input and returns the refusal.
inline core::Error refuse_malformed(const core::EntityDecoder& decoder, std::uint32_t id) {
  return decoder.refuse_malformed(id);
}

}  // namespace korvo::geometry::representation::refs
