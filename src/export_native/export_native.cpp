/*
 * Exports models as GLB, as one IFC file or as a merged IFC file, and turns the outcome into a
 * command reply. A command decodes its arguments into a request; the export then works under one
 * global lock: it fetches the edit logs, reads the model bytes, applies the edits, runs the
 * exporter, and asks for a target before writing. The bytes travel as views into an open model, a
 * mapping or an edited copy, so those owners must outlive the save. A file cut short under its
 * mapping reads as zeros, so damage is checked after the bytes are used.
 */
#include "export_native/export_native.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ifczip/ifczip.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/exports/glb.hpp"
#include "korvo/exports/merged.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "native_edits/export_log.hpp"
#include "native_model/native_model.hpp"
#include "panel_state/state_hub.hpp"
#include "save_file/dialog.hpp"
#include "save_file/save_file.hpp"

namespace ostrel::export_native {

namespace {

namespace ex = korvo::exports;

// One native export at a time, its save dialog included.
std::mutex g_export_queue;

// Returned when an IFC request carries a non-empty include list, for a single model or for any
// model of a merge. The GLB export does take element lists, through isolated and hidden.
constexpr std::string_view kFilteredText =
    "Native filtered IFC export does not yet preserve inverse properties, quantities and spatial hierarchy. Use the "
    "bounded WebView route or export the whole source model; no artifact was saved.";
constexpr std::string_view kEmptyText = "Nothing matched the current filter \xE2\x80\x94 the file would be empty.";
constexpr std::string_view kLossText =
    "IFC conversion cannot preserve all required data in the requested schema. Keep the source schema; no artifact "
    "was saved.";

// Uses the steady clock, so a change of the system time during an export cannot make the duration
// negative or too long.
class Clock {
 public:
  Clock() : start_(std::chrono::steady_clock::now()) {}
  [[nodiscard]] std::uint64_t ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// A model's bytes: an open model's (the bytes its edits were made against), else the file's,
// mapped rather than read. An export scans the whole model once and writes most of it back out
// as it stands: a mapping serves both straight from the page cache, where reading it would fault
// in and fill a private copy first (the largest part of a small model's export, beside the disk).
struct ModelBytes {
  // Null means the bytes come from the mapping; when it is set, the mapping stays
  // default-constructed.
  native_model::ModelRef model;
  korvo::core::MappedFile mapped;
  [[nodiscard]] std::string_view view() const { return model ? model->bytes() : mapped.bytes(); }
  // kDamagedText when the file was cut short under the mapping: the bytes read since are zeros.
  [[nodiscard]] std::optional<std::string> damage() const {
    // An open model keeps its own damage state, so the mapping is only asked when there is no open
    // model.
    if (model) return native_model::damage_error(*model);
    if (mapped.damaged()) return std::string(native_model::kDamagedText);
    return std::nullopt;
  }
};

// The I/O error's text on failure.
std::expected<ModelBytes, std::string> read_model(const std::string& path) {
  // An open model found damaged ends the read with its error; there is no second try with the file
  // on disk.
  if (auto open = native_model::get(path)) {
    if (auto damaged = native_model::damage_error(**open)) return std::unexpected(*damaged);
    return ModelBytes{*open, {}};
  }
  // The file mapped is the one resolve_path answers with, which need not be the path given.
  auto resolved = ifczip::resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto mapped = korvo::core::MappedFile::open(*resolved);
  if (!mapped) return std::unexpected(mapped.error().message());
  return ModelBytes{nullptr, std::move(*mapped)};
}

// The bytes with the log applied, when it has anything to apply. A file mapped for this export is
// let go once the edited copy exists, and the copy is only kept when the file stayed whole while
// it was made.
std::expected<std::string_view, std::string> edited(ModelBytes& model, const native_edits::MutationLog& log,
                                                    std::string& storage) {
  // Without edits nothing is copied and the storage stays untouched. The view returned may thus
  // point into the model or into the storage, and the caller has to keep both alive and unmoved
  // while it uses it.
  if (!native_edits::has_content(log)) return model.view();
  auto applied = native_edits::apply_log(model.view(), log);
  if (!applied) return std::unexpected(applied.error());
  // This must come before the mapping is dropped below: zeros read from a shortened file would
  // already be part of the copy, and afterwards nothing is left to tell.
  if (auto damaged = model.damage()) return std::unexpected(*damaged);
  storage = std::move(*applied);
  // The edited text owns its characters, so the mapping is no longer needed. For an open model
  // this only replaces an empty mapping, and later damage checks still ask the model.
  model.mapped = korvo::core::MappedFile();
  return std::string_view(storage);
}

// Asks for the target and writes the file; the saved path.
std::expected<std::string, std::string> save(AppHandle& app, const std::string& filename, std::string_view bytes) {
  // The result has two layers: an error when choosing failed, and an empty optional when no target
  // was chosen, which becomes SAVE_CANCELLED.
  auto target = save_file::choose_path(app, filename);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected("SAVE_CANCELLED");
  auto pending = save_file::PendingSave::create(**target);
  if (!pending) return std::unexpected(pending.error().message());
  if (auto w = pending->write(bytes); !w) return std::unexpected(w.error().message());
  auto done = pending->finish();
  if (!done) return std::unexpected(done.error().message());
  return *done;
}

// The same for a file written as spliced pieces of `model`'s bytes `source`: the target is only
// replaced when the model's file stayed whole until the last piece was written.
std::expected<std::string, std::string> save(AppHandle& app, const std::string& filename,
                                             const ex::SplicedText& file, std::string_view source,
                                             const ModelBytes& model) {
  // The target is chosen before any piece is produced, so a cancelled save reads nothing more from
  // the source.
  auto target = save_file::choose_path(app, filename);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected("SAVE_CANCELLED");
  auto pending = save_file::PendingSave::create(**target);
  if (!pending) return std::unexpected(pending.error().message());
  // A return inside the callback leaves only the lambda, so the error text is kept out here and
  // tested after the loop.
  std::optional<std::string> failed;
  file.for_each_piece(source, [&](std::string_view piece) {
    if (auto w = pending->write(piece); !w) {
      failed = w.error().message();
      return false;
    }
    return true;
  });
  if (failed) return std::unexpected(*failed);
  // Has to stand between the last piece and finish(): the pieces are read from the mapping while
  // writing, so a file shortened at that time would put zeros into the output.
  if (auto damaged = model.damage()) return std::unexpected(*damaged);
  auto done = pending->finish();
  if (!done) return std::unexpected(done.error().message());
  return *done;
}

// For record 12 of type IFCWALL naming 7 the text reads "IFC export failed: record #12 (IFCWALL)
// names #7, which this export leaves out".
std::string dangling_text(const ex::DanglingReference& d) {
  return fmt::format("IFC export failed: record #{} ({}) names #{}, which this export leaves out", d.record, d.type,
                     d.target);
}

// Turns an empty text from the request into an absent option, so the exporter can tell "not given"
// from a value.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Counts in units of 2^30 bytes with one decimal: 1610612736 bytes give "1.5".
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30));
}

