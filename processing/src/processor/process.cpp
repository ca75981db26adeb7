// The processing driver: a whole model from its bytes to the sink, in phases and passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <utility>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/geometry/mesh_memo.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "korvo/processing/process.hpp"
#include "pool.hpp"
#include "prepass.hpp"
#include "processor/diagnostics.hpp"
#include "processor/finish.hpp"
#include "processor/instancing.hpp"
#include "processor/opening_filter.hpp"
#include "processor/pass.hpp"
#include "processor/properties.hpp"
#include "processor/scan.hpp"
#include "trace.hpp"

namespace korvo::processing {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Placement {
  std::optional<std::vector<double>> site;
  std::optional<std::vector<double>> building;
  std::array<double, 3> origin_shift{0.0, 0.0, 0.0};
  MeshFrame frame;
};

std::optional<std::vector<double>> placement_of(const std::optional<prepass::DeferredSpan>& span,
                                                geometry::GeometryRouter& router, core::EntityDecoder& decoder) {
  if (!span) return std::nullopt;
  const auto entity = decoder.decode_at(span->start, span->end);
  if (!entity) return std::nullopt;
  const auto matrix = router.resolve_scaled_placement(*entity, decoder);
  if (!matrix) return std::nullopt;
  return std::vector<double>(matrix->m.begin(), matrix->m.end());
}

// The run's frame: site-local when the site is moved off the origin (whatever its rotation), else
// the detected offset of the file when it needs a shift, else the file's own coordinates.
Placement placement_phase(const scan::ScanOutput& scanned, const core::UnitScales& scales,
                          const ProcessingRequest& request, ProcessingSink& sink, core::EntityDecoder& decoder) {
  Placement out;
  geometry::GeometryRouter router = diagnostics::unit_router(scales);
  router.set_tessellation_quality(request.tessellation_quality);
  out.site = placement_of(scanned.first_site, router, decoder);
  out.building = placement_of(scanned.first_building, router, decoder);
  bool site_local = false;
  if (out.site && out.site->size() >= 16) {
    const auto& m = *out.site;
    site_local = std::abs(m[12]) > 1e-9 || std::abs(m[13]) > 1e-9 || std::abs(m[14]) > 1e-9;
  }
  std::optional<std::pair<bool, std::array<double, 3>>> detected;
  if (!site_local) detected = router.detect_rtc_offset_for_file(decoder.content(), decoder);
  if (site_local) {
    const auto& m = *out.site;
    MeshFrame::SiteLocal frame;
    for (std::size_t i = 0; i < 12; ++i) frame.rotation[i] = m[i];
    frame.translation = {m[12], m[13], m[14]};
    frame.last = m[15];
    out.origin_shift = frame.translation;
    out.frame = MeshFrame(frame);
  } else if (detected && detected->first &&
             std::any_of(detected->second.begin(), detected->second.end(), [](double v) { return std::abs(v) > 1e-9; })) {
    out.origin_shift = detected->second;
    out.frame = MeshFrame(MeshFrame::Offset{detected->second});
  }
  router.set_rtc_offset(out.origin_shift);
  std::optional<std::span<const double>> site_span;
  if (out.site) site_span = std::span<const double>(*out.site);
  const auto baked = native_to_baked(!site_local, site_span, out.origin_shift);
  sink.on_frame(out.frame, baked);
  return out;
}

// Gives a container's memory back: assigning an empty one would keep its capacity.
template <class T>
void release(T& value) {
  (void)std::exchange(value, T{});
}

// What the scan and the prepass gathered only to build the passes' own structures. Held on, it would
// stay beside the meshes to the end of the run, where their peak is: a few megabytes on a large
// model, some of it in lists large enough for blocks of their own that freeing hands straight back.
// The deferred style spans and the indexed colours stay for the style replay after the first pass,
// the georeferencing candidates for the end of the run, the jobs for the passes.
void release_prepared_inputs(scan::ScanOutput& scanned, prepass::ResolvedPrepass& prepass) {
  release(scanned.prepass);
  release(scanned.property_definitions);
  release(scanned.texture_maps);
  release(scanned.mapped_source_counts);
  release(scanned.omitted_type_records);
  release(prepass.styled_item_colours);
  release(prepass.material_representations);
  release(prepass.element_materials);
  release(prepass.void_index);
  release(prepass.opening_fillings);
}

}  // namespace

