/*
 * Prepares product jobs and runs them in passes, giving each job a geometry router of its own.
 * pass::ranges splits the job list, pass::populate_metadata fills in identities and then colours
 * and layers through AppearanceResolver, and pass::run sends the jobs to run_job on the pool. The
 * jobs share the PassContext: its cache shards and occurrence list are guarded by mutexes, its hit
 * counters are atomic, and other findings go to its collectors. make_shards must come before the
 * first job, because a job picks its shard modulo their number.
 */
#include "processor/pass.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <variant>

#include "element/session.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/resource.hpp"
#include "pool.hpp"

namespace korvo::processing {

void RunSnapshot::replace_styles(std::shared_ptr<const prepass::GeometryStyles> styles) {
  data_.styles = std::move(styles);
  // The snapshot is taken again from the changed data; otherwise current_ would still be the one
  // made with the former styles.
  current_ = model_.snapshot(data_);
}

// Replaces the shards with new, empty ones, at least one so that the modulo in WorkerCacheGuard
// has a divisor. No job may be running, since it would hold a lock inside a shard destroyed here.
void PassContext::make_shards(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  point_caches.clear();
  placement_caches.clear();
  for (std::size_t i = 0; i < threads; ++i) {
    // Held by pointer because a shard contains a mutex and cannot be moved when the vector grows.
    point_caches.push_back(std::make_unique<CacheShard<std::array<double, 3>>>());
    placement_caches.push_back(std::make_unique<CacheShard<std::array<double, 16>>>());
  }
}

// Waits for each shard's lock, so a shard in use is emptied after its job has put the caches back.
// Swapping with a new map gives the memory up, where clearing might keep it.
void PassContext::drop_worker_caches() {
  for (const auto& shard : point_caches) {
    const std::lock_guard lock(shard->mutex);
    core::IdMap<std::array<double, 3>>().swap(shard->map);
  }
  for (const auto& shard : placement_caches) {
    const std::lock_guard lock(shard->mutex);
    core::IdMap<std::array<double, 16>>().swap(shard->map);
  }
}

void set_identity(EntityJob& job, const core::DecodedEntity& entity) {
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    const core::AttributeValue* v = entity.get(i);
    const auto t = core::optional_text(v == nullptr ? std::nullopt : v->as_string());
    return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
  };
  job.global_id = text(0);
  job.name = text(2);
  // Reset first, so that a record too short to have attribute 6 leaves no earlier representation
  // behind.
  job.representation.reset();
  if (entity.size() >= 7) job.representation = entity.get(6)->as_entity_ref();
}

// Higher values run earlier. Types not listed get 50, which puts them after the structural types
// but before doors and windows (30) and furnishing (10).
int type_priority(const core::IfcType& type) noexcept {
  using core::IfcType;
  switch (type.kind()) {
    case IfcType::IfcWall:
    case IfcType::IfcWallStandardCase: return 100;
    case IfcType::IfcSlab: return 95;
    case IfcType::IfcColumn: return 90;
    case IfcType::IfcBeam: return 85;
    case IfcType::IfcRoof: return 80;
    case IfcType::IfcStair:
    case IfcType::IfcStairFlight: return 75;
    case IfcType::IfcCurtainWall: return 70;
    case IfcType::IfcFooting:
    case IfcType::IfcPile: return 65;
    case IfcType::IfcDoor:
    case IfcType::IfcWindow: return 30;
    case IfcType::IfcFurnishingElement: return 10;
    default: return 50;
  }
}

void sort_by_priority(std::vector<EntityJob>& jobs) {
  if (jobs.size() < 2) return;
  // The stable sort keeps the incoming order within a priority: window, wall A, slab, wall B
  // becomes wall A, wall B, slab, window.
  std::stable_sort(jobs.begin(), jobs.end(), [](const EntityJob& a, const EntityJob& b) {
    return type_priority(a.ifc_type) > type_priority(b.ifc_type);
  });
}

void filter_phase(std::vector<EntityJob>& jobs, const IdSet& ids) {
  std::erase_if(jobs, [&](const EntityJob& job) { return !ids.contains(job.express_id); });
}

