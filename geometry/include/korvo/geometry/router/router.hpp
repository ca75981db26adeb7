// GeometryRouter: the engine object that turns one IFC product into meshes. The processing
// pipeline builds a fresh router for every product job, applies the run's settings (and its shared
// caches) in a fixed order, calls one entry point and drops the router when the job ends. The
// router owns the registry of item processors, the settings every item is meshed under, an
// execution owner whose generation is the settings epoch (every change of a setting that
// influences meshes advances it), and the per-product caches and diagnostic records. Its entry
// points run the per-product geometry program, which calls back into the router for placement,
// caching and recording.
//
// A router and everything it owns is used by the one thread that runs its job; only the shared
// handles point to values used by several jobs (read-only, or behind their own locks).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/execution.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/relationship_indexes.hpp"
#include "korvo/geometry/router/caches.hpp"
#include "korvo/geometry/router/diagnostics.hpp"
#include "korvo/geometry/router/frame_parts.hpp"
#include "korvo/geometry/router/frames.hpp"
#include "korvo/geometry/router/type_part.hpp"
#include "korvo/geometry/tessellation.hpp"
#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::core {
class EntityDecoder;
}  // namespace korvo::core

namespace korvo::geometry {

class GeometryProcessor;
class ProcessorRegistry;

namespace texture {
class TextureIndex;
}

namespace router {
struct RouterState;
class ProductReports;
class SharedItemMeshes;
}  // namespace router

// A representation-map id -> (occurrence count, owner id): the pipeline's instancing assignment.
using OutputInstancingMap = core::IdHashMap<std::pair<std::uint32_t, std::uint32_t>>;
using IdSet = core::IdHashSet;

// A product placement: the matrix (identity when the product has none) and whether one exists.
struct ResolvedPlacement {
  Matrix4 matrix;
  bool present = false;
};

// The input of a placement step: the matrix and whether it is also recorded as the world
// placement of the mesh's instancing block.
struct PlacementStep {
  Matrix4 matrix;
  bool record = false;
};

class GeometryRouter {
 public:
  // Local-frame mode values.
  static constexpr std::uint8_t kLocalFrameOff = 0;
  static constexpr std::uint8_t kLocalFrameOn = 1;
  static constexpr std::uint8_t kLocalFrameUnset = 2;

  // All members at their initial values (unit scale 1, no offset, quality 2, local-frame mode
  // unset, no shared caches).
  GeometryRouter();
  // `new`, then the unit scale (the rule of set_unit_scale), quality 2 and the other settings at
  // their defaults.
  [[nodiscard]] static GeometryRouter with_scale(double scale);
  GeometryRouter(GeometryRouter&&) noexcept;
  GeometryRouter& operator=(GeometryRouter&&) noexcept;
  GeometryRouter(const GeometryRouter&) = delete;
  GeometryRouter& operator=(const GeometryRouter&) = delete;
  ~GeometryRouter();

  // ---- Settings (each advances the settings epoch unless said otherwise) ----

  // Accepts 0 < scale <= the largest finite double; otherwise stores 1.0, refuses the length unit
  // and returns false.
  bool set_unit_scale(double scale);
  // While refused the router meshes nothing: every item counts as unsupported.
  void refuse_length_unit();
  void set_rtc_offset(const Vec3d& offset);
  // A level equal to the current one changes nothing (no epoch); another level also empties the
  // local mapped-item cache and the counted mapped sources and openings.
  void set_tessellation_quality(std::uint8_t level);
  // A changed value re-registers the boolean and CSG-solid processors with the new switch.
  void set_skip_small_cuts(bool on);
  void set_instancing_batch_local(bool on);
  // No epoch for these three.
  void set_material_layer_index(std::shared_ptr<const material_layer_index::MaterialLayerIndex> index);
  void enable_output_instancing(std::shared_ptr<const OutputInstancingMap> map);
  void enable_indexed_colour_split_guard(std::shared_ptr<const IdSet> guard);
  // Written directly by the pipeline's router builder (0 off, 1 on, 2 unset); no epoch.
  void write_local_frame_mode(std::uint8_t mode) noexcept;
  // Set by the pipeline around an element that reaches an indexed colour map; no epoch.
  void write_indexed_colour_flag(bool on) noexcept;

