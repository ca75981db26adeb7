/*
 * Turns byte spans of the source text into decoded entities and keeps them by id. A request by id
 * tries the entity cache, then an index that is built by one scan when none was installed, and
 * ends in a parse of the span followed by conversion of its tokens. Strict reals decide in that
 * conversion whether a record with an overflowing number is refused. Entities without such a
 * number are cached, and large ones are also offered to a store shared between decoders. The
 * uncached path uses the same parse and conversion but leaves the entity cache untouched.
 */
#include "korvo/core/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shared_entities.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

EntityDecoder::EntityDecoder(std::string_view content)
    : content_(content),
      styled_item_index_(std::make_shared<OnceCell<StyledItemIndex>>()),
      grid_axis_index_(std::make_shared<GridAxisIndex>()) {}

// With an index in place build_index returns at once, so this decoder never scans for one. The
// spans must belong to the same content, as they are applied to it directly.
EntityDecoder EntityDecoder::with_index(std::string_view content, HashEntityIndex index) {
  EntityDecoder decoder(content);
  decoder.index_.emplace(std::make_shared<const HashEntityIndex>(std::move(index)));
  return decoder;
}

EntityDecoder EntityDecoder::with_arc_index(std::string_view content, std::shared_ptr<const HashEntityIndex> index) {
  EntityDecoder decoder(content);
  decoder.index_.emplace(std::move(index));
  return decoder;
}

// The containers are moved and the plain values copied. The refused ids are left to the body
// because reading them needs the other decoder's lock; a mutex cannot be moved, so this decoder
// starts with its own.
EntityDecoder::EntityDecoder(EntityDecoder&& other) noexcept
    : content_(other.content_),
      index_(std::move(other.index_)),
      entity_cache_(std::move(other.entity_cache_)),
      shared_entities_(std::move(other.shared_entities_)),
      point_cache_(std::move(other.point_cache_)),
      point_cache_hits_(other.point_cache_hits_),
      point_cache_misses_(other.point_cache_misses_),
      placement_transform_cache_(std::move(other.placement_transform_cache_)),
      styled_item_index_(std::move(other.styled_item_index_)),
      grid_axis_index_(std::move(other.grid_axis_index_)),
      cached_length_unit_scale_(other.cached_length_unit_scale_),
      cached_plane_angle_to_radians_(other.cached_plane_angle_to_radians_),
      project_search_(other.project_search_),
      cached_project_id_(other.cached_project_id_),
      schema_read_(other.schema_read_),
      cached_schema_version_(other.cached_schema_version_),
      strict_reals_(other.strict_reals_),
      owner_(std::move(other.owner_)) {
  std::lock_guard lock(other.refused_mu_);
  refused_ids_ = std::move(other.refused_ids_);
}

EntityDecoder::~EntityDecoder() = default;

EntityDecoder EntityDecoder::with_strict_reals() && {
  enable_strict_reals();
  return std::move(*this);
}

// Entries that decode_span cached after its own parse need no purge: it keeps only records without
// an overflowing real, and the strict rule accepts those too.
void EntityDecoder::enable_strict_reals() {
  strict_reals_ = true;
  owner_.changed();
}

// Does nothing once an index exists, whether built here or installed. For a repeated id the later
// record replaces the earlier one, the same outcome as in the columnar index.
void EntityDecoder::build_index() {
  if (index_) return;
  HashEntityIndex map(content_.size() / 50);
  EntityScanner scanner(content_);
  while (const auto rec = scanner.next_entity()) map.insert_or_assign(rec->id, ByteSpan{rec->start, rec->end});
  report_scan_diagnostics(scanner.oversized_starts().size(), !scanner.malformed_starts().empty());
  index_.emplace(std::make_shared<const HashEntityIndex>(std::move(map)));
}

// The cache is asked before the index, so a hit does not trigger the scan of the whole text. An id
// missing from the index becomes an error, not an empty result.
std::expected<DecodedEntity, Error> EntityDecoder::decode_by_id(std::uint32_t id) {
  if (const DecodedEntity* cached = entity_cache_.find(id)) return copy_of(*cached);
  build_index();
  if (index_) {
    if (const auto span = index_->lookup(id)) return decode_span(span->start, span->end);
  }
  return std::unexpected(Error::parse(0, fmt::format("Entity #{} not found", id)));
}

std::expected<DecodedEntity, Error> EntityDecoder::decode_at(std::uint64_t start, std::uint64_t end) {
  return decode_span(start, end);
}

// The id serves only to look in the cache; on a hit the span is not read at all. On a miss the id
// written in the record itself decides where the result is cached.
std::expected<DecodedEntity, Error> EntityDecoder::decode_at_with_id(std::uint32_t id, std::uint64_t start,
                                                                     std::uint64_t end) {
  if (const DecodedEntity* cached = entity_cache_.find(id)) return copy_of(*cached);
  return decode_span(start, end);
}