// Builds a router that works with the pass's shared caches, so geometry prepared for one job can
// serve others. The optional parts are connected only when the pass has them.
geometry::GeometryRouter build_router(const RouterSettings& settings, bool batch_local, const PassContext& pass) {
  geometry::GeometryRouter router;
  router.set_unit_scale(settings.unit_scale);
  router.set_rtc_offset(settings.rtc_offset);
  router.set_tessellation_quality(settings.quality);
  router.write_local_frame_mode(settings.local_frame);
  router.set_skip_small_cuts(settings.skip_small_cuts);
  // Batch-local instancing takes effect only if the pass has instancing sources, whatever the
  // caller asks for.
  router.set_instancing_batch_local(batch_local && pass.instancing_sources != nullptr);
  router.enable_content_dedup_shared(pass.dedup_cache);
  router.enable_shared_brep_signature_cache(pass.brep_cache);
  router.enable_shared_mapped_item_cache(pass.mapped_cache);
  if (pass.shared_items) router.enable_shared_item_meshes(pass.shared_items);
  if (pass.material_layer_index) router.set_material_layer_index(pass.material_layer_index);
  if (pass.instancing_sources) {
    router.enable_output_instancing(pass.instancing_sources);
    // The split guard matters only together with output instancing, so its ids are ignored when
    // there are no instancing sources.
    if (pass.split_guard_ids) router.enable_indexed_colour_split_guard(pass.split_guard_ids);
  }
  return router;
}

namespace {

// A job's decoder with the warm caches of its thread's shards, which get the caches back when the
// job ends. A shard held by another job is not waited for: the job then starts with empty caches.
class WorkerCacheGuard {
 public:
  // Thread index 9 with 4 shards uses shard 1, so two threads can meet at one shard. The two locks
  // are tried separately, and a job may get one cache warm and the other empty.
  WorkerCacheGuard(PassContext& pass, std::size_t shard)
      : points_lock_(pass.point_caches[shard % pass.point_caches.size()]->mutex, std::try_to_lock),
        placements_lock_(pass.placement_caches[shard % pass.placement_caches.size()]->mutex, std::try_to_lock),
        points_slot_(points_lock_.owns_lock() ? &pass.point_caches[shard % pass.point_caches.size()]->map : nullptr),
        placements_slot_(placements_lock_.owns_lock()
                             ? &pass.placement_caches[shard % pass.placement_caches.size()]->map
                             : nullptr),
        decoder_(pass.index->decoder(pass.bytes)) {
    decoder_.enable_strict_reals();
    if (pass.shared_entities) decoder_.set_shared_entities(pass.shared_entities);
    // The exchange leaves an empty map in the shard while the decoder owns the contents; the lock
    // held by this guard keeps others from seeing that state.
    if (points_slot_ != nullptr) decoder_.set_point_cache(std::exchange(*points_slot_, {}));
    if (placements_slot_ != nullptr) decoder_.set_placement_transform_cache(std::exchange(*placements_slot_, {}));
    decoder_.seed_unit_scales(pass.length_unit_scale, pass.plane_angle_scale);
  }
  WorkerCacheGuard(const WorkerCacheGuard&) = delete;
  WorkerCacheGuard& operator=(const WorkerCacheGuard&) = delete;
  // The body runs before the members are destroyed, so the caches go back while the locks are
  // still held. This covers the early returns of run_job too.
  ~WorkerCacheGuard() {
    if (points_slot_ != nullptr) *points_slot_ = decoder_.take_point_cache();
    if (placements_slot_ != nullptr) *placements_slot_ = decoder_.take_placement_transform_cache();
  }
  core::EntityDecoder& decoder() noexcept { return decoder_; }

 private:
  // The locks must stay declared before the slots: members are initialised in declaration order,
  // and the slots ask whether the locks were obtained.
  std::unique_lock<std::mutex> points_lock_;
  std::unique_lock<std::mutex> placements_lock_;
  // Null when another job holds the shard; nothing is then taken from it or put back.
  core::IdMap<std::array<double, 3>>* points_slot_;
  core::IdMap<std::array<double, 16>>* placements_slot_;
  core::EntityDecoder decoder_;
};

std::size_t current_thread_index() { return pool::thread_index(); }

// A NaN channel makes two colours differ, even when both hold it.
bool colours_differ(const Rgba& a, const Rgba& b) { return !(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a); }

}  // namespace