  // The single lease of the router's execution owner; absent while another is live.
  [[nodiscard]] std::optional<core::ExecutionLease> try_execution_lease() const;

  [[nodiscard]] double unit_scale() const noexcept;
  [[nodiscard]] bool length_unit_refused() const noexcept;
  [[nodiscard]] const Vec3d& rtc_offset() const noexcept;
  [[nodiscard]] TessellationQuality quality() const noexcept;
  [[nodiscard]] std::uint8_t local_frame_mode() const noexcept;
  [[nodiscard]] bool skip_small_cuts() const noexcept;
  [[nodiscard]] bool instancing_batch_local() const noexcept;
  [[nodiscard]] bool indexed_colour_flag() const noexcept;
  [[nodiscard]] const std::shared_ptr<const material_layer_index::MaterialLayerIndex>& material_layer_index()
      const noexcept;
  [[nodiscard]] const std::shared_ptr<const OutputInstancingMap>& output_instancing() const noexcept;
  [[nodiscard]] const std::shared_ptr<const IdSet>& indexed_colour_split_guard() const noexcept;
  [[nodiscard]] const core::ExecutionOwner& execution_owner() const noexcept;
  // The process-wide schema tables, created on the first router construction.
  [[nodiscard]] const core::IfcSchema& schema() const noexcept;

  // ---- Processors ----

  [[nodiscard]] ProcessorRegistry& registry() noexcept;
  // The processor for a type: a registered one first, then the built-in kind (created on first
  // use); none for a type without a processor.
  [[nodiscard]] std::shared_ptr<GeometryProcessor> processor(const core::IfcType& type);
  // Enters an owned processor for every type it supports (mark read by the member-face choice);
  // advances the epoch.
  void register_with_origin(std::unique_ptr<GeometryProcessor> processor, std::uint8_t mark);

  // ---- Product entry points ----

  // The product's placed frame parts.
  [[nodiscard]] Result<std::vector<Mesh>> process_element_parts(const core::DecodedEntity& product,
                                                                core::EntityDecoder& decoder);
  // A host's placed frame parts after the openings listed for it in `voids` were cut.
  [[nodiscard]] Result<std::vector<Mesh>> process_element_with_voids_parts(const core::DecodedEntity& product,
                                                                           core::EntityDecoder& decoder,
                                                                           const VoidIndex& voids);
  // One sub-mesh per geometry item, with the product's openings cut.
  [[nodiscard]] Result<SubMeshCollection> process_element_with_submeshes_and_voids(const core::DecodedEntity& product,
                                                                                  core::EntityDecoder& decoder,
                                                                                  const VoidIndex& voids);
  // One sub-mesh per geometry item, textured face sets with their texture coordinates; the index is
  // passed on only when it is not empty.
  [[nodiscard]] Result<SubMeshCollection> process_element_with_submeshes_textured(
      const core::DecodedEntity& product, core::EntityDecoder& decoder, const texture::TextureIndex* textures);
  // One representation map of the product's type, placed for the product.
  [[nodiscard]] Result<std::vector<TypePart>> process_representation_map_for_product(
      const core::DecodedEntity& representation_map, const core::DecodedEntity& product, core::EntityDecoder& decoder,
      const texture::TextureIndex* textures);

  // The mesh of an alignment, or none (refused length unit, no processor, error, empty mesh).
  [[nodiscard]] std::optional<Mesh> alignment_mesh(const core::DecodedEntity& alignment,
                                                   core::EntityDecoder& decoder);

  // ---- Placements ----

  // The product's placement in the current frame, translation in metres.
  [[nodiscard]] Result<ResolvedPlacement> resolve_object_placement(const core::DecodedEntity& product,
                                                                   core::EntityDecoder& decoder);
  // The same without the present flag; refused length unit: "length unit refused (#7678): no scaled
  // placement".
  [[nodiscard]] Result<Matrix4> resolve_scaled_placement(const core::DecodedEntity& product,
                                                         core::EntityDecoder& decoder);
  // As above, after checking that a given ObjectPlacement resolves.
  [[nodiscard]] Result<Matrix4> resolve_scaled_placement_strict(const core::DecodedEntity& product,
                                                                core::EntityDecoder& decoder);
  // The placement in the current frame, translation in file units (identity without one).
  [[nodiscard]] Result<Matrix4> get_placement_transform_from_element(const core::DecodedEntity& element,
                                                                     core::EntityDecoder& decoder);
  // Welds the mesh and places it in the world (or a local) frame.
  void place_mesh(Mesh& mesh, const PlacementStep& step);
  void place_sub_meshes(SubMeshCollection& sub_meshes, const PlacementStep& step);
  // Applies a transform inside an object frame (needs no router state).
  static void transform_mesh_local(Mesh& mesh, const Matrix4& transform) { router::transform_mesh_local(mesh, transform); }
  // The cutter with the opposed cross-section faces at interior depth levels along `direction`
  // dropped (where assembled pieces meet back to back); a zero direction picks the axis of the
  // mesh's largest extent. Only the index list changes.
  [[nodiscard]] static Mesh remove_internal_membrane(const Mesh& mesh, const Vec3d& direction);

