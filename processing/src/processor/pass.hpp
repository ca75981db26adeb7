// What the product jobs of a run share (the pass context), the run snapshot they take their
// production context from, and the phases that fill, order and run the jobs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "element/model_context.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/core/page_resource.hpp"
#include "korvo/core/shared_entities.hpp"
#include "korvo/geometry/alignment_store.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/router/shared_items.hpp"
#include "processor/diagnostics.hpp"
#include "processor/instancing.hpp"
#include "processor/job.hpp"
#include "processor/scan.hpp"

namespace korvo::processing {

// The run's production model, the six shared data handles and the current production context.
class RunSnapshot {
 public:
  RunSnapshot(element::ProductionModel model, element::OwnedMeshProductionData data)
      : model_(std::move(model)), data_(std::move(data)), current_(model_.snapshot(data_)) {}

  [[nodiscard]] std::shared_ptr<const element::OwnedMeshProductionContext> context() const { return current_; }
  [[nodiscard]] const element::OwnedMeshProductionData& data() const noexcept { return data_; }
  // A new style map and a new context over it; contexts taken earlier stay valid.
  void replace_styles(std::shared_ptr<const prepass::GeometryStyles> styles);

 private:
  element::ProductionModel model_;
  element::OwnedMeshProductionData data_;
  std::shared_ptr<const element::OwnedMeshProductionContext> current_;
};

// The identity a type object's record gives every type-geometry job of that type.
struct TypeIdentity {
  std::uint64_t record_start = 0;
  SharedOptional<std::string> global_id;
  SharedOptional<std::string> name;
  std::optional<std::uint32_t> representation;
};

template <class T>
struct CacheShard {
  std::mutex mutex;
  core::IdMap<T> map;
};

struct PassContext {
  std::shared_ptr<const scan::ProcessingIndex> index;
  std::vector<std::unique_ptr<CacheShard<std::array<double, 3>>>> point_caches;
  std::vector<std::unique_ptr<CacheShard<std::array<double, 16>>>> placement_caches;
  std::string_view bytes;
  core::IdHashSet skipped_fillings;
  std::shared_ptr<const prepass::GeometryStyles> geometry_styles;
  std::unique_ptr<RunSnapshot> snapshot;
  std::shared_ptr<geometry::router::ItemDedupCacheState> dedup_cache;
  std::shared_ptr<geometry::router::BrepSignatureCache> brep_cache;
  std::shared_ptr<geometry::router::MappedItemCache> mapped_cache;
  // Finished meshes of the items that mapped representations share, made once per run.
  std::shared_ptr<geometry::router::SharedItemMeshes> shared_items;
  // Alignments parsed once per run for the jobs' linear placements and sectioned solids.
  std::shared_ptr<geometry::alignment_store::Store> alignments;
  // Large records (the face sets of mapped representations) decoded once per run.
  std::shared_ptr<core::SharedEntities> shared_entities;
  double length_unit_scale = 1.0;
  geometry::Vec3d rtc_offset{0.0, 0.0, 0.0};
  double plane_angle_scale = 1.0;
  std::shared_ptr<const geometry::material_layer_index::MaterialLayerIndex> material_layer_index;
  std::unique_ptr<diagnostics::DiagnosticCollectors> collectors;
  std::atomic<std::uint64_t> point_cache_hits{0};
  std::atomic<std::uint64_t> point_cache_misses{0};
  std::shared_ptr<const geometry::OutputInstancingMap> instancing_sources;
  std::shared_ptr<const geometry::IdSet> split_guard_ids;
  std::mutex occurrences_mutex;
  std::vector<instancing::RawInstanceOccurrence> occurrences;
  std::uint8_t tessellation_quality = 2;
  std::atomic<bool> nested_scope_seen{false};
  // A type with many representation maps has as many jobs, all on its one record: the record is
  // decoded for the first of them and its identity kept here for the rest, in every pass.
  core::IdHashMap<TypeIdentity> type_identities;
  // Set for the last pass: each job then gives back its thread's weld and orientation scratch,
  // which would otherwise stay (some tens of megabytes a thread) beside every mesh of the run at its
  // peak. Only between passes.
  bool release_scratch_after_job = false;
  // With it, each job also gives back the content's resident pages through this (the request's
  // drop_content_pages, when set): what the last pass's jobs read would otherwise stay resident at
  // the peak.
  const std::function<void()>* drop_content_pages = nullptr;
  // Records refused while the passes' appearance was resolved (each pass decodes it on its own).
  std::vector<std::uint32_t> appearance_refused;