// Meshes one job and returns its meshes, while occurrences, counts and failures go to the pass. A
// skipped filling or a record that cannot be decoded gives no meshes.
std::vector<MeshData> run_job(const EntityJob& job, PassContext& pass) {
  if (geometry::resource::ambient_scope_active()) pass.nested_scope_seen.store(true, std::memory_order_relaxed);
  WorkerCacheGuard guard(pass, current_thread_index());
  // Works from its destructor so that each way out of the job releases the scratch memory. It is
  // declared before the router and the session, which are therefore gone by the time it runs.
  struct ScratchRelease {
    bool on;
    const std::function<void()>* drop_pages;
    ~ScratchRelease() {
      if (!on) return;
      geometry::mesh_weld::release_weld_scratch();
      geometry::release_orient_scratch();
      if (drop_pages != nullptr && *drop_pages) (*drop_pages)();
    }
  } const scratch_release{pass.release_scratch_after_job, pass.drop_content_pages};
  const geometry::alignment_store::Scope alignments(pass.alignments);
  if (pass.skipped_fillings.contains(job.express_id)) return {};
  core::EntityDecoder& decoder = guard.decoder();
  // The worker's decoder serves many jobs and its point-cache counters run on across them: the
  // job's own lookups are what it adds beyond these.
  const std::uint64_t hits_before = decoder.point_cache_hits();
  const std::uint64_t misses_before = decoder.point_cache_misses();
  const auto entity = decoder.decode_at(job.record_start, job.record_end);
  if (!entity) {
    // A record counts as refused only if the decoder refused some id; otherwise a failed decode
    // just gives no meshes.
    if (!decoder.refused_ids().empty()) pass.collectors->count_refused_job();
    return {};
  }
  // The local frame mode and the skipping of small cuts stay at the defaults of RouterSettings,
  // and batch-local instancing is off.
  RouterSettings settings;
  settings.unit_scale = pass.length_unit_scale;
  settings.rtc_offset = pass.rtc_offset;
  settings.quality = pass.tessellation_quality;
  geometry::GeometryRouter router = build_router(settings, false, pass);

  element::ElementMeshMetadata metadata{job.attributes, job.global_id, job.name, job.layer};
  element::ElementMeshJob element;
  // A type-geometry job meshes its one representation map; a product job leaves type_maps unset.
  if (job.type_map) element.type_maps = std::vector<std::pair<std::uint32_t, std::uint8_t>>{{*job.type_map, 1}};
  element.ifc_type = job.ifc_type;
  // The element points at locals of this function, so the entity and metadata must live until the
  // session has finished.
  element.entity = &*entity;
  element.metadata = &metadata;
  element.colour_override = job.color;
  element.express_id = job.express_id;

  element::SessionJob session{pass.snapshot->context(), &element, element::SessionOptions{}, &router};
  auto produced = element::with_source_resources(decoder, session);
  if (!produced) return scan::refused_by_context();

  // Gets the result while it is still whole: the failures, occurrences and meshes are moved out of
  // it further down.
  pass.collectors->drain_job(job.express_id, router, decoder, *produced);
  // A counter below its earlier value must have restarted, so its whole value is taken: from 100
  // to 130 gives 30, from 100 to 12 gives 12.
  const auto since = [](std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; };
  const std::uint64_t hits = since(decoder.point_cache_hits(), hits_before);
  const std::uint64_t misses = since(decoder.point_cache_misses(), misses_before);
  if (hits + misses != 0) {
    // Relaxed order is enough for plain totals that no other data depends on.
    pass.point_cache_hits.fetch_add(hits, std::memory_order_relaxed);
    pass.point_cache_misses.fetch_add(misses, std::memory_order_relaxed);
  }
  pass.collectors->absorb_produced(produced->degenerate_dropped, std::move(produced->csg_failures));
  pass.collectors->drain_router(router);
  if (!produced->occurrences.empty()) {
    // Jobs append in the order they reach the lock, so the list has no fixed order across jobs.
    std::lock_guard lock(pass.occurrences_mutex);
    std::move(produced->occurrences.begin(), produced->occurrences.end(), std::back_inserter(pass.occurrences));
  }
  return std::move(produced->meshes);
}

// ---- Appearance ---------------------------------------------------------------------------------

