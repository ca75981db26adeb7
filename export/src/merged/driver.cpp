// The merged export driver: header, unit modes, the per-model plans and the record steps, warnings,
// and the check that every reference of the output resolves.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <tbb/task_arena.h>

#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/guid.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/merged.hpp"
#include "korvo/exports/schema.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step/output_buffer.hpp"

namespace korvo::exports::merged {

// ---- header and units

namespace header {

std::string output_schema(const std::vector<MergedModel>& models, const MergedOptions& options) {
  if (options.schema) return *options.schema;
  if (!models.empty()) {
    if (auto declared = core::header::declared_schema(models.front().bytes); declared && !declared->empty()) {
      return std::move(*declared);
    }
  }
  return "IFC4";
}

void merged_header(std::string& out, const MergedOptions& options, std::string_view schema_label) {
  const std::string_view written = options.schema && *options.schema == "IFC4X3" ? "IFC4X3_ADD2" : schema_label;
  out.append("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((");
  out.append(step_text::quoted(options.description));
  out.append("),'2;1');\nFILE_NAME('','',(''),(''),");
  out.append(step_text::quoted(options.application));
  out.append(",'korvo-export','');\nFILE_SCHEMA((");
  out.append(step_text::quoted(written));
  out.append("));\nENDSEC;\nDATA;\n");
}

}  // namespace header

namespace units {

double model_scale(std::string_view bytes) {
  core::EntityDecoder decoder(bytes);
  const double s = decoder.length_unit_scale();
  return std::isfinite(s) && s > 0 ? s : 1.0;
}

double model_scale(const ModelIndex& index) {
  // The decoder reads the unit through the project's references only: an index of the records the
  // project reaches serves it as a whole-file index would, without a second scan of the file. The
  // project is the one the decoder itself would find (the quick search, confirmed by the record's
  // keyword, else the first IFCPROJECT record).
  std::optional<std::uint32_t> project = core::project_locator::find_project_id(index.bytes);
  if (project && index.type_of(*project) != "IFCPROJECT") project.reset();
  if (!project) project = core::project_locator::scan_for_project_id(index.bytes);
  core::HashEntityIndex reached;
  if (project) {
    std::vector<std::uint32_t> stack{*project};
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      if (reached.contains(id)) continue;
      const step_index::Span* span = index.span_of(id);
      if (span == nullptr) continue;
      reached.insert_or_assign(id, core::ByteSpan{span->start, span->end});
      const auto line = index.line_bytes(id);
      if (!line) continue;
      for (const RefSpan& r : step_text::ref_spans(*line)) {
        if (r.valid && !reached.contains(r.id)) stack.push_back(r.id);
      }
    }
  }
  auto decoder = core::EntityDecoder::with_index(index.bytes, std::move(reached));
  const double s = decoder.length_unit_scale();
  return std::isfinite(s) && s > 0 ? s : 1.0;
}

std::vector<ModelUnitMode> resolve_model_modes(const std::vector<double>& scales, std::uint8_t unit_reconciliation) {
  std::vector<ModelUnitMode> modes;
  if (scales.empty()) return modes;
  const double b = scales.front();
  modes.push_back(ModelUnitMode{b, true, false, false});
  for (std::size_t k = 1; k < scales.size(); ++k) {
    const double s = scales[k];
    if (unit_reconciliation == 2) {
      modes.push_back(ModelUnitMode{b, true, false, false});
    } else if (s == b || std::abs(s - b) <= 1e-6 * std::max(s, std::abs(b))) {
      modes.push_back(ModelUnitMode{s, true, false, false});
    } else {
      modes.push_back(ModelUnitMode{s, false, true, unit_reconciliation == 1});
    }
  }
  return modes;
}

std::vector<ModelUnitMode> resolve_model_modes(const std::vector<MergedModel>& models, double base_scale,
                                               std::uint8_t unit_reconciliation) {
  std::vector<double> scales;
  for (std::size_t k = 0; k < models.size(); ++k) scales.push_back(k == 0 ? base_scale : model_scale(models[k].bytes));
  return resolve_model_modes(scales, unit_reconciliation);
}

}  // namespace units

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// A set of merged ids: a bitmap while the id range is small, a hash set beyond.
class MergedIdSet {
 public:
  explicit MergedIdSet(std::uint64_t range) {
    if (range <= (std::uint64_t{1} << 28)) bits_.resize(static_cast<std::size_t>(range / 64 + 1), 0);
  }
  void insert(std::uint32_t id) {
    if (!bits_.empty() && id / 64 < bits_.size()) {
      bits_[id / 64] |= std::uint64_t{1} << (id % 64);
    } else {
      others_.insert(id);
    }
  }
  [[nodiscard]] bool contains(std::uint32_t id) const {
    if (!bits_.empty() && id / 64 < bits_.size()) return (bits_[id / 64] >> (id % 64)) & 1;
    return others_.contains(id);
  }