// Plans the meshes first, refuses a result that is too large before building it, then exports from
// the same plan and saves. The reply's counts come from the finished GLB, not from the plan.
std::expected<ordered_json, std::string> export_glb_native(AppHandle& app, const GlbRequest& request) {
  std::lock_guard queue(g_export_queue);
  // Started once the lock is held, so waiting for another export is not counted, while the time
  // the save dialog stays open is.
  const Clock clock;
  auto log = native_edits::export_log(app, request.path, request.model_id, request.apply_native_edits);
  if (!log) return std::unexpected(log.error());
  auto model = read_model(request.path);
  if (!model) return std::unexpected("read error: " + model.error());
  // Declared beside the model because the view from edited() may point into it until the export is
  // done.
  std::string storage;
  auto bytes = edited(*model, *log, storage);
  if (!bytes) return std::unexpected(bytes.error());

  ex::GltfOptions options;
  // An absent list sets no isolation at all; a list that is present but empty is still passed on.
  if (request.isolated) options = std::move(options).with_isolated(*request.isolated);
  options = std::move(options).with_hidden(request.hidden);
  options.lit = request.lit;
  options.emissive = request.emissive;

  // One planning pass serves both the size check and the export, and keeps the meshes, so that the
  // model is meshed once.
  auto index = std::make_shared<const korvo::core::HashEntityIndex>(korvo::processing::parallel_scan::native::build(*bytes));
  // The index was built over these same bytes. It is shared with the plan here and moved into the
  // export below, so bytes, options and index must not change between the two calls.
  ex::BoundedGlbPlan plan = ex::plan_bounded_glb(*bytes, options, index, ex::kSinglePassRetainBudget);
  const ex::GlbSizeProjection projection = ex::projection_of(plan);
  if (!projection.fits) {
    return std::unexpected(fmt::format(
        "TOO_LARGE: the GLB would be about {} GB, over the 4 GB limit of the glTF format. Isolate or hide part of the "
        "model and export again.",
        gigabytes(projection.total_bytes)));
  }
  auto glb = ex::export_planned_glb(*bytes, options, std::move(index), std::move(plan));
  // Tested before the export's own error: a shortened file can make the exporter fail for a
  // misleading reason, and the damage is the cause to report.
  if (auto damaged = model->damage()) return std::unexpected(*damaged);
  if (!glb) {
    const auto& failure = glb.error();
    if (failure.error && failure.error->code() == ex::ExportError::Code::NoRenderGeometry) {
      return std::unexpected("The selection has no render geometry \xE2\x80\x94 nothing would be written.");
    }
    // The size can still prove too large after the projection fitted. The figure then comes from
    // the exporter's error, not from the projection.
    if (failure.error && failure.error->code() == ex::ExportError::Code::TooLarge) {
      return std::unexpected(fmt::format("TOO_LARGE: the GLB would be about {} GB, over the 4 GB limit of the glTF format.",
                                         gigabytes(failure.error->size())));
    }
    return std::unexpected("export failed: " + failure.text());
  }
  // The GLB is a buffer of its own, so the plain save is enough and the model is not read again.
  auto saved = save(app, request.filename,
                    std::string_view(reinterpret_cast<const char*>(glb->bytes.data()), glb->bytes.size()));
  if (!saved) return std::unexpected(saved.error());
  ordered_json reply;
  reply["path"] = *saved;
  reply["bytes"] = glb->bytes.size();
  reply["meshes"] = glb->counters.meshes;
  reply["triangles"] = glb->counters.triangles;
  reply["ms"] = clock.ms();
  spdlog::info("[export] GLB {} ({} bytes, {} ms)", *saved, glb->bytes.size(), reply["ms"].get<std::uint64_t>());
  return reply;
}

