// Reference resolution on the entity decoder, as the representation code uses it.
//
// These follow the decoder's own resolvers (resolve_ref, resolve_ref_list, refuse_malformed) and
// are meant to forward to them once the decoder offers them.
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
  const auto id = value.get_if<core::attr::EntityRef>();
  if (!id) return std::optional<core::DecodedEntity>{};
  auto entity = decoder.decode_by_id(id->id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  return std::optional<core::DecodedEntity>(std::move(*entity));
}

// Every entity reference of a list, in order; other elements are skipped. "Expected list" for a
// value that is not a list; the first failure discards what was gathered.
inline std::expected<std::vector<core::DecodedEntity>, core::Error> resolve_ref_list(
    core::EntityDecoder& decoder, const core::AttributeValue& value) {
  const auto* list = value.get_if<core::attr::List>();
  if (!list) return std::unexpected(core::Error::parse(0, "Expected list"));
  std::vector<core::DecodedEntity> out;
  out.reserve(value.as_list()->size());
  for (const auto& element : *value.as_list()) {
    const auto ref = element.get_if<core::attr::EntityRef>();
    if (!ref) continue;
    auto entity = decoder.decode_by_id(ref->id);
    if (!entity) return std::unexpected(std::move(entity.error()));
    out.push_back(std::move(*entity));
  }
  return out;
}

// Records the id as malformed geometry input and returns the refusal.
inline core::Error refuse_malformed(const core::EntityDecoder& decoder, std::uint32_t id) {
  (void)decoder.refuse_record(id);
  return core::Error(core::Error::MalformedRecord{id});
}

}  // namespace korvo::geometry::representation::refs