 private:
  std::vector<std::uint64_t> bits_;
  core::IdHashSet others_;
};

// The keyword of a record, upper case.
std::string keyword_of(std::string_view record) {
  const auto head = step_record_frame::record_head(record);
  if (!head) return {};
  return core::unicode::to_ascii_upper(record.substr(head->keyword_start, head->keyword_end - head->keyword_start));
}

}  // namespace

MergedExport export_merged_models(const std::vector<MergedModel>& models, const MergedOptions& options) {
  MergedExport result;
  MergedStats& stats = result.stats;
  std::string& out = result.bytes;
  stats.models = models.size();

  // 1. Output schema and header.
  const std::string output = header::output_schema(models, options);
  header::merged_header(out, options, output);
  if (models.empty()) {
    out.append("ENDSEC;\nEND-ISO-10303-21;\n");
    return result;
  }
  const bool ifc2x3_output = schema::canonical_label(output) == "IFC2X3";
  std::uint64_t total_bytes = 0;
  for (const MergedModel& m : models) total_bytes += m.bytes.size();
  // Renumbered references of the later models grow by a digit or two, so the output is a little
  // larger than its inputs: room for that, so that the buffer is never moved while writing.
  step::reserve_output(out, out.size() + total_bytes + total_bytes / 16 + 65536);

  // 2. The first model's project, shared top records and spatial lookup.
  MergeContext ctx;
  ctx.site_mode = options.merge_sites;
  ctx.building_mode = options.merge_buildings;
  ctx.storey_mode = options.merge_storeys;
  // Every model's index, built once: it serves the length unit here and the model's turn below.
  std::vector<std::optional<ModelIndex>> indexes(models.size());
  for (std::size_t k = 0; k < models.size(); ++k) indexes[k].emplace(ModelIndex::build(models[k].bytes));
  // The first model's included records, read once: they serve the lookup here and its turn below
  // (a whole model's set costs a reading of every reference in it).
  std::uint64_t refused = 0;
  std::optional<IncludedSet> first_included;
  {
    const ModelIndex& first = *indexes.front();
    const IncludedSet& included = first_included.emplace(plan::resolve_included(first, models.front().included, &refused));
    for (const std::uint32_t p : first.project_ids) {
      if (included.contains(p)) {
        ctx.first_has_project = true;
        ctx.first_project_id = p;
        break;
      }
    }
    for (const auto& [type, id] : first.first_of_type)
      if (included.contains(id)) ctx.first_of_type.emplace(type, id);
    std::vector<std::uint32_t> ids;
    for (const std::uint32_t id : first.order)
      if (included.contains(id)) ids.push_back(id);
    ctx.lookup = spatial::SpatialLookup::build(
        ids, [&](std::uint32_t id) { return first.type_of(id); }, [&](std::uint32_t id) { return first.line_bytes(id); });
  }
  // Each model's length unit, read once.
  std::vector<double> scales;
  scales.reserve(models.size());
  for (const auto& index : indexes) scales.push_back(units::model_scale(*index));
  ctx.base_scale = scales.front();

  // 3. Unit modes, the empty containers, the run's conversion state and claims.
  const auto modes = units::resolve_model_modes(scales, options.unit_reconciliation);
  std::vector<const ModelIndex*> built_indexes;
  for (const auto& index : indexes) built_indexes.push_back(&*index);
  const auto drops = empty::plan_drops(models, options, ctx.lookup, modes, ctx.base_scale, built_indexes);
  if (drops) stats.dropped_containers = drops->dropped;
  schema::ConversionChecks checks;
  checks.target_label = std::string(schema::canonical_label(output));
  schema::Ifc2x3SlotFill slot_fill;
  auto claims = single_parents::ParentClaims::for_schema(output);
  std::set<std::string> unrepresentable;

  // Where each record went in the output, as it is written (the closure check at the end reads the
  // records from there instead of scanning the whole output again).
  std::vector<core::ChunkEntry> placed;
  {
    std::size_t records = 0;
    for (const auto& index : indexes) records += index->order.size();
    placed.reserve(records);
  }
  // The merged ids the models' records take, for the closure check at the end.
  std::vector<std::vector<std::uint32_t>> source_ids(models.size());
  std::vector<std::uint32_t> offsets(models.size(), 0);
  std::uint64_t id_range = 0;

  // Chunks of records rendered on the pool (below), kept from wave to wave and model to model so that
  // their text buffers are reused rather than allocated and faulted in afresh for every wave.
  // The fates of a settled special record other than an index into its chunk's `changed`.
  constexpr std::size_t kAsRendered = SIZE_MAX;
  constexpr std::size_t kDropped = SIZE_MAX - 1;
  struct Special {
    std::uint32_t x = 0;
    std::uint64_t offset = 0;  // in the chunk's text
    std::uint64_t length = 0;  // without the line feed
    std::size_t fate = kAsRendered;  // once settled: as rendered, dropped, or its text in `changed`
    // Read while rendering, off this thread: a record without single-parent rules whose rendered
    // GlobalId is the one the plan read for it. Settling it is then a look-up in the registry.
    const std::string_view* own_guid = nullptr;
  };
  struct Plain {
    std::uint64_t offset = 0;  // in the chunk's text
    std::uint64_t length = 0;  // without the line feed
  };
  struct Chunk {
    std::size_t begin = 0, end = 0;  // entries of the index
    std::string text;
    std::vector<Special> specials;
    std::vector<Plain> plain;  // records of `text` that are not special
    std::vector<std::string> changed;  // texts of special records that a settling step changed
  };
  std::vector<Chunk> wave, next_wave;
  // Where each chunk of a wave goes in the output and in `placed`.
  std::vector<std::uint64_t> out_at;
  std::vector<std::size_t> placed_at;

  // 4. Every model in turn.
  std::uint32_t offset = 0;
  std::string storage, spare;
  for (std::size_t k = 0; k < models.size(); ++k) {
    const MergedModel& model = models[k];
    // a-b. Index, inclusion, the id range.
    // The previous model's index is no longer needed; this one's stays where the first model's
    // included set points.
    if (k > 0) indexes[k - 1].reset();
    const ModelIndex& index = *indexes[k];
    const IncludedSet included =
        k == 0 ? std::move(*first_included) : plan::resolve_included(index, model.included, &refused);
    if (included.max() && static_cast<std::uint64_t>(offset) + *included.max() > 0xFFFFFFFFull) {
      stats.warnings.push_back(fmt::format(
          "merged EXPRESS id space would exceed u32::MAX; stopped after {} model(s), {} model(s) not merged.", k,
          models.size() - k));
      stats.overflow_models = models.size() - k;
      break;
    }
    const std::uint32_t o = offset;
    offsets[k] = o;
    if (included.max()) offset = o + *included.max();
    id_range = std::max<std::uint64_t>(id_range, static_cast<std::uint64_t>(offset) + 1);
    source_ids[k] = index.order;
    // c. Repeated ids.
    for (const std::uint32_t id : index.duplicate_ids) {
      stats.warnings.push_back(fmt::format(
          "Model {}: Entity #{} appears more than once in the source; only its last record, the one korvo reads, was "
          "written, and every earlier record with that id was dropped.",
          k, id));
    }
    // d. Unit mode and drop set.
    const units::ModelUnitMode mode = modes[k];
    if (mode.separate_project) ++stats.separate_projects;
    if (mode.rescale_required) stats.rescale_required = true;
    const core::IdHashSet* drop_set = drops && !drops->per_model[k].empty() ? &drops->per_model[k] : nullptr;
    // e. The plan.
    ctx.label = model.label.empty() ? std::to_string(k) : model.label;
    const ModelPlan plan = plan::build_plan(index, k == 0, mode.shares_project, ctx);
    // Room for the GlobalIds this model adds, so that the table is not rebuilt while it is written.
    ctx.registry.reserve(ctx.registry.size() + plan.guid_of.size());
    // f. The owner history the IFC2X3 slot fill uses.
    if (ifc2x3_output) {
      for (const std::uint32_t id : index.order) {
        if (index.type_of(id) == "IFCOWNERHISTORY" && included.contains(id) && !plan.drop.contains(id)) {
          slot_fill.owner_history = saturating_add(id, o);
          break;
        }
      }
    }
    // g. Conversion of this model's records.
    const std::string source_label = schema::detect_schema(model.bytes);
    const bool converts = schema::needs_conversion(source_label, output);
    auto flatten = schema::StyleFlatten::for_export(model.bytes, source_label, output);
    flatten.grid_frames().retain([&](std::uint32_t id) { return included.contains(id) && !plan.drop.contains(id); });
    const bool merged_flag = k > 0 && mode.shares_project;
    const bool renumber = o != 0 || !plan.remap.empty();

    // A GlobalId view that outlives this record: into the model's bytes, or a copy kept by the run.
    const auto lasting = [&](std::string_view v) -> std::string_view {
      const char* b = model.bytes.data();
      if (v.data() >= b && v.data() + v.size() <= b + model.bytes.size()) return v;
      return ctx.minted.emplace_back(v);
    };
    // i. The steps that depend on the records written before (single-parent claims, GlobalIds
    //    already written), on this thread in file order. None when a claim drops the record, else
    //    its text: `text` itself, or `scratch` holding the text a step changed.
    const auto settle_record = [&](std::uint32_t x, std::string_view text,
                                   std::string& scratch) -> std::optional<std::string_view> {
      const auto own = [&](std::string changed) {
        scratch = std::move(changed);
        text = scratch;
      };
      const std::uint32_t merged_id = saturating_add(x, o);
      const std::string_view type = index.type_of(x);
      if (claims.has_rules(type)) {
        auto claimed = claims.claim_record(type, text, merged_flag);
        if (claimed.kind == single_parents::ParentClaims::Claimed::Kind::Drop) return std::nullopt;
        if (claimed.kind == single_parents::ParentClaims::Claimed::Kind::Edit) own(std::move(claimed.text));
      }
      if (const std::string_view* g_own = plan.guid_of.find(x)) {
        std::string_view g;
        if (const auto now = core::guid::read_leading_global_id(text)) {
          g = *now;
        } else if (const auto r = plan.reminted.find(x); r != plan.reminted.end()) {
          g = r->second;
        } else {
          g = *g_own;
        }
        // The view kept for the rest of the run: the GlobalId as read from the model's bytes when it
        // is the same text, no copy to keep. One look-up tells whether a written record carries it
        // already and claims it when none does.
        const std::string_view kept = g == *g_own ? *g_own : lasting(g);
        MergeContext::GlobalIdEntry* entry = ctx.registry.try_emplace(kept).first;
        if (!entry->written) {
          g = kept;
        } else {
          std::string minted = ctx.minter.mint(g, ctx.label, [&](std::string_view t) {
            const MergeContext::GlobalIdEntry* e = ctx.registry.find(t);
            return e != nullptr && e->written;
          });
          own(core::guid::replace_rendered_global_id(text, minted));
          g = ctx.minted.emplace_back(std::move(minted));
          entry = ctx.registry.try_emplace(g).first;
        }
        *entry = MergeContext::GlobalIdEntry{mode.scale, merged_id, true};
        // The GlobalId the record came with stands for it too, unless another record has it.
        if (g.data() != g_own->data() && g != *g_own) {
          ctx.registry.try_emplace(*g_own, MergeContext::GlobalIdEntry{mode.scale, merged_id, false});
        }
      }
      return text;
    };
    std::string scratch;
    const auto finish_record = [&](std::uint32_t x, std::string_view text) {
      const auto settled = settle_record(x, text, scratch);
      if (!settled) return;
      placed.push_back(core::ChunkEntry{out.size(), out.size() + settled->size(), 0});
      out.append(*settled);
      out.push_back('\n');
      ++stats.written;
    };

    // h. The record steps. A record's text stays a view of the model's bytes until a step changes it.
    //    Without a conversion the steps before the claims depend on the record alone: chunks of
    //    records are rendered on the pool, a wave at a time, and handed to `finish_record` in order
    //    only where a claim or a GlobalId may change them; every other record is copied as rendered.
    if (!converts && !flatten.active()) {
      constexpr std::size_t kChunkRecords = 4096;
      const std::size_t records = index.order.size();
      const std::size_t chunk_count = (records + kChunkRecords - 1) / kChunkRecords;
      const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
      const std::size_t wave_size = std::max<std::size_t>(1, 2 * threads);
      const auto render = [&](Chunk& chunk) {
        std::string held, held_spare;
        // Whether a type has single-parent rules, by the address of its name in the index.
        std::vector<std::pair<const char*, bool>> rules_seen;
        const auto has_rules = [&](std::string_view type) {
          for (const auto& [name, rules] : rules_seen)
            if (name == type.data()) return rules;
          const bool rules = claims.has_rules(type);
          rules_seen.emplace_back(type.data(), rules);
          return rules;
        };
        if (chunk.end > chunk.begin) {
          const std::uint64_t bytes = index.order_spans[chunk.end - 1].end - index.order_spans[chunk.begin].start;
          chunk.text.reserve(bytes + bytes / 16 + 64);
        }
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
          const std::uint32_t x = index.order[i];
          if (!included.contains(x) || plan.drop.contains(x)) continue;
          const step_index::Span& span = index.order_spans[i];
          std::string_view text = model.bytes.substr(span.start, span.end - span.start);
          const auto own = [&](std::string changed) {
            held = std::move(changed);
            text = held;
          };
          if (drop_set != nullptr) {
            if (drop_set->contains(x)) continue;
            auto d = line_edit::decide_line(text, *drop_set);
            if (d.kind == line_edit::Decision::Kind::Drop) continue;
            if (d.kind == line_edit::Decision::Kind::Edit) own(std::move(d.text));
          }
          if (flatten.drops(x)) continue;
          const std::uint64_t start = chunk.text.size();
          const auto r = plan.reminted.find(x);
          if (renumber && r == plan.reminted.end()) {
            line_edit::rewrite_refs_into(chunk.text, text, o, plan.remap);
          } else {
            if (renumber) {
              held_spare.clear();
              line_edit::rewrite_refs_into(held_spare, text, o, plan.remap);
              held.swap(held_spare);
              text = held;
            }
            if (r != plan.reminted.end()) own(core::guid::replace_rendered_global_id(text, r->second));
            chunk.text.append(text);
          }
          const std::uint64_t length = chunk.text.size() - start;
          chunk.text.push_back('\n');
          const std::string_view* g_own = plan.guid_of.find(x);
          const bool rules = has_rules(index.type_of(x));
          if (rules || g_own != nullptr) {
            // The GlobalId `settle_record` would read from the rendered text, compared here.
            const std::string_view* own_guid = nullptr;
            if (!rules) {
              const std::string_view rendered = std::string_view(chunk.text).substr(start, length);
              bool same = false;
              if (const auto now = core::guid::read_leading_global_id(rendered)) {
                same = *now == *g_own;
              } else {
                same = r == plan.reminted.end() || r->second == *g_own;
              }
              if (same) own_guid = g_own;
            }
            chunk.specials.push_back(Special{x, start, length, kAsRendered, own_guid});
          } else {
            chunk.plain.push_back(Plain{start, length});
          }
        }
      };
      // Chunks [first, first + n) of the index made ready to render into `w`.
      const auto prepare = [&](std::vector<Chunk>& w, std::size_t first, std::size_t n) {
        if (w.size() < n) w.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
          Chunk& chunk = w[c];
          chunk.begin = (first + c) * kChunkRecords;
          chunk.end = std::min(records, chunk.begin + kChunkRecords);
          chunk.text.clear();
          chunk.specials.clear();
          chunk.plain.clear();
        }
      };
      // The special records of a rendered wave settled in file order, one thread; only a text a
      // step changed is kept apart. Then every chunk's place in the output is known.
      const auto settle_wave = [&](std::vector<Chunk>& w, std::size_t n) {
        out_at.assign(n + 1, out.size());
        placed_at.assign(n + 1, placed.size());
        for (std::size_t c = 0; c < n; ++c) {
          Chunk& chunk = w[c];
          chunk.changed.clear();
          std::uint64_t size = chunk.text.size();
          std::size_t kept = chunk.plain.size();
          for (Special& sp : chunk.specials) {
            const std::string_view text = std::string_view(chunk.text).substr(sp.offset, sp.length);
            if (sp.own_guid != nullptr) {
              // The common case of `settle_record`: no claim, the GlobalId as the plan read it and
              // not yet carried by a written record, so the record stays as rendered.
              MergeContext::GlobalIdEntry* entry = ctx.registry.try_emplace(*sp.own_guid).first;
              if (!entry->written) {
                *entry = MergeContext::GlobalIdEntry{mode.scale, saturating_add(sp.x, o), true};
                sp.fate = kAsRendered;
                ++kept;
                continue;
              }
            }
            const auto settled = settle_record(sp.x, text, scratch);
            size -= sp.length + 1;
            if (!settled) {
              sp.fate = kDropped;
              continue;
            }
            if (settled->data() == text.data() && settled->size() == text.size()) {
              sp.fate = kAsRendered;
            } else {
              sp.fate = chunk.changed.size();
              chunk.changed.emplace_back(*settled);
            }
            size += settled->size() + 1;
            ++kept;
          }
          out_at[c + 1] = out_at[c] + size;
          placed_at[c + 1] = placed_at[c] + kept;
        }
      };
      if (chunk_count > 0) {
        prepare(wave, 0, std::min(wave_size, chunk_count));
        processing::parallel_scan::pool_parallel_for(std::min(wave_size, chunk_count),
                                                     [&](std::size_t c) { render(wave[c]); });
      }
      for (std::size_t first = 0; first < chunk_count; first += wave_size) {
        const std::size_t n = std::min(wave_size, chunk_count - first);
        // The next wave is rendered on the pool while this one is settled on a thread of its own:
        // rendering reads only the model and the plan, settling only this wave's chunks and the
        // run's registry and claims. Then this wave's chunks are copied to their places side by side.
        const std::size_t next_first = first + wave_size;
        const std::size_t next_n = next_first < chunk_count ? std::min(wave_size, chunk_count - next_first) : 0;
        if (next_n > 0) {
          prepare(next_wave, next_first, next_n);
          // Without a thread to spare (the system refuses one), the wave is settled here first.
          std::optional<std::thread> settler;
          try {
            settler.emplace([&] { settle_wave(wave, n); });
          } catch (const std::system_error&) {
            settle_wave(wave, n);
          }
          processing::parallel_scan::pool_parallel_for(next_n, [&](std::size_t c) { render(next_wave[c]); });
          if (settler) settler->join();
        } else {
          settle_wave(wave, n);
        }
        stats.written += placed_at[n] - placed_at[0];
        out.resize_and_overwrite(out_at[n], [](char*, std::size_t size) { return size; });
        placed.resize(placed_at[n]);
        processing::parallel_scan::pool_parallel_for(n, [&](std::size_t c) {
          const Chunk& chunk = wave[c];
          const std::string_view text = chunk.text;
          char* const base = out.data();
          std::uint64_t at = out_at[c];
          std::size_t place = placed_at[c];
          std::uint64_t copied = 0;
          std::size_t next_plain = 0;
          // The chunk's text up to `upto` goes out as it stands, its plain records placed with it.
          const auto copy_upto = [&](std::uint64_t upto) {
            for (; next_plain < chunk.plain.size() && chunk.plain[next_plain].offset < upto; ++next_plain) {
              const Plain& p = chunk.plain[next_plain];
              const std::uint64_t start = at + (p.offset - copied);
              placed[place++] = core::ChunkEntry{start, start + p.length, 0};
            }
            std::memcpy(base + at, text.data() + copied, upto - copied);
            at += upto - copied;
            copied = upto;
          };
          for (const Special& sp : chunk.specials) {
            copy_upto(sp.offset);
            copied = sp.offset + sp.length + 1;
            if (sp.fate == kDropped) continue;
            const std::string_view settled =
                sp.fate == kAsRendered ? text.substr(sp.offset, sp.length) : chunk.changed[sp.fate];
            placed[place++] = core::ChunkEntry{at, at + settled.size(), 0};
            std::memcpy(base + at, settled.data(), settled.size());
            at += settled.size();
            base[at++] = '\n';
          }
          copy_upto(text.size());
        });
        wave.swap(next_wave);
      }
      continue;
    }
    for (std::size_t i = 0; i < index.order.size(); ++i) {
      const std::uint32_t x = index.order[i];
      if (!included.contains(x) || plan.drop.contains(x)) continue;
      const step_index::Span& span = index.order_spans[i];
      std::string_view text = model.bytes.substr(span.start, span.end - span.start);
      const auto own = [&](std::string changed) {
        storage = std::move(changed);
        text = storage;
      };
      if (drop_set != nullptr) {
        if (drop_set->contains(x)) continue;
        auto d = line_edit::decide_line(text, *drop_set);
        if (d.kind == line_edit::Decision::Kind::Drop) continue;
        if (d.kind == line_edit::Decision::Kind::Edit) own(std::move(d.text));
      }
      if (flatten.drops(x)) continue;
      if (flatten.active()) {
        std::string line(text);
        if (!flatten.line(source_label, line)) continue;
        own(std::move(line));
      }
      if (renumber) {
        // Into the spare buffer, which then trades places with the one `text` may view: neither
        // is allocated again once both have grown to the longest record.
        spare.clear();
        line_edit::rewrite_refs_into(spare, text, o, plan.remap);
        storage.swap(spare);
        text = storage;
      }
      if (const auto r = plan.reminted.find(x); r != plan.reminted.end()) {
        own(core::guid::replace_rendered_global_id(text, r->second));
      }
      const std::uint32_t merged_id = saturating_add(x, o);
      if (converts) {
        auto converted = schema::convert_step_line(text, source_label, output, merged_id, slot_fill, checks);
        if (converted) {
          own(std::move(*converted));
        } else {
          unrepresentable.insert(converted.error().type_name.empty() ? std::string(index.type_of(x))
                                                                     : converted.error().type_name);
        }
      }
      finish_record(x, text);
    }
  }

  // 5. Warnings, then the folds into relationships already written.
  if (stats.separate_projects > 0) {
    stats.warnings.push_back(fmt::format(
        "{} model(s) had an incompatible length unit and were federated as separate IfcProject instances (relaxing "
        "IfcSingleProjectInstance).",
        stats.separate_projects));
  }
  if (refused > 0) {
    stats.warnings.push_back(fmt::format(
        "{} reference(s) above the u32 express-id bound were refused (see issue #3421) while resolving model reference "
        "closures.",
        refused));
  }
  if (!unrepresentable.empty()) {
    std::string names;
    for (const std::string& n : unrepresentable) {
      if (!names.empty()) names.append(", ");
      names.append(n);
    }
    stats.warnings.push_back(fmt::format(
        "{} entity type(s) have no representation in {} and are not IfcRoot subtypes, so the merge kept them unconverted "
        "instead of guessing (see issue #5116): {}.",
        unrepresentable.size(), output, names));
  }
  for (auto& w : slot_fill.warnings()) stats.warnings.push_back(std::move(w));
  for (auto& w : checks.warnings()) stats.warnings.push_back(std::move(w));
  // Folds and the IFC2X3 rewrite move records: the check then scans the output for them.
  const bool placed_valid = !claims.has_folds() && !ifc2x3_output;
  for (auto& w : claims.apply_folds(out)) stats.warnings.push_back(std::move(w));

  // 6. The IFC2X3 placement rewrite over the whole output.
  if (ifc2x3_output) {
    if (auto rewritten = schema::place_each_object_once(out)) {
      out = std::move(rewritten->text);
      stats.written = stats.written + rewritten->appended > rewritten->dropped
                          ? stats.written + rewritten->appended - rewritten->dropped
                          : 0;
    }
  }

  // The output must be closed: every reference names a written record. References the models
  // already lacked are counted apart. The records are read in shards and checked on the pool.
  {
    MergedIdSet in_source(id_range);
    for (std::size_t k = 0; k < source_ids.size(); ++k)
      for (const std::uint32_t id : source_ids[k]) in_source.insert(saturating_add(id, offsets[k]));
    MergedIdSet written(id_range);
    std::vector<const core::ChunkEntry*> entries;
    std::optional<core::StitchedScan> scan;
    if (placed_valid) {
      // Each record's id as its text begins, read side by side.
      const std::string_view text = out;
      constexpr std::size_t kIdChunk = 8192;
      processing::parallel_scan::pool_parallel_for((placed.size() + kIdChunk - 1) / kIdChunk, [&](std::size_t c) {
        const std::size_t end = std::min(placed.size(), (c + 1) * kIdChunk);
        for (std::size_t n = c * kIdChunk; n < end; ++n) {
          core::ChunkEntry& e = placed[n];
          for (const RefSpan& r : step_text::ref_spans(text.substr(e.start, e.end - e.start))) {
            e.id = r.id;
            break;
          }
        }
      });
      entries.reserve(placed.size());
      for (const core::ChunkEntry& e : placed) {
        written.insert(e.id);
        entries.push_back(&e);
      }
    } else {
      const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
      scan.emplace(
          core::sharded_scan(out, core::shard_count(out.size(), threads), processing::parallel_scan::pool_parallel_for));
      entries.reserve(scan->size());
      scan->for_each([&](const core::ChunkEntry& e) {
        written.insert(e.id);
        entries.push_back(&e);
      });
    }
    struct Tally {
      std::uint64_t dangling = 0;
      std::uint64_t source_dangling = 0;
      std::optional<std::pair<std::size_t, DanglingReference>> first;
    };
    constexpr std::size_t kChunk = 4096;
    const std::size_t chunks = (entries.size() + kChunk - 1) / kChunk;
    std::vector<Tally> tallies(chunks);
    const std::string_view text = out;
    processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
      Tally& t = tallies[c];
      const std::size_t end = std::min(entries.size(), (c + 1) * kChunk);
      for (std::size_t n = c * kChunk; n < end; ++n) {
        const core::ChunkEntry& e = *entries[n];
        const std::string_view line = text.substr(e.start, e.end - e.start);
        bool head = true;
        for (const RefSpan& r : step_text::ref_spans(line)) {
          if (head) {
            head = false;
            continue;
          }
          if (!r.valid || written.contains(r.id)) continue;
          if (in_source.contains(r.id)) {
            ++t.dangling;
            if (!t.first) t.first.emplace(n, DanglingReference{e.id, keyword_of(line), r.id});
          } else {
            ++t.source_dangling;
          }
        }
      }
    });
    for (const Tally& t : tallies) {
      stats.dangling_references += t.dangling;
      stats.source_dangling_references += t.source_dangling;
      if (t.first && !stats.first_dangling) stats.first_dangling = t.first->second;
    }
  }

  // 7. Trailer.
  out.append("ENDSEC;\nEND-ISO-10303-21;\n");
  return result;
}

}  // namespace korvo::exports::merged