std::expected<ordered_json, std::string> export_ifc_native(AppHandle& app, const IfcRequest& request) {
  // Refused before the lock is taken, so such a request fails at once even while another export
  // has its dialog open.
  if (!request.included.empty()) return std::unexpected(std::string(kFilteredText));
  std::lock_guard queue(g_export_queue);
  const Clock clock;
  auto log = native_edits::export_log(app, request.path, request.model_id, request.apply_native_edits);
  if (!log) return std::unexpected(log.error());
  auto model = read_model(request.path);
  if (!model) return std::unexpected("read error: " + model.error());
  std::string storage;
  auto bytes = edited(*model, *log, storage);
  if (!bytes) return std::unexpected(bytes.error());

  ex::step_api::StepOptions options;
  options.target_schema = request.schema;
  options.description = non_empty(request.description);
  options.author = non_empty(request.author);
  options.organization = non_empty(request.organization);
  options.application = non_empty(request.application);
  options.file_name = request.filename;
  // The records copied as they stand go to the file straight from the model's bytes.
  auto result = ex::step::export_step_spliced(*bytes, options);
  // Covers the reading done by the exporter, and comes before its error for the same reason as in
  // the GLB export. The save checks again, because it reads the source a second time.
  if (auto damaged = model->damage()) return std::unexpected(*damaged);
  if (!result) return std::unexpected("IFC export failed: " + result.error().message());
  const auto& file = result->file;
  const auto& stats = result->stats;
  const auto& warnings = result->warnings;
  // Tested ahead of the loss counters, so an export that wrote no record is reported as empty, not
  // as a conversion loss.
  if (stats.written_records == 0) return std::unexpected(std::string(kEmptyText));
  // A file that is not valid against its header is refused too: types the target does not define
  // were kept as written.
  if (stats.cow_skipped || stats.unresolved_references || stats.mutation_failures || stats.missing_owner_history ||
      stats.unfilled_required_slots || stats.conversion_required_slots || stats.enum_values_lost ||
      stats.enum_values_refused || stats.conversion_unknown_types) {
    // Each warning follows on a line of its own, so the user sees what would have been lost.
    std::string refusal(kLossText);
    for (const auto& w : warnings) refusal.append("\n").append(w);
    return std::unexpected(std::move(refusal));
  }
  if (stats.dangling_references > 0 && stats.first_dangling) return std::unexpected(dangling_text(*stats.first_dangling));
  // The spliced file refers to pieces of these bytes, so the save must get the very view the
  // export was given, and the model with it for the last damage check.
  auto saved = save(app, request.filename, file, *bytes, *model);
  if (!saved) return std::unexpected(saved.error());
  const std::uint64_t size = file.size();
  ordered_json reply;
  reply["path"] = *saved;
  reply["bytes"] = size;
  reply["total"] = stats.source_records;
  reply["written"] = stats.written_records;
  reply["ms"] = clock.ms();
  reply["warnings"] = warnings;
  spdlog::info("[export] IFC {} ({} bytes, {} ms)", *saved, size, reply["ms"].get<std::uint64_t>());
  return reply;
}