  // The world frame of a placement now: the offset, or zero while a cut frame is current.
  [[nodiscard]] router::WorldFrame world_frame() const noexcept;
  // Whether a mesh is placed in local-frame mode: needed by the mesh, mode on, or mode unset with
  // the process-wide switch on.
  [[nodiscard]] bool use_local_frame(const Mesh& mesh, const Matrix4& placement) const;
  // The same for the mesh with `positions` in place of its own.
  [[nodiscard]] bool use_local_frame(const Mesh& mesh, std::span<const float> positions,
                                     const Matrix4& placement) const;

  // ---- Relative-to-centre offset detection (metres; far: a coordinate above 1000 m) ----

  // (needed, offset) from the median of sampled product positions, else from the centre of the
  // file's placement bounds; none without any evidence. `needed` is false for a near model.
  [[nodiscard]] std::optional<std::pair<bool, Vec3d>> detect_rtc_offset_for_file(std::string_view content,
                                                                                 core::EntityDecoder& decoder);
  // The per-axis median of up to 50 product samples (zero when none is far); none without samples.
  [[nodiscard]] std::optional<Vec3d> detect_rtc_anchor_for_file(std::string_view content, core::EntityDecoder& decoder);
  // Where one product lies: its placement, or its placed first geometry vertex when the placement
  // is near the origin.
  [[nodiscard]] std::optional<Vec3d> sample_element_translation(const core::DecodedEntity& product,
                                                                core::EntityDecoder& decoder);
  // The first coordinate the product's meshed representations yield (file units, representation
  // coordinates).
  [[nodiscard]] std::optional<Vec3d> sample_first_geometry_vertex(const core::DecodedEntity& product,
                                                                  core::EntityDecoder& decoder);
  [[nodiscard]] bool element_has_body_representation(const core::DecodedEntity& product, core::EntityDecoder& decoder);
  // First-vertex probes over an item's own data (file units); each follows one reference chain.
  [[nodiscard]] static std::optional<Vec3d> item_first_vertex(const core::DecodedEntity& item,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] static std::optional<Vec3d> brep_first_vertex(const core::DecodedEntity& brep,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] static std::optional<Vec3d> shell_first_vertex(const core::DecodedEntity& shell,
                                                               core::EntityDecoder& decoder);
  [[nodiscard]] static std::optional<Vec3d> face_first_vertex(const core::DecodedEntity& face,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] static std::optional<Vec3d> tessellated_first_vertex(const core::DecodedEntity& face_set,
                                                                     core::EntityDecoder& decoder);
  // The first vertex of a meshable item, in metres.
  [[nodiscard]] std::optional<Vec3d> representation_item_first_vertex_meters(const core::DecodedEntity& item,
                                                                             core::EntityDecoder& decoder);
  // The element-frame offset a far item is meshed relative to; none for a near or unmeshable item,
  // without an offset or while a cut frame is active.
  [[nodiscard]] Result<std::optional<Vec3d>> raw_item_element_offset(const core::DecodedEntity& item,
                                                                     const core::DecodedEntity& element,
                                                                     core::EntityDecoder& decoder);
  // R^-1 · offset for the element's placement R (none when R is singular).
  [[nodiscard]] Result<std::optional<Vec3d>> element_frame_rtc(const core::DecodedEntity& element,
                                                               core::EntityDecoder& decoder);

  // ---- Cut frames ----

