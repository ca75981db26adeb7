// Following references from decoded attributes, malformed-input refusals, and one text attribute
// read without admitting the record.
#include <fmt/format.h>

#include "korvo/core/decoder.hpp"

namespace korvo::core {

// A value that is no reference yields an empty success, not an error. Callers that must tell
// "absent" from "wrong kind" use resolve_optional.
std::expected<std::optional<DecodedEntity>, Error> EntityDecoder::resolve_ref(const AttributeValue& value) {
  const auto id = value.as_entity_ref();
  if (!id) return std::optional<DecodedEntity>{};
  auto entity = decode_by_id(*id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  return std::optional<DecodedEntity>{std::move(*entity)};
}

std::expected<std::optional<DecodedEntity>, Error> EntityDecoder::resolve_optional(const DecodedEntity& entity,
                                                                                   std::size_t index) {
  const AttributeValue* value = entity.get(index);
  if (value == nullptr || value->is_null() || value->is_derived()) return std::optional<DecodedEntity>{};
  // Here a present value of the wrong kind is refused under the holder's id, since resolve_ref
  // alone would pass it off as absent.
  if (!value->as_entity_ref()) return std::unexpected(refuse_malformed(entity.id));
  return resolve_ref(*value);
}

std::expected<std::vector<DecodedEntity>, Error> EntityDecoder::resolve_ref_list(const AttributeValue& value) {
  const auto* items = value.as_list();
  if (items == nullptr) return std::unexpected(Error::parse(0, "Expected list"));
  std::vector<DecodedEntity> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const auto id = item.as_entity_ref();
    // Items that are no references are skipped, so the result can be shorter than the list and
    // positions need not match. A list of #5, $, #7 gives two entities, with #7 at index 1.
    if (!id) continue;
    auto entity = decode_by_id(*id);
    // The first reference that fails to decode discards the entities gathered so far.
    if (!entity) return std::unexpected(std::move(entity.error()));
    out.push_back(std::move(*entity));
  }
  return out;
}

// Registers the refusal and builds the matching error in one step, so callers cannot return one
// without the other.
Error EntityDecoder::refuse_malformed(std::uint32_t id) const {
  (void)refuse_record(id);
  return Error::MalformedRecord{id};
}

std::expected<std::optional<std::string>, Error> EntityDecoder::decode_string_by_id_transient(std::uint32_t id,
                                                                                             std::size_t index) {
  // The outer optional says whether the entity is cached, the inner one whether it has text at
  // index. A cached entity without text is therefore a final answer and does not lead to a parse.
  const auto from_cache = [this, index](std::uint32_t key) -> std::optional<std::optional<std::string>> {
    const DecodedEntity* cached = entity_cache_.empty() ? nullptr : entity_cache_.find(key);
    if (cached == nullptr) return std::nullopt;
    const auto text = cached->get_string(index);
    return text ? std::optional<std::string>(std::string(*text)) : std::optional<std::string>{};
  };
  if (auto hit = from_cache(id)) return std::move(*hit);
  build_index();
  const auto span = index_ ? index_->lookup(id) : std::nullopt;
  if (!span) return std::unexpected(Error::parse(0, fmt::format("Entity #{} not found", id)));
  auto parsed = parse_at(span->start, span->end, "decode_at_uncached");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The id read from the record itself can differ from the one asked for, so the cache is tried
  // again under the parsed id.
  if (auto hit = from_cache(parsed->id)) return std::move(*hit);
  if (index >= parsed->tokens.size()) return std::optional<std::string>{};
  const Token& token = parsed->tokens[index];
  // Only strings and typed values are converted. Other tokens, like an index past the end, give an
  // empty success.
  if (!std::holds_alternative<token::String>(token.value) && !std::holds_alternative<token::TypedValue>(token.value)) {
    return std::optional<std::string>{};
  }
  bool overflow = false;
  const AttributeValue value = AttributeValue::from_token_noting(token, overflow);
  const auto text = value.as_string();
  // The text is copied because value is local to this call.
  return text ? std::optional<std::string>(std::string(*text)) : std::optional<std::string>{};
}

}  // namespace korvo::core