// Gathers all logs, then all sources, then all edited views, and merges them in one call. The
// vectors run in parallel: entry i of logs, sources and storage belongs to request.models[i].
std::expected<ordered_json, std::string> export_ifc_merged_native(AppHandle& app, const MergedRequest& request) {
  std::lock_guard queue(g_export_queue);
  const Clock clock;
  // The edit logs of every model, under one lock of the shared state.
  std::vector<native_edits::MutationLog> logs(request.models.size());
  // When edits are not wanted the logs stay default-constructed, but the vector keeps its full
  // length, so the indexing below still holds.
  if (request.apply_native_edits) {
    std::optional<std::string> failure;
    app.shared_state().with([&](panel_state::StateHub& hub) {
      // Stops at the first model whose log cannot be had; its error is carried out of the callback
      // and returned after the lock is released.
      for (std::size_t i = 0; i < request.models.size() && !failure; ++i) {
        auto log = native_edits::log_for(hub, request.models[i].path, request.models[i].id);
        if (!log) {
          failure = log.error();
        } else {
          logs[i] = std::move(*log);
        }
      }
    });
    if (failure) return std::unexpected(*failure);
  }
  if (request.models.size() < 2) return std::unexpected("merged export needs at least two models");
  for (const MergedInput& m : request.models) {
    if (!m.included.empty()) return std::unexpected(std::string(kFilteredText));
  }
  std::vector<ModelBytes> sources;
  // Sized once and never grown: the views handed to the merge may point into these strings, and a
  // reallocation would move them.
  std::vector<std::string> storage(request.models.size());
  std::vector<ex::merged::MergedModel> models;
  // All sources are read before the first view is taken, since push_back may move the earlier
  // entries. Joining this loop with the next one could leave views into moved objects.
  for (std::size_t i = 0; i < request.models.size(); ++i) {
    const MergedInput& m = request.models[i];
    auto model = read_model(m.path);
    // Names the path, as the user could not otherwise tell which of several models failed.
    if (!model) return std::unexpected(fmt::format("read error ({}): {}", m.path, model.error()));
    sources.push_back(std::move(*model));
  }
  for (std::size_t i = 0; i < request.models.size(); ++i) {
    auto bytes = edited(sources[i], logs[i], storage[i]);
    if (!bytes) return std::unexpected(bytes.error());
    models.push_back(ex::merged::MergedModel{request.models[i].id, std::nullopt, *bytes});
  }
  ex::merged::MergedOptions options;
  options.schema = request.schema;
  options.description = request.description;
  options.application = request.application;
  // Other words are not refused: "normalize" gives 1, "assume-shared" 2 and anything else 0.
  options.unit_reconciliation = request.unit_reconciliation == "normalize"       ? 1
                                : request.unit_reconciliation == "assume-shared" ? 2
                                                                                 : 0;
  // Shared by sites and buildings: "single" gives 0, "by-name" 1 and any other word 2.
  const auto container_mode = [](const std::string& s) -> std::uint8_t {
    return s == "single" ? 0 : s == "by-name" ? 1 : 2;
  };
  options.merge_sites = container_mode(request.merge_sites);
  options.merge_buildings = container_mode(request.merge_buildings);
  // Storeys have their own numbering, so container_mode must not be used for them: "by-name" is 0
  // here but 1 there, "by-elevation" is 1 and the rest 2.
  options.merge_storeys = request.merge_storeys == "by-name" ? 0 : request.merge_storeys == "by-elevation" ? 1 : 2;
  options.drop_empty_containers = request.drop_empty_containers;
  auto merged = ex::merged::export_merged_models(models, options);
  // One damaged source spoils the whole merge, so every source is asked before the statistics are
  // trusted. A mapped source with edits was already checked in edited(), before its mapping was
  // let go.
  for (const ModelBytes& source : sources) {
    if (auto damaged = source.damage()) return std::unexpected(*damaged);
  }
  const auto& stats = merged.stats;
  // The specific refusals, overflow and unit rescale, come before the test for an empty result, so
  // the user gets the real cause when both hold.
  if (stats.overflow_models > 0) {
    return std::unexpected(
        fmt::format("ID_SPACE_OVERFLOW: {} model(s) would overflow the EXPRESS id space", stats.overflow_models));
  }
  if (stats.rescale_required) {
    return std::unexpected("UNIT_RESCALE_REQUIRED: a model's length unit differs and normalize was asked for");
  }
  if (stats.written == 0) return std::unexpected(std::string(kEmptyText));
  if (stats.dangling_references > 0 && stats.first_dangling) return std::unexpected(dangling_text(*stats.first_dangling));
  // The merged text owns its bytes, so the sources are no longer read while it is written.
  auto saved = save(app, request.filename, merged.bytes);
  if (!saved) return std::unexpected(saved.error());
  ordered_json reply;
  reply["path"] = *saved;
  reply["bytes"] = merged.bytes.size();
  reply["models"] = stats.models;
  reply["written"] = stats.written;
  reply["federatedModelCount"] = stats.separate_projects;
  reply["droppedContainerCount"] = stats.dropped_containers;
  reply["warnings"] = stats.warnings;
  reply["ms"] = clock.ms();
  spdlog::info("[export] merged IFC {} ({} bytes, {} ms)", *saved, merged.bytes.size(), reply["ms"].get<std::uint64_t>());
  return reply;
}