  // One shard of each cache per pool thread (at least one).
  void make_shards(std::size_t threads);
  // Empties every shard's point and placement cache, giving their storage back. Only between
  // passes: no job may be running.
  void drop_worker_caches();
};

// ---- Jobs -------------------------------------------------------------------------------------

// GlobalId, Name and Representation from the job's decoded record.
void set_identity(EntityJob& job, const core::DecodedEntity& entity);

// Type priority of the lookup sort (higher first).
[[nodiscard]] int type_priority(const core::IfcType& type) noexcept;
void sort_by_priority(std::vector<EntityJob>& jobs);
void filter_phase(std::vector<EntityJob>& jobs, const IdSet& ids);

struct RouterSettings {
  double unit_scale = 1.0;
  geometry::Vec3d rtc_offset{0.0, 0.0, 0.0};
  std::uint8_t quality = 2;
  std::uint8_t local_frame = geometry::GeometryRouter::kLocalFrameUnset;
  bool skip_small_cuts = false;
};

[[nodiscard]] geometry::GeometryRouter build_router(const RouterSettings& settings, bool batch_local,
                                                    const PassContext& pass);

// One product job on the calling pool thread.
[[nodiscard]] std::vector<MeshData> run_job(const EntityJob& job, PassContext& pass);

// Sets the colour (and, on request, the presentation layer) of each job before its pass.
class AppearanceResolver {
 public:
  AppearanceResolver(core::IdHashMap<Rgba> element_colours, color_layer::LayerNames layer_names,
                     bool layers_wanted)
      : element_colours_(std::move(element_colours)),
        layer_names_(std::move(layer_names)),
        layers_wanted_(layers_wanted),
        caches_(std::make_unique<Caches>()) {}

  void resolve(EntityJob& job, const std::shared_ptr<const prepass::GeometryStyles>& styles,
               core::EntityDecoder& decoder);
  // Gives back the colours, the layer names and the memos: only once every job of the run has its
  // appearance.
  void release() { *this = AppearanceResolver({}, {}, layers_wanted_); }

 private:
  std::optional<std::string> layer_name_of(std::uint32_t representation, core::EntityDecoder& decoder);
  std::optional<std::string> search_layer(std::uint32_t representation, core::EntityDecoder& decoder);

  // The answers kept per representation and per record searched (on a large model some ten
  // thousand entries each, a few megabytes in all). They are filled on the calling thread and
  // released before the last pass; in pages of their own, releasing them gives the pages back,
  // where heap blocks would leave holes that the pool threads' meshes cannot fill.
  struct Caches {
    core::PageResource pages;
    std::pmr::unsynchronized_pool_resource pool{&pages};
    std::pmr::unordered_map<std::uint32_t, std::optional<Rgba>, core::SeededIdHash> colour{&pool};
    std::pmr::unordered_map<std::uint32_t, SharedOptional<std::string>, core::SeededIdHash> layer{&pool};
    color_layer::LayerMemo layer_memo{&pool};
    element_color::SourceMemo source_memo{&pool};
  };

  core::IdHashMap<Rgba> element_colours_;
  color_layer::LayerNames layer_names_;
  bool layers_wanted_ = false;
  const prepass::GeometryStyles* memo_styles_ = nullptr;
  std::unique_ptr<Caches> caches_;
};

// The colours the jobs run so far take under a new style map, where they differ from their own.
[[nodiscard]] std::vector<ColorUpdate> build_color_updates_for_jobs(std::span<const EntityJob> jobs,
                                                                    const prepass::GeometryStyles& styles,
                                                                    std::string_view bytes,
                                                                    const scan::ProcessingIndex& index,
                                                                    std::vector<std::uint32_t>& refused);

namespace pass {
// The job ranges of the passes: the first of the batch size (0 counts as 1), every later one of the
// larger of the pass size and the batch size; the last takes what is left.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t jobs, std::size_t batch_size,
                                                                      std::size_t pass_size);
// Identity (in parallel) and appearance (in job order) of one pass's jobs.
void populate_metadata(std::span<EntityJob> jobs, PassContext& context, AppearanceResolver& resolver,
                       core::EntityDecoder& main_decoder);
// Every job of the pass as a task of its own; each job's meshes, in job order. Left as the jobs gave
// them: where the run keeps its meshes, the records move once, straight to the kept list, rather
// than through a list of the pass's own as well.
using JobMeshes = std::vector<std::vector<MeshData>>;
[[nodiscard]] JobMeshes run(std::span<const EntityJob> jobs, PassContext& context);
}  // namespace pass

}  // namespace korvo::processing