std::expected<DecodedEntity, Error> EntityDecoder::decode_span(std::uint64_t start, std::uint64_t end) {
  // A large record another decoder of the run parsed from the same span with the same setting: the
  // entity its parse gave, taken as this decoder would take a fresh parse.
  const bool shared = shared_entities_ && shared_entities_->strict_reals() == strict_reals_ && start < end &&
                      end <= content_.size() && end - start >= SharedEntities::kMinRecordBytes;
  // Reading the id from the first few characters allows the shared store to be asked without
  // parsing the record, which is the costly part for large ones.
  if (shared && content_[start] == '#') {
    if (const auto id = parse_express_id_prefix(content_.substr(start + 1, 16)).second) {
      if (auto kept = shared_entities_->find(*id, start, end)) {
        // An entity this decoder already holds takes precedence over the shared one, as it does
        // after a fresh parse below.
        if (const DecodedEntity* cached = entity_cache_.find(*id)) return copy_of(*cached);
        entity_cache_.insert_or_assign(*id, *kept);
        return std::move(*kept);
      }
    }
  }
  auto parsed = parse_at(start, end, "decode_at");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::uint32_t rid = parsed->id;
  // The record's id is known only after parsing. If another span with the same id was cached
  // earlier, that entity is returned and the new parse is dropped.
  if (const DecodedEntity* cached = entity_cache_.find(rid)) return copy_of(*cached);
  auto admitted = admit(rid, std::move(parsed->type), parsed->tokens);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // The flag says that a real overflowed. Such an entity is handed out but not cached, otherwise
  // one obtained through decode_by_id_lossless would later answer a strict request that has to be
  // refused.
  if (!admitted->second) {
    entity_cache_.insert_or_assign(rid, admitted->first);
    if (shared) shared_entities_->offer(admitted->first, start, end);
  }
  return std::move(admitted->first);
}

// Neither reads nor fills the entity cache, so it stays const and always reflects the given span,
// even if another record has the same id. A refusal is still recorded.
std::expected<DecodedEntity, Error> EntityDecoder::decode_at_uncached(std::uint64_t start, std::uint64_t end) const {
  auto parsed = parse_at(start, end, "decode_at_uncached");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto admitted = admit(parsed->id, std::move(parsed->type), parsed->tokens);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return std::move(admitted->first);
}

// Switches strict reals off for a single lookup and puts the earlier setting back, for failures as
// well as successes.
std::expected<DecodedEntity, Error> EntityDecoder::decode_by_id_lossless(std::uint32_t id) {
  const bool saved = strict_reals_;
  strict_reals_ = false;
  auto result = decode_by_id(id);
  strict_reals_ = saved;
  return result;
}

std::expected<ParsedEntity, Error> EntityDecoder::parse_at(std::uint64_t start, std::uint64_t end,
                                                           std::string_view caller) const {
  // Checked before end - start is formed, which would wrap for a reversed span. An empty span
  // passes and is left to the parser.
  if (start > end || end > content_.size()) {
    return std::unexpected(Error::parse(0, fmt::format("{}: invalid byte span ({}, {}) for content length {}",
                                                       caller, start, end, content_.size())));
  }
  const std::string_view record = content_.substr(start, end - start);
  auto parsed = parse_entity(record);
  if (parsed) return parsed;
  // Quotes at most the first 100 bytes, so a huge record does not end up whole in the message.
  const std::string excerpt = quote_text(record.substr(0, 100));
  return std::unexpected(Error::parse(0, fmt::format("{}, input: {}", parsed.error().message(), excerpt)));
}

// Converts all tokens before judging, with one flag collecting overflow from any of them. The
// second half of the result passes that flag to decode_span, which uses it to decide about
// caching.
std::expected<std::pair<DecodedEntity, bool>, Error> EntityDecoder::admit(std::uint32_t id, IfcType type,
                                                                          const std::vector<Token>& tokens) const {
  bool overflow = false;
  std::vector<AttributeValue> values;
  values.reserve(tokens.size());
  for (const Token& token : tokens) values.push_back(AttributeValue::from_token_noting(token, overflow));
  // Subtypes of IfcObjectDefinition are let through even under strict reals; their overflow flag
  // stays set, so they are returned but not cached.
  if (overflow && strict_reals_ && !type.is_subtype_of(IfcType::IfcObjectDefinition)) {
    return std::unexpected(refuse_record(id));
  }
  return std::pair{DecodedEntity(id, std::move(type), std::move(values)), overflow};
}

// Callable from const decoding because the set has its own lock. It both remembers the id for
// is_refused and builds the error for the caller.
Error EntityDecoder::refuse_record(std::uint32_t id) const {
  {
    std::lock_guard lock(refused_mu_);
    refused_ids_.insert(id);
  }
  return Error::UnrepresentableReal{id};
}

bool EntityDecoder::is_refused(std::uint32_t id) const {
  std::lock_guard lock(refused_mu_);
  return refused_ids_.contains(id);
}

// Copies under the lock and sorts after releasing it, so decoders recording a refusal wait only
// for the copy.
std::vector<std::uint32_t> EntityDecoder::refused_ids() const {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(refused_mu_);
    ids.assign(refused_ids_.begin(), refused_ids_.end());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<SchemaVersion> EntityDecoder::schema_version() {
  // A separate flag is needed because no recognised schema is a valid answer: it is remembered
  // too, and the header is not searched again.
  if (!schema_read_) {
    cached_schema_version_ = header::first_declared_schema(
        content_, [](std::string_view label) { return SchemaVersion::from_file_schema(label); });
    schema_read_ = true;
  }
  return cached_schema_version_;
}

std::expected<ExecutionLease, ExecutionLeaseError> EntityDecoder::try_execution_lease() const {
  return owner_.try_lease();
}

std::expected<std::optional<ExecutionLease>, ExecutionLeaseError> EntityDecoder::try_source_execution_lease() const {
  return owner_.try_source_borrow_lease();
}

void EntityDecoder::revoke_cache_authority() {
  owner_.clear_cache_authority();
  owner_.cache_changed();
}

}  // namespace korvo::core