  // The product's placement relative to the current cut frame (file units), or its world
  // placement without one.
  [[nodiscard]] std::expected<std::optional<Matrix4>, PlacementError> placement_in_frame(
      const core::DecodedEntity& product, core::EntityDecoder& decoder);
  // Moves a mesh cut in the frame into the world frame.
  void bake_root_frame_cut(Mesh& mesh, const router::CutFrame& frame);
  [[nodiscard]] std::optional<std::uint32_t> current_cut_frame() const noexcept;

  // ---- Frame parts ----

  // The result list: `first` (already placed), each part of `parts` thinned and placed, and `last`
  // thinned, placed and merged into the first result of a matching frame (or appended).
  [[nodiscard]] std::expected<std::vector<Mesh>, core::ProgramStop> place_frame_parts(const PlacementStep& placement,
                                                                                     std::uint8_t selector, Mesh first,
                                                                                     router::FrameParts parts,
                                                                                     router::SourcePart last);
  // Applies the mapping transform to every mesh; a single mesh becomes an instancing occurrence of
  // the source.
  void place_mapped_parts(std::uint32_t source_id, std::vector<Mesh>& meshes,
                          const std::optional<Matrix4>& mapping);

  // ---- Item caches ----

  [[nodiscard]] static std::shared_ptr<router::ItemDedupCacheState> new_dedup_cache();
  void enable_content_dedup_shared(std::shared_ptr<router::ItemDedupCacheState> cache);
  [[nodiscard]] static std::shared_ptr<router::BrepSignatureCache> new_brep_signature_cache();
  void enable_shared_brep_signature_cache(std::shared_ptr<router::BrepSignatureCache> cache);
  [[nodiscard]] static std::shared_ptr<router::MappedItemCache> new_mapped_item_cache();
  void enable_shared_mapped_item_cache(std::shared_ptr<router::MappedItemCache> cache);
  [[nodiscard]] const std::shared_ptr<router::MappedItemCache>& shared_mapped_item_cache() const noexcept;
  // The run's finished meshes of items that mapped representations share (none: every item is
  // meshed where it is met).
  [[nodiscard]] static std::shared_ptr<router::SharedItemMeshes> new_shared_item_meshes();
  void enable_shared_item_meshes(std::shared_ptr<router::SharedItemMeshes> store);
  [[nodiscard]] const std::shared_ptr<router::SharedItemMeshes>& shared_item_meshes() const noexcept;

  // A hit (a copy of the cached mesh) or the admission to carry to `publish_item_cache`.
  [[nodiscard]] Result<router::ItemCacheLookup> admit_item_cache(const core::DecodedEntity& item,
                                                                 core::EntityDecoder& decoder, const Vec3d& offset);
  // Publishes a processed item under its key (when admitted with one) and returns the mesh the item
  // uses.
  [[nodiscard]] Mesh publish_item_cache(const core::DecodedEntity& item, const router::ItemCacheAdmission& admission,
                                        Mesh mesh, std::optional<router::Key128> representation_hash);
  // Interns a finished item mesh by content within the job and answers a copy.
  [[nodiscard]] Result<Mesh> accept_local_item_cache(Mesh mesh);
  // A shared handle to a mesh equal in content (cached on first sight).
  [[nodiscard]] std::shared_ptr<const Mesh> get_or_cache_by_hash(Mesh mesh);
  // Whether KORVO_DEDUP_EXTRA is exactly "1" (read once).
  [[nodiscard]] static bool build_dedup_extra_enabled();

  // ---- Mapped-item cache services ----

  // Records and answers the coverage refusal (a shared cache used under resource accounting).
  [[nodiscard]] static core::ProgramStop unsupported_coverage();
  [[nodiscard]] std::expected<void, core::ProgramStop> retain_mapped_cache_account();
  [[nodiscard]] std::expected<void, core::ProgramStop> retain_local_resource_account();
  [[nodiscard]] Result<Mesh> clone_cached_mesh(const Mesh& cached);
  [[nodiscard]] Result<std::shared_ptr<const Mesh>> clone_source_for_cache(const Mesh& source);
  // A mapped source's failure: recoverable (the error to record) or the execution's stop.
  struct SourceErrorVerdict {
    Error error;
    bool recoverable = true;
  };
  [[nodiscard]] SourceErrorVerdict recoverable_source_error(std::optional<Error> error);