std::pair<ProcessingResult, bool> process_observed(std::string_view content, ProcessingRequest request,
                                                   ProcessingSink& sink);

ProcessingResult process(std::string_view content, ProcessingRequest request, ProcessingSink& sink) {
  return process_observed(content, std::move(request), sink).first;
}

std::pair<ProcessingResult, bool> process_observed(std::string_view content, ProcessingRequest request,
                                                   ProcessingSink& sink) {
  using trace::Level;
  const Clock::time_point total_clock = Clock::now();
  const Clock::time_point parse_clock = total_clock;
  ProcessingResult result;
  trace::Span pipeline_span(Level::Info, trace::kProcessor, "geometry_pipeline",
                            {{"byte_size", std::uint64_t{content.size()}}});
  trace::event(Level::Info, trace::kProcessor, "Starting IFC geometry processing",
               {{"content_size", std::uint64_t{content.size()}}});

  // ---- Scan and prepass ----
  const Clock::time_point scan_clock = Clock::now();
  auto main_decoder = std::make_unique<core::EntityDecoder>(
      request.prebuilt_index ? core::EntityDecoder::with_arc_index(content, request.prebuilt_index)
                             : core::EntityDecoder(content));
  main_decoder->enable_strict_reals();
  const bool defer_styles = request.prioritize && request.opening_filter == 0 && !request.presentation_layers;
  scan::ScanOutput scanned;
  std::shared_ptr<const scan::ProcessingIndex> index;
  prepass::ResolvedPrepass prepass;
  std::uint64_t omitted_properties = 0;
  std::uint64_t properties_ms = 0;
  {
    trace::Span span(Level::Info, trace::kProcessor, "scan_prepass");
    std::optional<scan::IndexBuilder> builder;
    if (!request.prebuilt_index) {
      builder.emplace(scan::IndexBuilder::for_length(content.size()));
      trace::event(Level::Debug, trace::kProcessor, "Entity index will be built inline during the scan");
    }
    scanned = scan::scan_entities(content, request, *main_decoder, builder ? &*builder : nullptr, builder.has_value());
    index = std::make_shared<const scan::ProcessingIndex>(builder ? std::move(*builder).finish()
                                                                  : scan::ProcessingIndex::from_hash(request.prebuilt_index));
    index->install(*main_decoder);
    // The space and zone properties are read on the pool while the calling thread resolves the
    // styles: the properties decode without the entity cache, so the two share the decoder safely,
    // and neither waits for the other.
    pool::run_beside(
        [&] {
          if (!request.space_properties) return;
          const Clock::time_point lookup_clock = Clock::now();
          omitted_properties =
              properties::resolve_space_zone_properties_lazy(scanned.jobs, *main_decoder, scanned.property_definitions)
                  .omitted;
          properties_ms = ms_since(lookup_clock);
        },
        [] {},
        [&] {
          const prepass::DecoderFactory make_decoder = [&] {
            core::EntityDecoder decoder = index->decoder(content);
            decoder.enable_strict_reals();
            return decoder;
          };
          prepass = prepass::resolve_prepass_with_style_seeds(scanned.prepass, *main_decoder, true, defer_styles,
                                                              std::nullopt, make_decoder);
        });
    span.record("total_entities", scanned.records);
    span.record("geometry_entities", std::uint64_t{scanned.jobs.size()});
    span.record("phase_ms", ms_since(scan_clock));
  }
  result.stats.entity_scan_time_ms = ms_since(scan_clock);

  if (!scanned.omitted_type_records.empty()) {
    trace::event(Level::Warn, trace::kProcessor,
                 "type records the full decoder rejects: their type geometry is omitted (#8341)",
                 {{"omitted_type_records", std::uint64_t{scanned.omitted_type_records.size()}}});
    sink.on_omitted_type_records(scanned.omitted_type_records);
  }

  // ---- Lookups ----
  std::vector<EntityJob>& jobs = scanned.jobs;
  {
    const Clock::time_point lookup_clock = Clock::now();
    trace::Span span(Level::Debug, trace::kProcessor, "lookup");
    if (request.space_properties) {
      result.stats.omitted_properties = omitted_properties;
      if (result.stats.omitted_properties != 0) {
        trace::event(Level::Warn, trace::kProcessor,
                     "Space and zone properties left out: the run's budget of property map bytes is spent",
                     {{"omitted_properties", result.stats.omitted_properties},
                      {"budget_bytes", properties::kByteBudget}});
      }
    }
    if (request.prioritize) sort_by_priority(jobs);
    result.stats.lookup_time_ms = properties_ms + ms_since(lookup_clock);
    span.record("phase_ms", result.stats.lookup_time_ms);
  }

  // ---- Filters ----
  prepass::merge_indexed_colours(prepass.geometry_styles, prepass.indexed_colours);
  opening_filter::FilterOutput filtered =
      opening_filter::apply_opening_filter(jobs, prepass.void_index, prepass.opening_fillings, prepass.geometry_styles,
                                           prepass.element_material_colours, *main_decoder, request.opening_filter);
  if (request.filter_ids) filter_phase(jobs, *request.filter_ids);
  // Every opening of the void relationships is a relation of the openings summary, whatever
  // became of it (skipped openings included), so that openings without an outcome show.
  std::vector<std::uint32_t> void_openings;
  for (const auto& [host, ids] : filtered.void_index) void_openings.insert(void_openings.end(), ids.begin(), ids.end());
  if (request.skip_openings) filtered.void_index.clear();
  const std::string schema(core::SchemaFamily::label_or_default(core::SchemaFamily::detect(content)));
  trace::event(Level::Info, trace::kProcessor, "Entity scanning complete",
               {{"total_entities", scanned.records},
                {"geometry_entities", std::uint64_t{jobs.size()}},
                {"voids", std::uint64_t{prepass.void_index.size()}},
                {"schema_version", schema}});
  result.metadata.schema_version = schema;
  result.metadata.total_entities = scanned.records;
  result.metadata.geometry_entities = jobs.size();

  // ---- Units ----
  core::UnitScales scales;
  {
    trace::Span span(Level::Debug, trace::kProcessor, "unit_scale");
    scales = core::UnitScales::resolve(content, scanned.first_project, *main_decoder);
    trace::event(Level::Debug, trace::kProcessor, "Resolved unit scales",
                 {{"length_unit_scale", scales.length_unit_scale},
                  {"plane_angle_to_radians", scales.plane_angle_to_radians}});
  }
  const bool unusable_unit = scales.unusable_length_factor.has_value();
  const double length_scale = unusable_unit ? 1.0 : scales.length_unit_scale;
  main_decoder->seed_unit_scales(length_scale, scales.plane_angle_to_radians);
  if (!unusable_unit) result.metadata.length_unit_scale = scales.length_unit_scale;
  result.metadata.unusable_length_unit = scales.unusable_length_factor;

  if (scanned.quick) {
    const QuickMetadataBootstrap bootstrap = std::move(*scanned.quick).finish(schema, scanned.records, length_scale);
    scanned.quick.reset();
    sink.on_bootstrap(bootstrap);
  }

  // ---- Preprocess ----
  std::uint64_t dropped_jobs = 0;
  Placement placement;
  std::shared_ptr<const geometry::material_layer_index::MaterialLayerIndex> layers;
  {
    const Clock::time_point preprocess_clock = Clock::now();
    trace::Span span(Level::Debug, trace::kProcessor, "preprocess");
    if (request.material_layers) {
      layers = std::make_shared<const geometry::material_layer_index::MaterialLayerIndex>(
          geometry::material_layer_index::MaterialLayerIndex::from_spans(scanned.prepass.rel_associates_material,
                                                                         *main_decoder));
    }
    if (unusable_unit) {
      dropped_jobs = jobs.size();
      jobs.clear();
    }
    placement = placement_phase(scanned, scales, request, sink, *main_decoder);
    result.stats.preprocess_time_ms = ms_since(preprocess_clock);
    span.record("phase_ms", result.stats.preprocess_time_ms);
  }
  result.stats.parse_time_ms = ms_since(parse_clock);
  trace::event(Level::Info, trace::kProcessor, "Parse phase complete, starting geometry extraction",
               {{"entity_scan_time_ms", result.stats.entity_scan_time_ms},
                {"lookup_time_ms", result.stats.lookup_time_ms},
                {"preprocess_time_ms", result.stats.preprocess_time_ms},
                {"parse_time_ms", result.stats.parse_time_ms}});
  result.site_placement = placement.site;
  result.building_placement = placement.building;
  result.metadata.origin_shift = placement.origin_shift;
  result.metadata.mesh_frame = placement.frame;
  result.metadata.has_rtc_offset = placement.frame.kind() != MeshFrame::Kind::RawIfc;
  result.stats.mesh_coordinate_space = static_cast<std::uint8_t>(placement.frame.kind());

  // ---- Pass preparation ----
  const Clock::time_point geometry_clock = Clock::now();
  core::IdHashMap<Rgba> element_colours;
  for (const auto& [element, colours] : prepass.element_material_colours) {
    if (const auto c = colours.preferred()) element_colours.emplace(element, *c);
  }
  AppearanceResolver resolver(std::move(element_colours), std::move(scanned.layer_names), request.presentation_layers);
  auto textures = std::make_shared<const geometry::texture::TextureIndex>(
      geometry::texture::build_texture_index(scanned.texture_maps, *main_decoder));
  const bool audit = sink.product_geometry_audit();

  PassContext pass;
  pass.index = index;
  pass.bytes = content;
  pass.skipped_fillings = std::move(filtered.skipped_fillings);
  pass.geometry_styles = std::make_shared<const prepass::GeometryStyles>(std::move(prepass.geometry_styles));
  pass.length_unit_scale = length_scale;
  pass.rtc_offset = placement.origin_shift;
  pass.plane_angle_scale = scales.plane_angle_to_radians;
  pass.material_layer_index = layers;
  pass.collectors = std::make_unique<diagnostics::DiagnosticCollectors>(audit);
  pass.collectors->set_void_openings(std::move(void_openings));
  pass.tessellation_quality = request.tessellation_quality;
  const bool instancing = request.instancing && request.keep_meshes && !placement.frame.is_site_local();
  if (instancing) {
    auto sources = std::make_shared<geometry::OutputInstancingMap>();
    for (const auto& [source, count] : scanned.mapped_source_counts) {
      if (count.first >= 2) sources->emplace(source, count);
    }
    pass.instancing_sources = std::move(sources);
    pass.split_guard_ids = style::indexed_colour_split_guard_ids(prepass.full_indexed_colours);
  }
  element::OwnedMeshProductionData data;
  data.voids = std::make_shared<const geometry::VoidIndex>(std::move(filtered.void_index));
  data.styles = pass.geometry_styles;
  data.indexed_colours = std::make_shared<const style::FullIndexedColours>(std::move(prepass.full_indexed_colours));
  data.material_colours =
      std::make_shared<const style::ElementMaterialColours>(std::move(prepass.element_material_colours));
  data.textures = textures;
  data.reach_memo = std::make_shared<element_color::ReachMemo>();
  if (placement.frame.is_site_local() && placement.site) {
    data.site_local_frame = std::make_shared<const std::vector<double>>(*placement.site);
  }
  pass.snapshot = std::make_unique<RunSnapshot>(element::ProductionModel::create(), std::move(data));
  pass.dedup_cache = geometry::GeometryRouter::new_dedup_cache();
  pass.brep_cache = geometry::GeometryRouter::new_brep_signature_cache();
  pass.mapped_cache = geometry::GeometryRouter::new_mapped_item_cache();
  pass.shared_items = geometry::GeometryRouter::new_shared_item_meshes();
  pass.alignments = geometry::alignment_store::make_store(*main_decoder);
  pass.shared_entities = std::make_shared<core::SharedEntities>(true);
  pass.make_shards(pool::thread_count());
  std::optional<finish::ModelFinishes> finishes;
  if (request.finishes) finishes.emplace(finish::ModelFinishes::from_spans(scanned.prepass.styled_items, index->decoder(content)));
  const std::size_t batch = request.batch_size == 0 ? 1 : request.batch_size;
  const std::size_t pass_size = std::max(request.pass_size, batch);
  std::vector<std::uint32_t> replay_refused = std::move(prepass.refused_ids);
  release_prepared_inputs(scanned, prepass);

  // ---- Passes ----
  {
    trace::Span span(Level::Info, trace::kProcessor, "geometry", {{"element_count", std::uint64_t{jobs.size()}}});
    const std::size_t job_count = jobs.size();
    const auto ranges = pass::ranges(job_count, request.batch_size, request.pass_size);
    // `jobs` holds the jobs from this one on (those of the passes before the last go before it).
    std::size_t first_held = 0;
    const auto slice_of = [&](std::size_t k) {
      return std::span<EntityJob>(jobs.data() + (ranges[k].first - first_held), ranges[k].second - ranges[k].first);
    };
    bool replayed = false;
    // Moves a pass's meshes, job by job, to the end of `to`; each job's emptied records go at once,
    // so that two sets of them are never held.
    const auto append = [](pass::JobMeshes& from, std::vector<MeshData>& to) {
      for (std::vector<MeshData>& list : from) {
        std::move(list.begin(), list.end(), std::back_inserter(to));
        std::vector<MeshData>().swap(list);
      }
      pass::JobMeshes().swap(from);
    };
    // Hands a finished pass to the result (where the run keeps its meshes) and to the sink, then,
    // after the first pass that gave meshes, replays the deferred styles.
    const auto emit = [&](std::size_t k, pass::JobMeshes& meshes) {
      std::size_t count = 0;
      for (const std::vector<MeshData>& list : meshes) {
        count += list.size();
        for (const MeshData& m : list) {
          result.stats.vertex_count += m.positions.size() / 3;
          result.stats.triangle_count += m.indices.size() / 3;
        }
      }
      if (count == 0) {
        pass::JobMeshes().swap(meshes);
        return;
      }
      const std::size_t size = k == 0 ? batch : pass_size;
      const std::size_t processed = ranges[k].second;
      result.stats.mesh_count += count;
      // The pass's meshes in one list: the kept list's end, where the run keeps them, else a list of
      // their own for the sink alone.
      std::vector<MeshData> handed;
      std::vector<MeshData>& list = request.keep_meshes ? result.meshes : handed;
      const std::size_t first = list.size();
      if (request.keep_meshes) {
        const std::size_t kept = first + count;
        if (kept > list.capacity()) {
          // The first pass's list at its own size; later, room for the whole run at the rate of
          // meshes per job so far, so that the records move once rather than again at every growth;
          // room that stays unused is never touched. The margin is wide: where the later jobs have
          // more meshes each (the railway files' last passes), a move at the last hand-over would
          // hold both copies of the records at the run's peak.
          const std::size_t expected = kept * job_count / processed;
          list.reserve(first == 0 ? kept : std::max({kept, expected + expected / 2, 2 * list.capacity()}));
        }
      } else {
        list.reserve(count);
      }
      append(meshes, list);
      for (std::size_t b = first; b < list.size(); b += size) {
        const std::span<const MeshData> out(list.data() + b, std::min(size, list.size() - b));
        if (finishes) {
          std::vector<std::optional<SpecularMaterial>> finish_list;
          finish_list.reserve(out.size());
          for (const MeshData& m : out) {
            finish_list.push_back(finishes->finish_for_mesh(m.express_id, m.geometry_item_id, m.color));
          }
          sink.on_finishes(finish_list);
        }
        sink.on_batch(out, processed, job_count);
      }
      scanned.scratch.reset();
      if (defer_styles && !replayed) {
        replayed = true;
        core::EntityDecoder replay = index->decoder(content);
        replay.enable_strict_reals();
        auto styles = std::make_shared<prepass::GeometryStyles>(
            prepass::resolve_styled_item_spans(prepass.deferred_styled_items, replay));
        const auto refused = replay.refused_ids();
        replay_refused.insert(replay_refused.end(), refused.begin(), refused.end());
        prepass::merge_indexed_colours(*styles, prepass.indexed_colours);
        pass.geometry_styles = styles;
        pass.snapshot->replace_styles(styles);
        const auto updates = build_color_updates_for_jobs(std::span<const EntityJob>(jobs.data(), ranges[k].second),
                                                          *styles, content, *index, replay_refused);
        if (!updates.empty()) sink.on_color_update(updates);
      }
    };
    // A pass runs on the pool while the calling thread hands the previous one to the sink and
    // fills the next one's identities and appearance, which are serial work that would otherwise
    // leave the pool idle between passes. Until the deferred styles are replayed the passes run one
    // after the other: the replay changes the styles that the next pass reads.
    // The next pass's identities and appearance are filled this many jobs at a time, so that a pass
    // that ends meanwhile is handed over within one such step.
    constexpr std::size_t kPopulateChunk = 128;
    std::size_t prepared = 0;  // passes whose jobs have their identities
    std::optional<std::size_t> pending;
    pass::JobMeshes pending_meshes;
    std::optional<geometry::ScopedLeanMeshMemos> lean_memos;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      if (request.cancel && request.cancel->load()) break;
      const bool overlap = !defer_styles || replayed;
      if (!overlap && pending) {
        emit(*pending, pending_meshes);
        pending.reset();
        if (request.cancel && request.cancel->load()) break;
      }
      // The file's pages the scan and the earlier passes touched would otherwise stay resident until
      // the run ends, on top of the meshes at their peak (the whole file, where the last passes read
      // a few per cent of it).
      if (k > 0 && request.drop_content_pages) request.drop_content_pages();
      // The run's peak is its end, when every mesh is held: the decoder caches that each pool thread
      // keeps (some megabytes a thread on a large model) go before the last pass, whose meshes then
      // take their room. That pass decodes again what it needs; a later pass would only refill them.
      // So do the weld and orientation scratch of each thread and the content's pages, after each job
      // of the last pass.
      if (k > 0 && k + 1 == ranges.size()) {
        pass.drop_worker_caches();
        // The weld and thin-triangle memos keep one recent result, not four per thread: what the
        // others would hold (megabytes of large meshes' arrays, some more at every thread) is room
        // for this pass's meshes, and the hits they would give are few in one pass.
        lean_memos.emplace();
        pass.release_scratch_after_job = true;
        pass.drop_content_pages = &request.drop_content_pages;
        // So do the appearance maps and the type identities, when the jobs of every pass, this one's
        // too, already have theirs.
        if (prepared == ranges.size()) {
          resolver.release();
          decltype(pass.type_identities)().swap(pass.type_identities);
        }
        // The run's decoder keeps cached every record that the scan, the prepass and the placement
        // decoded (a megabyte or more of a large model), and from here on serves only its settings:
        // a fresh one takes its place, and what it refused is counted with the replay's refusals.
        const std::vector<std::uint32_t> refused_so_far = main_decoder->refused_ids();
        replay_refused.insert(replay_refused.end(), refused_so_far.begin(), refused_so_far.end());
        main_decoder = std::make_unique<core::EntityDecoder>(index->decoder(content));
        main_decoder->enable_strict_reals();
        main_decoder->seed_unit_scales(length_scale, scales.plane_angle_to_radians);
        // So do the jobs of the earlier passes, once the style replay, which reads all of them, is
        // behind: this pass's jobs move to a list of their own.
        if (!defer_styles || replayed) {
          std::vector<EntityJob> held(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(ranges[k].first)),
                                      std::make_move_iterator(jobs.end()));
          jobs = std::move(held);
          first_held = ranges[k].first;
        }
      }
      if (prepared <= k) {
        pass::populate_metadata(slice_of(k), pass, resolver, *main_decoder);
        prepared = k + 1;
      }
      pass::JobMeshes meshes;
      bool cancelled_while_emitting = false;
      bool emitted_early = false;
      if (overlap) {
        // The pass's meshes go to the sink as soon as it ends, while the next pass is still being
        // prepared: the first batch would otherwise wait for the identities and appearance of a
        // whole pass of jobs (sixteen times the first one's), serial work that is not its own.
        std::atomic<bool> ran{false};
        pool::run_beside(
            [&] {
              meshes = pass::run(slice_of(k), pass);
              ran.store(true, std::memory_order_release);
            },
            [] {},
            [&] {
              if (pending) {
                emit(*pending, pending_meshes);
                pending.reset();
                cancelled_while_emitting = request.cancel && request.cancel->load();
              }
              if (cancelled_while_emitting) return;
              const auto emit_if_ran = [&] {
                if (emitted_early || !ran.load(std::memory_order_acquire)) return;
                emit(k, meshes);
                emitted_early = true;
              };
              if (k + 1 < ranges.size()) {
                const std::span<EntityJob> next = slice_of(k + 1);
                for (std::size_t from = 0; from < next.size(); from += kPopulateChunk) {
                  pass::populate_metadata(next.subspan(from, std::min(kPopulateChunk, next.size() - from)), pass,
                                          resolver, *main_decoder);
                  emit_if_ran();
                }
                prepared = k + 2;
              }
            });
      } else {
        meshes = pass::run(slice_of(k), pass);
      }
      // A cancel that came while the previous pass was handed over stops the run before this pass,
      // as it would have without the overlap: what this pass made is left out.
      if (cancelled_while_emitting) break;
      if (emitted_early) continue;
      pending = k;
      pending_meshes = std::move(meshes);
    }
    if (pending) emit(*pending, pending_meshes);
    result.stats.geometry_time_ms = ms_since(geometry_clock);
    span.record("mesh_count", result.stats.mesh_count);
    span.record("triangle_count", result.stats.triangle_count);
    span.record("backstop_count", pass.collectors->backstop_count());
    finishes.reset();

    // ---- End of run ----
    const geometry::router::diagnostics::CsgFailureMap failures = pass.collectors->take_csg_failures();
    std::unordered_map<std::string, std::uint64_t> by_reason;
    for (const auto& [product, list] : failures) {
      result.stats.total_csg_failures += list.size();
      for (const auto& f : list) ++by_reason[std::string(f.reason.label())];
    }
    result.stats.products_with_csg_failures =
        geometry::router::diagnostics::attribution::count_attributed_products(failures);
    span.record("total_csg_failures", result.stats.total_csg_failures);
    span.record("phase_ms", result.stats.geometry_time_ms);

    core::IdHashSet refused;
    for (const std::uint32_t id : main_decoder->refused_ids()) refused.insert(id);
    refused.insert(replay_refused.begin(), replay_refused.end());
    refused.insert(pass.appearance_refused.begin(), pass.appearance_refused.end());
    if (scales.unusable_length_factor) refused.insert(*scales.unusable_length_factor);
    result.stats.refused_records = refused.size();
    result.stats.refused_jobs = dropped_jobs + pass.collectors->refused_jobs();
    result.stats.backstop_count = pass.collectors->backstop_count();
    result.stats.point_cache_hits = pass.point_cache_hits.load();
    result.stats.point_cache_misses = pass.point_cache_misses.load();
    if (result.stats.total_csg_failures != 0) {
      diagnostics::finalize::warn_csg_failures(by_reason, result.stats.total_csg_failures,
                                               result.stats.products_with_csg_failures);
    }
    result.stats.diagnostics = diagnostics::finalize::finish(*pass.collectors, failures);
  }
  if (instancing) {
    std::vector<instancing::RawInstanceOccurrence> occurrences = std::move(pass.occurrences);
    result.instances = instancing::finalize_instances(std::move(occurrences), result.meshes,
                                                      instancing::SourceRegistry(pass.mapped_cache),
                                                      placement.origin_shift);
  }
  result.stats.total_time_ms = ms_since(total_clock);
  trace::event(Level::Info, trace::kProcessor, "Geometry processing complete",
               {{"meshes", std::uint64_t{result.meshes.size()}},
                {"instances", std::uint64_t{result.instances.size()}},
                {"vertices", result.stats.vertex_count},
                {"triangles", result.stats.triangle_count},
                {"backstop_count", result.stats.backstop_count},
                {"geometry_time_ms", result.stats.geometry_time_ms},
                {"total_time_ms", result.stats.total_time_ms}});

  // The large run structures go on pool threads while the georeferencing is read.
  {
    pool::run_beside([&main_decoder] { main_decoder.reset(); }, [&pass] { pass.dedup_cache.reset(); },
                     [&] {
                       core::EntityDecoder georef = index->decoder(content);
                       result.metadata.georeferencing =
                           georeferencing::extract_georeferencing_from_candidates(georef, scanned.georef_candidates);
                     });
  }
  return {std::move(result), pass.nested_scope_seen.load()};
}

}  // namespace korvo::processing