void AppearanceResolver::resolve(EntityJob& job, const std::shared_ptr<const prepass::GeometryStyles>& styles,
                                 core::EntityDecoder& decoder) {
  // Needs the identity to be set first: without a representation the job keeps its colour and
  // layer as they are.
  if (!job.representation) return;
  const std::uint32_t r = *job.representation;
  // Style maps are told apart by address. The layer caches are kept on a change, since layer names
  // do not depend on styles.
  if (memo_styles_ != styles.get()) {
    // Search answers hold for one style map only.
    caches_->source_memo.clear();
    caches_->colour.clear();
    memo_styles_ = styles.get();
  }
  auto cached = caches_->colour.find(r);
  if (cached == caches_->colour.end()) {
    std::optional<Rgba> colour;
    if (styles) {
      if (const auto source = element_color::product_shape_style_source(r, element_color::styled_by(*styles), decoder,
                                                                         &caches_->source_memo)) {
        if (const auto it = styles->find(*source); it != styles->end()) colour = it->second.color;
      }
    }
    // A missing colour is cached as well, so a shape without a style is searched once per style
    // map.
    cached = caches_->colour.emplace(r, colour).first;
  }
  // The style found through the shape comes first, then the element's own colour; with neither,
  // the job keeps the colour it had.
  if (cached->second) {
    job.color = *cached->second;
  } else if (const auto it = element_colours_.find(job.express_id); it != element_colours_.end()) {
    job.color = it->second;
  }
  if (!layers_wanted_) return;
  auto layer = caches_->layer.find(r);
  if (layer == caches_->layer.end()) layer = caches_->layer.emplace(r, layer_name_of(r, decoder)).first;
  job.layer = layer->second;
}

// Tries the shape's representations in list order and returns the first name found. An empty memo
// entry means that the representation is known to have none.
std::optional<std::string> AppearanceResolver::layer_name_of(std::uint32_t representation,
                                                             core::EntityDecoder& decoder) {
  const auto shape = decoder.decode_by_id(representation);
  if (!shape) return std::nullopt;
  const core::AttributeValue* reps = shape->get(2);
  if (reps == nullptr || reps->as_list() == nullptr) return std::nullopt;
  for (const auto& item : *reps->as_list()) {
    const auto u = item.as_entity_ref();
    if (!u) continue;
    if (const auto memo = caches_->layer_memo.find(*u); memo != caches_->layer_memo.end()) {
      if (memo->second) return memo->second;
      continue;
    }
    if (auto name = search_layer(*u, decoder)) return name;
  }
  return std::nullopt;
}