  // A type's representation map admitted: its representation and the Items attribute, before the
  // logical budget prices the items.
  struct TypeMapRepresentation {
    core::DecodedEntity representation;
    core::AttributeValue items;
  };
  [[nodiscard]] Result<TypeMapRepresentation> type_map_representation(const core::DecodedEntity& map,
                                                                       core::EntityDecoder& decoder);
  // The Items of a representation, resolved in list order (an empty list when not a list).
  [[nodiscard]] static Result<std::vector<core::DecodedEntity>> resolve_type_map_items(
      core::EntityDecoder& decoder, const core::AttributeValue& items);
  struct TypeMapAdmission {
    core::DecodedEntity representation;
    std::vector<core::DecodedEntity> items;
  };
  // The representation map's representation with its resolved items, after the budget admitted
  // them: `budget.materialize_items(id, items)` answers a value or its refusal, which is passed on.
  template <class Budget>
  [[nodiscard]] auto admit_type_map(const core::DecodedEntity& map, core::EntityDecoder& decoder, Budget& budget)
      -> std::expected<TypeMapAdmission,
                       std::variant<Error, typename decltype(budget.materialize_items(
                                               std::uint32_t{}, std::declval<const core::AttributeValue&>()))::error_type>>;
  // Transforms, thins and collects the item meshes and the frame parts of a type map.
  [[nodiscard]] std::expected<std::vector<TypePart>, core::ProgramStop> finish_type_map(
      router::SourceParts parts, std::vector<TypePart> items, const std::optional<Matrix4>& transform);

  // ---- Boolean failures of the product ----

  void capture_recorded_processor_failures();
  void drain_processor_failures();
  [[nodiscard]] router::diagnostics::CsgFailureMap take_current_csg_failures();
  [[nodiscard]] std::expected<router::diagnostics::CsgFailureMap, core::ProgramStop> take_csg_failures_checked();
  [[nodiscard]] std::expected<router::diagnostics::CsgFailureMap, core::ProgramStop> finish_product_csg_failures();
  void park_recorded_csg_failures();
  void quarantine_recorded_csg_failures();
  void quarantine_unpublished_csg_failures(router::diagnostics::CsgFailureMap failures);
  void settle_opaque_csg_failures();
  // Attributes the records to the host and keeps them for the product's report.
  void record_csg_failures(std::uint32_t host, std::vector<diagnostics::BoolFailure> failures);
  // Runs the product's unit of work inside a product scope; its result is returned unchanged.
  template <class Work>
  decltype(auto) with_product_csg_scope(Work&& work);
  // Introspection for tests and tools.
  [[nodiscard]] const router::diagnostics::CsgFailureMap& recorded_csg_failures() const noexcept;
  [[nodiscard]] const router::diagnostics::CsgFailureMap& quarantined_csg_failures() const noexcept;
  [[nodiscard]] std::uint32_t product_csg_depth() const noexcept;
  [[nodiscard]] bool csg_quarantine_active() const noexcept;
  [[nodiscard]] std::uint64_t csg_quarantine_epoch() const noexcept;

  // ---- Host opening diagnostics ----

  void record_host_opening_diagnostic(std::uint32_t host, std::string_view type_name, std::size_t opening_entries);
  void record_host_cut_effect(std::uint32_t host, std::uint64_t triangles_before, std::uint64_t triangles_after,
                              std::uint64_t opening_count, const std::array<float, 6>& bbox);
  void record_host_failure_summary(std::uint32_t host, std::span<const diagnostics::BoolFailure> failures);
  void record_opening_outcomes(std::uint32_t host, std::span<const router::diagnostics::OpeningOutcome> outcomes);
  void record_host_closed_after_cut(std::uint32_t host, bool closed);
  void insert_host_consumed_by_void(std::uint32_t host);
  [[nodiscard]] bool host_consumed_by_void(std::uint32_t host) const;
  void add_rect_fast_stats(const router::diagnostics::RectFastStats& counts);
  // Adds 1 to the counter of a class: 0 rectangular, 1 diagonal, 2 non-rectangular.
  void count_opening_class(std::size_t class_index);
  void add_oversized_ref_drops(std::uint64_t count);
  [[nodiscard]] router::diagnostics::HostOpeningMap take_host_opening_diagnostics();
  [[nodiscard]] router::diagnostics::RectFastStats take_rect_fast_stats();
  [[nodiscard]] router::diagnostics::ClassificationStats take_classification_stats();
  [[nodiscard]] std::uint64_t take_content_hash_oversized_ref_drops();