namespace {

// The one place where an export's outcome becomes a reply: the error text goes out unchanged, so
// prefixes such as TOO_LARGE and SAVE_CANCELLED reach the caller as they stand.
Reply reply_of(std::expected<ordered_json, std::string> r) {
  if (!r) return Reply::fail(std::move(r.error()));
  return Reply::value(*r);
}

}  // namespace

Reply cmd_export_glb_native(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(filename, call.args.required<std::string>("filename"));
  OSTREL_ARG(isolated, call.args.optional<std::vector<std::uint32_t>>("isolated"));
  OSTREL_ARG(hidden, call.args.required<std::vector<std::uint32_t>>("hidden"));
  OSTREL_ARG(model_id, call.args.optional<std::string>("modelId"));
  OSTREL_ARG(apply, call.args.optional<bool>("applyNativeEdits"));
  OSTREL_ARG(lit, call.args.required<bool>("lit"));
  OSTREL_ARG(emissive, call.args.required<bool>("emissive"));
  // The request is filled by position, so these values must follow the field order of GlbRequest.
  // A missing applyNativeEdits counts as true: edits are applied unless the caller says no.
  return reply_of(export_glb_native(call.app, GlbRequest{std::move(path), std::move(filename), std::move(isolated),
                                                         std::move(hidden), std::move(model_id), apply.value_or(true),
                                                         lit, emissive}));
}

Reply cmd_export_ifc_native(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(filename, call.args.required<std::string>("filename"));
  OSTREL_ARG(included, call.args.required<std::vector<std::uint32_t>>("included"));
  OSTREL_ARG(model_id, call.args.optional<std::string>("modelId"));
  OSTREL_ARG(apply, call.args.optional<bool>("applyNativeEdits"));
  OSTREL_ARG(schema, call.args.optional<std::string>("schema"));
  OSTREL_ARG(description, call.args.required<std::string>("description"));
  OSTREL_ARG(author, call.args.required<std::string>("author"));
  OSTREL_ARG(organization, call.args.required<std::string>("organization"));
  OSTREL_ARG(application, call.args.required<std::string>("application"));
  // Also filled by position: description, author, organization and application are all strings, so
  // swapping two of them would compile and put the wrong text in the file header.
  return reply_of(export_ifc_native(
      call.app, IfcRequest{std::move(path), std::move(filename), std::move(included), std::move(model_id),
                           apply.value_or(true), std::move(schema), std::move(description), std::move(author),
                           std::move(organization), std::move(application)}));
}