// A depth-first search with its own stack, so deep nesting cannot exhaust the call stack. It
// alternates between representations and their items, and follows mapped items into further
// representations.
std::optional<std::string> AppearanceResolver::search_layer(std::uint32_t start, core::EntityDecoder& decoder) {
  struct RepEntry {
    std::uint32_t rep;
    std::optional<std::uint32_t> parent;
  };
  struct ItemEntry {
    std::uint32_t item;
    // The representation that holds the item; a name found on the item is credited to it.
    std::uint32_t rep;
  };
  using Entry = std::variant<RepEntry, ItemEntry>;
  std::vector<Entry> stack{RepEntry{start, std::nullopt}};
  core::IdHashSet visited;
  std::vector<std::uint32_t> visited_order;
  // Links a mapped representation to the one whose item led to it, so that a hit can be traced
  // back towards the start.
  core::IdHashMap<std::uint32_t> parents;
  auto hit = [&](std::uint32_t at, const std::string& name) {
    color_layer::memoise_hit(at, name, parents, visited_order, caches_->layer_memo);
    return std::optional<std::string>(name);
  };
  while (!stack.empty()) {
    // Copied rather than referenced, because the pop and the later pushes would leave a reference
    // dangling.
    const Entry entry = stack.back();
    stack.pop_back();
    if (const auto* rep = std::get_if<RepEntry>(&entry)) {
      // Skipping a representation already met also ends cycles of mapped items.
      if (!visited.insert(rep->rep).second) continue;
      visited_order.push_back(rep->rep);
      if (rep->parent) parents.emplace(rep->rep, *rep->parent);
      if (const auto memo = caches_->layer_memo.find(rep->rep); memo != caches_->layer_memo.end()) {
        if (memo->second) return hit(rep->rep, *memo->second);
        continue;
      }
      // A name on the representation itself wins over the names of its items.
      if (const auto named = layer_names_.find(rep->rep); named != layer_names_.end()) return hit(rep->rep, named->second);
      const auto decoded = decoder.decode_by_id(rep->rep);
      if (!decoded) continue;
      const auto items = decoded->get_refs(3);
      if (!items) continue;
      // Pushed in reverse so that they are popped in list order: items 5, 6, 7 go on as 7, 6, 5,
      // and whatever 5 leads to is searched before 6.
      for (auto it = items->rbegin(); it != items->rend(); ++it) stack.push_back(ItemEntry{*it, rep->rep});
      continue;
    }
    const auto& item = std::get<ItemEntry>(entry);
    if (const auto named = layer_names_.find(item.item); named != layer_names_.end()) return hit(item.rep, named->second);
    const auto decoded = decoder.decode_by_id(item.item);
    // Items other than mapped ones lead no further.
    if (!decoded || decoded->ifc_type != core::IfcType::IfcMappedItem) continue;
    const auto source = decoded->get(0) == nullptr ? std::nullopt : decoded->get(0)->as_entity_ref();
    if (!source) continue;
    const auto map = decoder.decode_by_id(*source);
    if (!map || map->size() < 2) continue;
    if (const auto mapped = map->get(1)->as_entity_ref()) stack.push_back(RepEntry{*mapped, item.rep});
  }
  // The stack ran empty without a hit, so none of the visited representations leads to a name;
  // remembering this spares later searches the same walk.
  for (const std::uint32_t id : visited_order) caches_->layer_memo.insert_or_assign(id, std::nullopt);
  return std::nullopt;
}

// Looks the jobs' colours up again in the given styles and reports those that changed. The jobs
// themselves are not modified, and ids the decoder refused are appended to the caller's list.
std::vector<ColorUpdate> build_color_updates_for_jobs(std::span<const EntityJob> jobs,
                                                      const prepass::GeometryStyles& styles, std::string_view bytes,
                                                      const scan::ProcessingIndex& index,
                                                      std::vector<std::uint32_t>& refused) {
  std::vector<ColorUpdate> updates;
  core::EntityDecoder decoder = index.decoder(bytes);
  decoder.enable_strict_reals();
  const element_color::StylePredicate has_style = element_color::styled_by(styles);
  // Can be shared by the jobs because the style predicate stays the same throughout this call.
  element_color::SourceMemo memo;
  for (const EntityJob& job : jobs) {
    std::optional<std::uint32_t> source;
    // A type-geometry job is coloured from its own representation map, not from attribute 6 of its
    // record.
    if (job.type_map) {
      source = element_color::representation_map_style_source(*job.type_map, has_style, decoder, &memo);
    } else {
      const auto entity = decoder.decode_at(job.record_start, job.record_end);
      if (!entity || entity->size() < 7) continue;
      const auto shape = entity->get(6)->as_entity_ref();
      if (!shape) continue;
      source = element_color::product_shape_style_source(*shape, has_style, decoder, &memo);
    }
    if (!source) continue;
    const auto it = styles.find(*source);
    if (it == styles.end()) continue;
    if (colours_differ(it->second.color, job.color)) updates.emplace_back(job.express_id, it->second.color);
  }
  const auto ids = decoder.refused_ids();
  refused.insert(refused.end(), ids.begin(), ids.end());
  return updates;
}

