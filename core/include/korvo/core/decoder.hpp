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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/entity_index.hpp"
#include "korvo/core/error.hpp"
#include "korvo/core/execution.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/once_cell.hpp"
#include "korvo/core/schema_version.hpp"
#include "korvo/core/tokenizer.hpp"

namespace korvo::core {

class SharedEntities;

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

  // ---- references, refusals, transient strings, units and project queries

  // An entity reference decoded (its error passed on); any other value, $ and * included, none.
  [[nodiscard]] std::expected<std::optional<DecodedEntity>, Error> resolve_ref(const AttributeValue& value);
  // Attribute `index` of the entity: none past the end or for $ and *; a reference decoded; any other
  // value refuses the owner as malformed (MalformedRecord).
  [[nodiscard]] std::expected<std::optional<DecodedEntity>, Error> resolve_optional(const DecodedEntity& entity,
                                                                                    std::size_t index);
  // The references of a list value decoded in order (other items skipped); ParseError "Expected
  // list" for anything but a list; the first decoding error discards the rest.
  [[nodiscard]] std::expected<std::vector<DecodedEntity>, Error> resolve_ref_list(const AttributeValue& value);
  // Records the id as refused and returns MalformedRecord for it.
  [[nodiscard]] Error refuse_malformed(std::uint32_t id) const;
  [[nodiscard]] std::vector<std::uint32_t> refused_record_ids() const { return refused_ids(); }
  [[nodiscard]] std::size_t refused_records() const { return refused_record_ids().size(); }
  // The text of one attribute (through typed values) without admitting or caching the record.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> decode_string_by_id_transient(std::uint32_t id,
                                                                                              std::size_t index);
  // Whether the record of the id carries the keyword (ASCII case ignored, exact length).
  [[nodiscard]] bool record_is(std::uint32_t id, std::string_view keyword);
  // The IfcProject id: the quick byte search confirmed by the index, else a full scan; searched once.
  [[nodiscard]] std::optional<std::uint32_t> project_id();
  // Metres per project length unit and radians per plane-angle unit; computed once (1.0 when they
  // cannot be read; +inf for an overflowed length factor outside strict mode) or seeded.
  [[nodiscard]] double length_unit_scale();
  [[nodiscard]] double plane_angle_to_radians();
  // Installs scales computed elsewhere; advances the owner's generation.
  void seed_unit_scales(double length_scale, double plane_angle_to_radians);
  // Whether the placement id is the ObjectPlacement of one of the file's IfcSite records.
  [[nodiscard]] bool is_site_placement(std::uint32_t placement_id);

  // ---- geometry fast paths: points, directions, poly-loops and faces

  using Point3 = std::array<double, 3>;
  struct FaceBound {
    std::uint32_t loop = 0;
    bool orientation = true;
    bool outer = false;
    friend bool operator==(const FaceBound&, const FaceBound&) = default;
  };

  // A point or direction by id: from the record's text, else from its decoded form; a record of
  // another shape is refused (MalformedRecord). Decoding errors pass through.
  [[nodiscard]] std::expected<Point3, Error> point3(std::uint32_t id);
  [[nodiscard]] std::expected<Point3, Error> direction3(std::uint32_t id);
  [[nodiscard]] std::expected<Point3, Error> leaf3(std::uint32_t id, std::string_view keyword, const IfcType& type);
  // The point or direction referenced by attribute `index`: none past the end or for $ and *; a
  // non-reference refuses the holder.
  [[nodiscard]] std::expected<std::optional<Point3>, Error> point3_at(const DecodedEntity& entity, std::size_t index);
  [[nodiscard]] std::expected<std::optional<Point3>, Error> direction3_at(const DecodedEntity& entity,
                                                                          std::size_t index);
  [[nodiscard]] std::expected<Point3, Error> point3_decoded(const DecodedEntity& point) const;
  [[nodiscard]] std::optional<Point3> direction3_of(const DecodedEntity& direction) const;
  // Text-only readers: no fallback, no refusal.
  [[nodiscard]] std::optional<Point3> point3_fast(std::uint32_t id);
  [[nodiscard]] std::optional<Point3> get_cartesian_point_fast(std::uint32_t id);
  [[nodiscard]] std::optional<std::vector<std::uint32_t>> get_entity_ref_list_fast(std::uint32_t id);
  [[nodiscard]] std::optional<std::vector<std::uint32_t>> get_polyloop_point_ids_fast(std::uint32_t id);
  // A poly-loop's point coordinates through the point cache (at least three points).
  [[nodiscard]] std::optional<std::vector<Point3>> get_polyloop_coords_cached(std::uint32_t id);
  bool get_polyloop_coords_cached_into(std::uint32_t id, std::vector<Point3>& out);
  [[nodiscard]] std::optional<FaceBound> get_face_bound_fast(std::uint32_t id);
  // A face with one bound list of references and nothing else, written canonically, not yet decoded.
  [[nodiscard]] bool is_plain_face(std::uint32_t id);
  // UnrepresentableReal for the first point of the loop holding a non-finite coordinate (the point
  // is refused), else none.
  [[nodiscard]] std::optional<Error> polyloop_refusal(std::uint32_t id);

  // ---- inverse indexes and source caches

  // The styled-item records whose Item is the item (empty when none); a refused index is
  // ParseError(0, reason), cached with the index.
  [[nodiscard]] std::expected<std::span<const std::uint32_t>, Error> styled_item_ids(std::uint32_t item);
  [[nodiscard]] StyledItemIndex build_styled_item_index() const;
  // The grid that lists the axis among its UAxes, VAxes or WAxes (the first grid of the file).
  [[nodiscard]] std::optional<std::uint32_t> grid_of_axis(std::uint32_t axis);
  [[nodiscard]] IdMap<std::uint32_t> build_grid_axis_owners(std::span<const std::size_t> positions) const;
  // Installers from outside: each revokes the cache authority and advances the owner's generation.
  void set_grid_axis_index(std::shared_ptr<GridAxisIndex> index);
  void set_entity_index(std::shared_ptr<const HashEntityIndex> index);
  void set_columnar_index(std::shared_ptr<const ColumnarEntityIndex> index);
  void set_dense_index(std::shared_ptr<const DenseEntityIndex> index);
  void set_point_cache(IdMap<Point3> cache);
  // Large records decoded once for all the decoders of a run (see shared_entities.hpp).
  void set_shared_entities(std::shared_ptr<SharedEntities> shared);
  void set_placement_transform_cache(IdMap<std::array<double, 16>> cache);
  // Move a cache out (leaving it empty); advances the cache revision and the generation.
  [[nodiscard]] IdMap<Point3> take_point_cache();
  [[nodiscard]] IdMap<std::array<double, 16>> take_placement_transform_cache();
  void cache_placement_transform(std::uint32_t id, const std::array<double, 16>& matrix);
  [[nodiscard]] std::optional<std::array<double, 16>> get_placement_transform_cached(std::uint32_t id) const;
  [[nodiscard]] std::size_t point_cache_size() const noexcept { return point_cache_.size(); }
  // How often a point was found in the point cache, and how often it had to be decoded into it, since
  // this decoder was made (a cache installed or taken out keeps the counts).
  [[nodiscard]] std::uint64_t point_cache_hits() const noexcept { return point_cache_hits_; }
  [[nodiscard]] std::uint64_t point_cache_misses() const noexcept { return point_cache_misses_; }

 private:
  // The text of the record of an id, when the index holds a span inside the content.
  std::optional<std::string_view> record_text(std::uint32_t id);
  std::expected<std::optional<Point3>, Error> leaf3_at(const DecodedEntity& entity, std::size_t index,
                                                       std::string_view keyword, const IfcType& type);
  enum class ProjectSearch : std::uint8_t { NotSearched, Absent, Found };

  std::expected<DecodedEntity, Error> decode_span(std::uint64_t start, std::uint64_t end);
  static DecodedEntity copy_of(const DecodedEntity& cached) { return cached; }

  std::string_view content_;
  std::optional<EntityIndexStore> index_;
  IdMap<DecodedEntity> entity_cache_;
  std::shared_ptr<SharedEntities> shared_entities_;
  IdMap<std::array<double, 3>> point_cache_;
  std::uint64_t point_cache_hits_ = 0;
  std::uint64_t point_cache_misses_ = 0;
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
  mutable IdHashSet refused_ids_;
  ExecutionOwner owner_;
};

}  // namespace korvo::core
