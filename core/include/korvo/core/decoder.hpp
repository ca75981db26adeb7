// EntityDecoder: the lazy reader of one IFC model file held in memory.
//
// It borrows the file's bytes (which must outlive it), finds a record's byte span through an id
// index (built on the first miss, or installed from outside), tokenizes the record, turns the tokens
// into attribute values, decides whether the record is admitted (strict REALs: a record holding a
// REAL beyond the double range is refused unless its type is an IfcObjectDefinition), and caches
// every admitted entity by id. The entity cache is never evicted; an entity whose record held an
// out-of-range REAL is returned but never cached.
//
// One decoder is used by one thread at a time; parallel work gives each job its own decoder over a
// shared index. Entities handed out stay valid after the decoder is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/entity_index.hpp"
#include "korvo/core/error.hpp"
#include "korvo/core/execution.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/once_cell.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/tokenizer.hpp"

namespace korvo::core {

class EntityDecoder {
 public:
  // A decoder over the file's bytes; nothing is read until the first decode.
  explicit EntityDecoder(std::string_view content);
  // A decoder whose index is the given hash map (now shared) / shares the given map. Neither
  // changes the decoder's generation.
  [[nodiscard]] static EntityDecoder with_index(std::string_view content, HashEntityIndex index);
  [[nodiscard]] static EntityDecoder with_arc_index(std::string_view content,
                                                    std::shared_ptr<const HashEntityIndex> index);

  EntityDecoder(EntityDecoder&& other) noexcept;
  EntityDecoder& operator=(EntityDecoder&&) = delete;
  EntityDecoder(const EntityDecoder&) = delete;
  EntityDecoder& operator=(const EntityDecoder&) = delete;
  ~EntityDecoder();

  // Turns strict REAL admission on for good; advances the owner's generation.
  [[nodiscard]] EntityDecoder with_strict_reals() &&;
  void enable_strict_reals();
  [[nodiscard]] bool strict_reals() const noexcept { return strict_reals_; }

  // Scans the content into a hash index when no index is present (reporting the scan
  // diagnostics); otherwise does nothing.
  void build_index();

  // The entity with that id: from the cache, else looked up, parsed, admitted and cached. Fails with
  // ParseError(0, "Entity #{id} not found") when no record has the id.
  [[nodiscard]] std::expected<DecodedEntity, Error> decode_by_id(std::uint32_t id);
  // The record occupying [start, end) of the content; cached under the id parsed from it.
  [[nodiscard]] std::expected<DecodedEntity, Error> decode_at(std::uint64_t start, std::uint64_t end);
  // Like decode_at, but first answers from the cache by the given id without reading the span.
  [[nodiscard]] std::expected<DecodedEntity, Error> decode_at_with_id(std::uint32_t id, std::uint64_t start,
                                                                      std::uint64_t end);
  // Decodes a span without reading or writing the entity cache (refusals are still recorded).
  [[nodiscard]] std::expected<DecodedEntity, Error> decode_at_uncached(std::uint64_t start, std::uint64_t end) const;
  // decode_by_id with strict REALs off for the duration of the call.
  [[nodiscard]] std::expected<DecodedEntity, Error> decode_by_id_lossless(std::uint32_t id);

  // Span check and tokenizing. Errors are ParseError at position 0: "{caller}: invalid byte span
  // ({start}, {end}) for content length {len}", or "{tokenizer error}, input: {quoted excerpt}".
  [[nodiscard]] std::expected<ParsedEntity, Error> parse_at(std::uint64_t start, std::uint64_t end,
                                                            std::string_view caller) const;
  // Tokens into an admitted entity with the overflow flag (a REAL of the record lay beyond the
  // double range), or the refusal UnrepresentableReal.
  [[nodiscard]] std::expected<std::pair<DecodedEntity, bool>, Error> admit(std::uint32_t id, IfcType type,
                                                                           const std::vector<Token>& tokens) const;
  // Records the id as refused and returns UnrepresentableReal for it.
  Error refuse_record(std::uint32_t id) const;
  // Whether admission or a geometry reader refused the id.
  [[nodiscard]] bool is_refused(std::uint32_t id) const;
  // The refused ids, sorted.
  [[nodiscard]] std::vector<std::uint32_t> refused_ids() const;

  // The file's schema version from the first FILE_SCHEMA name recognised in its first 256 KiB;
  // cached, also when absent.
  [[nodiscard]] std::optional<SchemaVersion> schema_version();

  [[nodiscard]] std::expected<ExecutionLease, ExecutionLeaseError> try_execution_lease() const;
  [[nodiscard]] std::expected<std::optional<ExecutionLease>, ExecutionLeaseError> try_source_execution_lease() const;
  // Drops the owner's cache authority and advances its cache revision; cached entities stay.
  void revoke_cache_authority();

  [[nodiscard]] std::string_view content() const noexcept { return content_; }
  [[nodiscard]] const std::optional<EntityIndexStore>& index() const noexcept { return index_; }
  [[nodiscard]] const ExecutionOwner& owner() const noexcept { return owner_; }
  [[nodiscard]] ExecutionOwner& owner() noexcept { return owner_; }
  [[nodiscard]] const std::shared_ptr<GridAxisIndex>& grid_axis_index() const noexcept { return grid_axis_index_; }
  [[nodiscard]] std::size_t cached_entity_count() const noexcept { return entity_cache_.size(); }
  [[nodiscard]] bool is_cached(std::uint32_t id) const noexcept { return entity_cache_.contains(id); }

 private:
  enum class ProjectSearch : std::uint8_t { NotSearched, Absent, Found };

  std::expected<DecodedEntity, Error> decode_span(std::uint64_t start, std::uint64_t end);
  static DecodedEntity copy_of(const DecodedEntity& cached) { return cached; }

  std::string_view content_;
  std::optional<EntityIndexStore> index_;
  IdMap<DecodedEntity> entity_cache_;
  IdMap<std::array<double, 3>> point_cache_;
  IdMap<std::array<double, 16>> placement_transform_cache_;
  std::shared_ptr<OnceCell<StyledItemIndex>> styled_item_index_;
  std::shared_ptr<GridAxisIndex> grid_axis_index_;
  std::optional<double> cached_length_unit_scale_;
  std::optional<double> cached_plane_angle_to_radians_;
  ProjectSearch project_search_ = ProjectSearch::NotSearched;
  std::uint32_t cached_project_id_ = 0;
  bool schema_read_ = false;
  std::optional<SchemaVersion> cached_schema_version_;
  bool strict_reals_ = false;
  mutable std::mutex refused_mu_;
  mutable std::unordered_set<std::uint32_t> refused_ids_;
  ExecutionOwner owner_;
};

}  // namespace korvo::core