namespace pass {

// Splits the jobs into consecutive half-open ranges, the first of batch_size and the later ones at
// least as large. Ten jobs with batch size 3 and pass size 4 give (0, 3), (3, 7), (7, 10); no jobs
// give no ranges.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t jobs, std::size_t batch_size,
                                                        std::size_t pass_size) {
  // A batch size of zero becomes one, as the loop would otherwise not advance.
  const std::size_t batch = batch_size == 0 ? 1 : batch_size;
  const std::size_t later = std::max(pass_size, batch);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t start = 0; start < jobs;) {
    // Counted from what is left, so that the largest pass size cannot wrap the end.
    const std::size_t end = start + std::min(out.empty() ? batch : later, jobs - start);
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// Fills identities first, in parallel, then resolves appearance, which reads the representation
// set there. Type identities are kept in the context, so later passes can copy them without
// decoding.
void populate_metadata(std::span<EntityJob> jobs, PassContext& context, AppearanceResolver& resolver,
                       core::EntityDecoder& main_decoder) {
  const auto take_known = [&](EntityJob& job) {
    const auto known = context.type_identities.find(job.express_id);
    // The record position is compared too, because two records may carry the same express id.
    if (known == context.type_identities.end() || known->second.record_start != job.record_start) return false;
    job.global_id = known->second.global_id;
    job.name = known->second.name;
    job.representation = known->second.representation;
    return true;
  };
  // The jobs to decode: every job without an identity, but of the type-geometry jobs only the first
  // of each type record; the others copy its identity afterwards.
  std::vector<std::size_t> decode;
  std::vector<std::size_t> copies;
  core::IdHashSet first_of_type;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EntityJob& job = jobs[i];
    // A job that already has any part of an identity is left as it is.
    if (job.global_id || job.name || job.representation) continue;
    if (job.type_map) {
      if (take_known(job)) continue;
      if (!first_of_type.insert(job.express_id).second) {
        copies.push_back(i);
        continue;
      }
    }
    decode.push_back(i);
  }
  // No lock is needed: the indices in decode are distinct, so a task writes only to its own jobs,
  // and the decoder belongs to one range.
  pool::for_each_range(decode.size(), 64, [&](std::size_t begin, std::size_t end) {
    std::optional<core::EntityDecoder> decoder;
    for (std::size_t k = begin; k != end; ++k) {
      EntityJob& job = jobs[decode[k]];
      if (!decoder) decoder.emplace(context.index->decoder(context.bytes));
      // Decoded without caching, as the record is needed just this once. On failure the identity
      // stays empty.
      if (const auto entity = decoder->decode_at_uncached(job.record_start, job.record_end)) set_identity(job, *entity);
    }
  });
  // Done after the parallel part, so type_identities is written by one thread. Three jobs of one
  // type record mean one decode here and two copies below.
  for (const std::size_t i : decode) {
    const EntityJob& job = jobs[i];
    if (!job.type_map) continue;
    context.type_identities.try_emplace(job.express_id,
                                        TypeIdentity{job.record_start, job.global_id, job.name, job.representation});
  }
  for (const std::size_t i : copies) {
    if (!take_known(jobs[i])) {
      // Another record under the same id: decoded on its own.
      EntityJob& job = jobs[i];
      core::EntityDecoder decoder = context.index->decoder(context.bytes);
      if (const auto entity = decoder.decode_at_uncached(job.record_start, job.record_end)) set_identity(job, *entity);
    }
  }
  // The appearance search decodes representations and their items by id. Through a decoder of the
  // pass's own, what it decodes goes with the pass: the run's decoder would keep every one of those
  // records cached to the end of the run, beside the meshes. What it refuses is kept for the run's
  // count, as the run's decoder would have kept it.
  core::EntityDecoder decoder = context.index->decoder(context.bytes);
  // The pass's decoder must read reals as strictly as the run's decoder would.
  if (main_decoder.strict_reals()) decoder.enable_strict_reals();
  decoder.seed_unit_scales(context.length_unit_scale, context.plane_angle_scale);
  // One job after another, since the resolver's caches are shared between jobs and not locked
  // here.
  for (EntityJob& job : jobs) resolver.resolve(job, context.geometry_styles, decoder);
  const std::vector<std::uint32_t> refused = decoder.refused_ids();
  context.appearance_refused.insert(context.appearance_refused.end(), refused.begin(), refused.end());
}

JobMeshes run(std::span<const EntityJob> jobs, PassContext& context) {
  // Sized beforehand so that tasks write to separate slots without a lock; result i belongs to
  // jobs[i] whatever order they finish in.
  JobMeshes per_job(jobs.size());
  // Each job is a task of its own, isolated: a thread waiting inside one job must not pick up
  // another while the first job's per-thread scopes are installed.
  pool::for_each_index(jobs.size(), [&](std::size_t i) { per_job[i] = run_job(jobs[i], context); });
  return per_job;
}

}  // namespace pass
}  // namespace korvo::processing