Reply cmd_export_ifc_merged_native(Call& call) {
  OSTREL_ARG(models, call.args.required<std::vector<MergedInput>>("models"));
  OSTREL_ARG(apply, call.args.optional<bool>("applyNativeEdits"));
  OSTREL_ARG(filename, call.args.required<std::string>("filename"));
  OSTREL_ARG(schema, call.args.optional<std::string>("schema"));
  OSTREL_ARG(description, call.args.required<std::string>("description"));
  OSTREL_ARG(application, call.args.required<std::string>("application"));
  OSTREL_ARG(units, call.args.required<std::string>("unitReconciliation"));
  OSTREL_ARG(sites, call.args.required<std::string>("mergeSites"));
  OSTREL_ARG(buildings, call.args.required<std::string>("mergeBuildings"));
  OSTREL_ARG(storeys, call.args.required<std::string>("mergeStoreys"));
  OSTREL_ARG(drop_empty, call.args.required<bool>("dropEmptyContainers"));
  // Filled by name, unlike the other two requests. The mode words are passed on as received and
  // only turned into numbers in the export.
  MergedRequest r;
  r.models = std::move(models);
  r.apply_native_edits = apply.value_or(true);
  r.filename = std::move(filename);
  r.schema = std::move(schema);
  r.description = std::move(description);
  r.application = std::move(application);
  r.unit_reconciliation = std::move(units);
  r.merge_sites = std::move(sites);
  r.merge_buildings = std::move(buildings);
  r.merge_storeys = std::move(storeys);
  r.drop_empty_containers = drop_empty;
  return reply_of(export_ifc_merged_native(call.app, r));
}

}  // namespace ostrel::export_native

namespace ostrel::detail {

// Accepts a model as an array [path, id, included] or as an object with those three keys; anything
// else is refused by its JSON kind. The first part that fails decides the error text.
std::expected<export_native::MergedInput, std::string> ArgType<export_native::MergedInput>::from(const ArgValue& place) {
  const json& v = place.json_value();
  export_native::MergedInput out;
  const auto text = [](const json& j) -> std::expected<std::string, std::string> {
    return ArgType<std::string>::from(j);
  };
  if (v.is_array()) {
    const std::size_t n = v.size();
    // Entries are decoded before the length is judged, so a wrong type wins over a wrong length:
    // [5] reports the bad path, while ["a", "b"] passes both texts and then reports invalid length
    // 2.
    if (n >= 1) {
      auto p = text(v[0]);
      if (!p) return std::unexpected(p.error());
      out.path = std::move(*p);
    }
    if (n >= 2) {
      auto i = text(v[1]);
      if (!i) return std::unexpected(i.error());
      out.id = std::move(*i);
    }
    if (n >= 3) {
      auto inc = decode<std::vector<std::uint32_t>>(place.element(2));
      if (!inc) return std::unexpected(inc.error());
      out.included = std::move(*inc);
    }
    if (n < 3) return std::unexpected("invalid length " + std::to_string(n) + ", expected struct MergedInput with 3 elements");
    // Longer arrays are refused as well, but only after their first three entries have decoded.
    if (n > 3) return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return out;
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + json_kind(v) + ", expected struct MergedInput");
  // Fields are fetched and decoded one after the other in the order path, id, included, so an
  // object with several faults reports the earliest in that order, whatever the order of its keys.
  auto path = record_field(place, "path");
  if (!path) return std::unexpected(path.error());
  auto p = text(path->json_value());
  if (!p) return std::unexpected(p.error());
  auto id = record_field(place, "id");
  if (!id) return std::unexpected(id.error());
  auto i = text(id->json_value());
  if (!i) return std::unexpected(i.error());
  auto included = record_field(place, "included");
  if (!included) return std::unexpected(included.error());
  auto inc = decode<std::vector<std::uint32_t>>(*included);
  if (!inc) return std::unexpected(inc.error());
  out.path = std::move(*p);
  out.id = std::move(*i);
  out.included = std::move(*inc);
  return out;
}

}  // namespace ostrel::detail