  // ---- Unsupported items and budget refusals ----

  // Counted unless the top recording switch is off.
  void record_unsupported_item(const core::IfcType& type);
  void record_unmeshable_opening(std::uint32_t opening, const core::IfcType& type);
  [[nodiscard]] router::diagnostics::UnsupportedCounts take_unsupported_items();
  void push_unsupported_recording(bool on);
  void pop_unsupported_recording();
  // Notes a mapped source; true the first time it is noted.
  bool note_counted_mapped_source(std::uint32_t source_id);
  void record_budget_refusal(std::uint32_t source_id, std::string_view budget, std::uint32_t limit,
                             std::uint64_t reached, const core::DecodedEntity& product);
  void record_budget_refusal_identity(std::uint32_t source_id, std::string_view budget, std::uint32_t limit,
                                      std::uint64_t reached,
                                      const std::optional<router::diagnostics::budget::BudgetProductIdentity>& identity);
  [[nodiscard]] router::diagnostics::BudgetRefusalReport take_budget_refusal_report();

  // ---- In-library access ----

  [[nodiscard]] router::RouterState& state() noexcept { return *state_; }
  [[nodiscard]] const router::RouterState& state() const noexcept { return *state_; }

 private:
  friend class router::CutFrameScope;
  friend class router::ProductReports;

  // Product scope bookkeeping (the open and close steps of `with_product_csg_scope`).
  struct ScopeSaved {
    std::optional<router::diagnostics::CsgFailureMap> outer;
    std::uint32_t depth = 0;
    bool finished = false;
  };
  ScopeSaved open_product_scope();
  void close_product_scope(ScopeSaved saved) noexcept;

  void bump_epoch();

  std::unique_ptr<router::RouterState> state_;
};

namespace router {

// The guard of one product scope: closing it withholds whatever was not taken for a report.
class ProductReports {
 public:
  explicit ProductReports(GeometryRouter& router) : router_(&router), saved_(router.open_product_scope()) {}
  ProductReports(const ProductReports&) = delete;
  ProductReports& operator=(const ProductReports&) = delete;
  ~ProductReports() { router_->close_product_scope(std::move(saved_)); }

 private:
  GeometryRouter* router_;
  GeometryRouter::ScopeSaved saved_;
};

namespace processing {
// The last step of every directly processed item: drops triangles with out-of-range indices,
// scales positions by the unit scale (unless exactly 1) and, with an object-frame origin, records
// the mesh's object-frame bounds.
void finish_item_mesh(Mesh& mesh, const std::optional<Vec3d>& object_frame_origin, double unit_scale);
// Records the mesh's bounds (positions plus origin, rounded outward to 32 bits) as its
// object-frame bounds.
void publish_object_frame_bounds(Mesh& mesh, const Vec3d& origin);
}  // namespace processing

}  // namespace router

template <class Work>
decltype(auto) GeometryRouter::with_product_csg_scope(Work&& work) {
  router::ProductReports guard(*this);
  return std::forward<Work>(work)();
}

template <class Budget>
auto GeometryRouter::admit_type_map(const core::DecodedEntity& map, core::EntityDecoder& decoder, Budget& budget)
    -> std::expected<TypeMapAdmission,
                     std::variant<Error, typename decltype(budget.materialize_items(
                                             std::uint32_t{}, std::declval<const core::AttributeValue&>()))::error_type>> {
  using Refusal = typename decltype(budget.materialize_items(std::uint32_t{},
                                                             std::declval<const core::AttributeValue&>()))::error_type;
  using Failure = std::variant<Error, Refusal>;
  auto representation = type_map_representation(map, decoder);
  if (!representation) return std::unexpected(Failure(std::in_place_index<0>, std::move(representation.error())));
  auto priced = budget.materialize_items(representation->representation.id, representation->items);
  if (!priced) return std::unexpected(Failure(std::in_place_index<1>, std::move(priced.error())));
  auto items = resolve_type_map_items(decoder, representation->items);
  if (!items) return std::unexpected(Failure(std::in_place_index<0>, std::move(items.error())));
  return TypeMapAdmission{std::move(representation->representation), std::move(*items)};
}

}  // namespace korvo::geometry
