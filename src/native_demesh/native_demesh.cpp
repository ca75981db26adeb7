/*
 * Turns chosen elements of a model into simplified meshes, both for a command that answers
 * directly and for a background worker that fills a shared cache. simplify serves both: it meshes
 * the wanted ids from the file's bytes, maps them back to model coordinates and reduces each
 * element by itself. native_demesh splits global ids by model, while reconcile takes the edit
 * log's rows, drops what the cache holds and merges the rest into the worker's queue. The cache,
 * the last rows and the worker's state have a mutex each; where two are held together, the
 * worker's is taken before the cache's.
 */
#include "native_demesh/native_demesh.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ifc_engine/run_sink.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/processing/simplify.hpp"
#include "lib/panic.hpp"
#include "native_model/native_model.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::native_demesh {

namespace proc = korvo::processing;

namespace {

constexpr const char* kTarget = "app_lib::native_demesh";

using CacheKey = std::tuple<std::string, std::uint32_t, std::uint8_t>;

// Keys are chosen by the web application (ids, levels): an ordered map whatever they are. The
// refill worker may still run at exit, so its state is never destroyed.
struct RenderCache {
  // refill_one takes this while holding Refill::mutex, so code that holds it must not go on to
  // lock Refill::mutex, or the two threads can deadlock.
  std::mutex mutex;
  // The key uses the file path and not the model record's id, so records that share a path share
  // their meshes.
  std::map<CacheKey, std::shared_ptr<const MeshData>> meshes;
};

// The static is initialised once even when several threads make the first call together, so no
// set-up step is needed.
RenderCache& render() {
  static RenderCache* r = new RenderCache;
  return *r;
}

std::mutex g_rows_mutex;
// The rows of the latest reconcile, replaced whole; rows whose id no model owns are kept here too.
std::vector<std::pair<std::int64_t, std::uint8_t>> g_rows;

// The refill worker: one thread, a queue of desired maps merged into one, and the memory of what
// failed or was skipped for the model that was open then.
struct Refill {
  // Guards the fields below, and both condition variables wait on it.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  // Sets, so an element wanted by several edits before the worker gets to it is queued once per
  // level.
  std::map<DesiredKey, std::set<std::uint32_t>> pending;
  // True from the moment a batch leaves pending until its last key is done. An empty pending would
  // otherwise look idle during the work.
  bool busy = false;
  bool started = false;
  std::uint64_t runs = 0;
  // An entry counts only while its weak pointer locks to the very model object now open. A file
  // that was closed and opened again as a new object gets another try, and the entry does not keep
  // the old model in memory.
  std::map<CacheKey, std::weak_ptr<const native_model::NativeModel>> failed;
};

Refill& refill() {
  static Refill* r = new Refill;
  return *r;
}

// The text goes in as an argument and not as the format string, so braces in a path or an error
// message are printed as they are. Without a default logger the line is dropped.
void log(spdlog::level::level_enum level, const std::string& text) {
  if (auto logger = spdlog::default_logger()) logger->log(spdlog::source_loc{}, level, "[{}] {}", kTarget, text);
}

// The run's frame applied to one delivered mesh: into the model's own coordinates.
void map_to_model(const proc::MeshFrame& frame, MeshData& m) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // Vertices are relative to origin, so a pure translation goes to the origin and the float
        // vertices keep their precision: origin (5, 0, 0) with translation (1000, 0, 0) becomes
        // (1005, 0, 0). A frame that is neither of the two kinds handled leaves the mesh
        // unchanged.
        if constexpr (std::is_same_v<F, proc::MeshFrame::Offset>) {
          for (int k = 0; k < 3; ++k) m.origin[k] += f.translation[k];
        } else if constexpr (std::is_same_v<F, proc::MeshFrame::SiteLocal>) {
          // Columns of the rotation, four values each.
          auto r = [&](int row, int col) { return f.rotation[static_cast<std::size_t>(4 * col + row)]; };
          // Copied first, because the next loop overwrites origin while later rows still need the
          // old values. For a quarter turn about z, origin (2, 0, 0) and translation (10, 0, 0)
          // give (10, 2, 0).
          const auto o = m.origin;
          for (int k = 0; k < 3; ++k) m.origin[k] = r(k, 0) * o[0] + r(k, 1) * o[1] + r(k, 2) * o[2] + f.translation[k];
          bool identity = true;
          for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) identity = identity && std::abs(r(row, col) - (row == col ? 1.0 : 0.0)) <= 1e-9;
          }
          // Leaves the lambda with the origin moved. Turning the vertices by a rotation within
          // 1e-9 of identity would gain nothing but float rounding.
          if (identity) return;
          auto rotate = [&](std::vector<float>& v) {
            // Cuts an incomplete last triple, 10 floats becoming 9, so that v[i + 2] stays inside
            // the vector.
            v.resize(v.size() / 3 * 3);
            for (std::size_t i = 0; i < v.size(); i += 3) {
              const double x = v[i], y = v[i + 1], z = v[i + 2];
              for (int k = 0; k < 3; ++k) {
                v[i + static_cast<std::size_t>(k)] = static_cast<float>(r(k, 0) * x + r(k, 1) * y + r(k, 2) * z);
              }
            }
          };
          rotate(m.positions);
          rotate(m.normals);
        }
      },
      frame.variant());
}

ordered_json element_json(const Simplified& s) {
  // Keys in ascending order.
  ordered_json o = ordered_json::object();
  o["color"] = {s.color[0], s.color[1], s.color[2], s.color[3]};
  o["id"] = s.id;
  o["indices"] = s.indices;
  // The doubles in the element's placement frame, not the render positions held in s.mesh.
  o["positions"] = s.positions;
  o["trisAfter"] = s.tris_after;
  o["trisBefore"] = s.tris_before;
  return o;
}

// An earlier mesh under the same key is replaced. Skipped elements get no entry, so push_desired
// goes on listing them, and it is Refill::failed that keeps the worker from repeating them.
void insert_rendered(const std::string& path, const Pass& pass) {
  std::lock_guard lock(render().mutex);
  for (const auto& s : pass.simplified) {
    render().meshes.insert_or_assign(CacheKey{path, s.id, s.level}, std::make_shared<const MeshData>(s.mesh));
  }
}

void refill_one(const DesiredKey& key, std::vector<std::uint32_t> ids) {
  const auto& [path, level] = key;
  auto model = native_model::get(path);
  if (!model) return;  // not open: passed over without a message
  Refill& r = refill();
  {
    std::lock_guard lock(r.mutex);
    // Drops the ids that already failed or were skipped for this same model object. An expired
    // pointer locks to null, which differs from the open model, so its id stays in.
    std::erase_if(ids, [&](std::uint32_t id) {
      auto it = r.failed.find(CacheKey{path, id, level});
      return it != r.failed.end() && it->second.lock() == *model;
    });
    if (!ids.empty()) ++r.runs;
  }
  if (ids.empty()) return;
  // Runs without the lock, so reconcile can go on queueing meanwhile. The quality is the one
  // native_demesh passes, which keeps cached meshes alike whichever path made them.
  auto pass = simplify((*model)->bytes(), ids, level, 2);
  std::lock_guard lock(r.mutex);
  if (!pass) {
    log(spdlog::level::warn, "native demesh refill failed: " + pass.error());
    // The run failed as a whole, so each id is remembered; otherwise the next reconcile would
    // start the same failing run again.
    for (auto id : ids) r.failed.insert_or_assign(CacheKey{path, id, level}, *model);
    return;
  }
  insert_rendered(path, *pass);
  for (const auto& [id, reason] : pass->skipped) r.failed.insert_or_assign(CacheKey{path, id, level}, *model);
}

void refill_loop() {
  Refill& r = refill();
  for (;;) {
    std::map<DesiredKey, std::set<std::uint32_t>> work;
    {
      std::unique_lock lock(r.mutex);
      // Cleared under the same hold of the lock that looks at pending, so wait_refill_idle cannot
      // see a finished worker while rows are still queued.
      r.busy = false;
      r.idle.notify_all();
      r.wake.wait(lock, [&] { return !r.pending.empty(); });
      // Takes the whole queue at once. Rows that arrive during the work collect in the emptied map
      // and make up the next round.
      work.swap(r.pending);
      r.busy = true;
    }
    for (auto& [key, ids] : work) {
      run_guarded("demesh refill", [&] { refill_one(key, std::vector<std::uint32_t>(ids.begin(), ids.end())); });
    }
  }
}

// Lenient by design of its checks: a malformed row is passed over and a value that is not an array
// gives no rows, so it has no error to report.
std::vector<std::pair<std::int64_t, std::uint8_t>> read_rows(const json& demeshed) {
  std::vector<std::pair<std::int64_t, std::uint8_t>> rows;
  if (!demeshed.is_array()) return rows;
  for (const auto& item : demeshed) {
    if (!item.is_array() || item.size() < 2) continue;
    std::int64_t id = 0;
    if (!as_i64(item[0], id)) continue;
    const json& level = item[1];
    // Checks just that the level fits a byte: [1042, 3] is kept, while [1042, 300] and [1042, 2.0]
    // are dropped. The range 1 to 5 is left to simplify.
    if (!level.is_number_integer() || level.get<std::int64_t>() < 0 || level.get<std::int64_t>() > 255) continue;
    rows.emplace_back(id, static_cast<std::uint8_t>(level.get<std::int64_t>()));
  }
  return rows;
}

}  // namespace

// With offset 0 and maximum 500 in the first record and offset 500 in the second, id 500 belongs
// to the first and 501 to the second as local 1. The pointer refers into models, so it lasts as
// long as that vector is left alone.
const ModelRecord* owner(const std::vector<ModelRecord>& models, std::int64_t id) {
  for (const auto& m : models) {
    if (m.offset < id && id - m.offset <= m.max_express_id) return &m;
  }
  return nullptr;
}

// Meshes the wanted ids in one run and then reduces them one at a time. The error result is for a
// bad level; trouble with a single element becomes an entry in skipped instead. Each entry of ids
// thus ends in either simplified or skipped, a duplicate once per occurrence.
std::expected<Pass, std::string> simplify(std::string_view bytes, std::span<const std::uint32_t> ids,
                                          std::uint8_t level, std::uint8_t quality) {
  if (level == 0 || level > 5) return std::unexpected(fmt::format("demesh level {} is outside 1-5", level));
  auto wanted = std::make_shared<proc::IdSet>(ids.begin(), ids.end());
  proc::ProcessingRequest request =
      ifc_engine::run::shell_request(proc::ProcessingRequest::kWhole, proc::ProcessingRequest::kWhole, quality);
  // Shared with the request, which is moved away below while wanted is still needed to sort the
  // results.
  request.filter_ids = wanted;
  ifc_engine::run::Sink sink(nullptr, nullptr);
  proc::ProcessingResult result = proc::process(bytes, std::move(request), sink);
  // The kept meshes, in the order they were made, grouped by element.
  korvo::core::IdHashMap<std::vector<MeshData>> collected;
  for (auto& m : result.meshes) {
    if (!wanted->contains(m.express_id) || m.role == 1 || m.role == 2 || m.indices.empty()) continue;
    collected[m.express_id].push_back(std::move(m));
  }
  result.meshes.clear();
  // A missing scale becomes 0. The router is then given 1, while simplify_element receives the 0
  // itself.
  const double scale = result.metadata.length_unit_scale.value_or(0.0);
  korvo::core::EntityDecoder decoder(bytes);
  auto router = korvo::geometry::GeometryRouter::with_scale(scale > 0.0 ? scale : 1.0);

  Pass pass;
  // Walks the request and not the collected meshes, so results follow the order asked for.
  for (std::uint32_t id : ids) {
    auto found = collected.find(id);
    if (found == collected.end()) {
      pass.skipped.emplace_back(id, "no-geometry");
      continue;
    }
    auto entity = decoder.decode_by_id(id);
    if (!entity) {
      pass.skipped.emplace_back(id, "missing-placement");
      continue;
    }
    // An element whose placement cannot be resolved is skipped, since its positions could not be
    // expressed in its own frame.
    auto placement = router.resolve_scaled_placement_strict(*entity, decoder);
    if (!placement) {
      pass.skipped.emplace_back(id, "missing-placement");
      continue;
    }
    std::vector<proc::SimplifyInput> parts;
    parts.reserve(found->second.size());
    for (const MeshData& delivered : found->second) {
      // Works on a copy, because a duplicate id reads the same group again and must not find it
      // mapped twice.
      MeshData mapped = delivered;
      map_to_model(result.metadata.mesh_frame, mapped);
      proc::SimplifyInput in;
      in.placement = placement->m;
      in.positions = std::move(mapped.positions);
      // The trimming in map_to_model happens only when vertices are rotated; here it covers the
      // other frames as well.
      in.positions.resize(in.positions.size() / 3 * 3);
      in.normals = std::move(mapped.normals);
      in.normals.resize(in.normals.size() / 3 * 3);
      in.indices = delivered.indices;
      in.origin = mapped.origin;
      parts.push_back(std::move(in));
    }
    auto out = proc::simplify_element(parts, level, {0.0, 0.0, 0.0}, scale);
    if (!out) {
      pass.skipped.emplace_back(id, std::string(proc::reason_code(out.error())));
      continue;
    }
    // The parts come out as one mesh, which takes its type and colour from the first part made.
    const MeshData& first = found->second.front();
    Simplified s;
    s.mesh.express_id = id;
    s.mesh.ifc_type = first.ifc_type;
    s.mesh.color = first.color;
    s.mesh.positions = out->positions;
    s.mesh.normals = out->normals;
    // Has to be a copy: the same indices are moved into s.indices a few lines further on.
    s.mesh.indices = out->indices;
    s.mesh.origin = out->origin;
    s.color = {first.color.r, first.color.g, first.color.b, first.color.a};
    s.positions = std::move(out->local_positions);
    s.indices = std::move(out->indices);
    s.id = id;
    s.tris_before = out->input_triangles;
    s.tris_after = out->output_triangles;
    s.level = level;
    pass.simplified.push_back(std::move(s));
  }
  return pass;
}

// An unowned id, a model that cannot be opened or a failed run refuses the whole call, though
// meshes of models handled before the failure stay in the cache. The model list is copied so that
// the shared state is not locked during the meshing.
std::expected<json, std::string> native_demesh(AppHandle& app, std::span<const std::int64_t> ids, std::uint8_t level) {
  const auto models = app.shared_state().with([](panel_state::StateHub& hub) { return hub.models; });
  // Groups in order of first appearance; ids keep request order within a model.
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> groups;
  // Ownership is settled for the whole list before any meshing. With offsets 0 and 1000, ids 1005,
  // 7, 1002 become local 5 and 2 for the second model, then 7 for the first.
  for (std::int64_t g : ids) {
    const ModelRecord* rec = owner(models, g);
    if (rec == nullptr) return std::unexpected(std::string("Element is no longer loaded"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == rec->id; });
    if (it == groups.end()) it = groups.insert(groups.end(), {rec->id, {}});
    it->second.push_back(static_cast<std::uint32_t>(g - rec->offset));
  }
  ordered_json reply = ordered_json::array();
  for (const auto& [model_id, local] : groups) {
    const ModelRecord& rec = *std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == model_id; });
    auto model = native_model::get(rec.path);
    if (!model) return std::unexpected(model.error());
    const auto t0 = std::chrono::steady_clock::now();
    auto pass = simplify((*model)->bytes(), local, level, 2);
    if (!pass) return std::unexpected(pass.error());
    // Asked after the run and before anything is stored, so a pass over a model reported as
    // damaged reaches neither the cache nor the reply.
    if (auto damaged = native_model::damage_error(**model)) return std::unexpected(*damaged);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    log(spdlog::level::info, fmt::format("native demesh: {} at level {}: {} simplified, {} skipped ({:.0f} ms)", rec.name,
                                         level, pass->simplified.size(), pass->skipped.size(), ms));
    insert_rendered(rec.path, *pass);
    ordered_json elements = ordered_json::array();
    for (const auto& s : pass->simplified) elements.push_back(element_json(s));
    ordered_json skipped = ordered_json::array();
    for (const auto& [id, reason] : pass->skipped) {
      ordered_json o = ordered_json::object();
      o["id"] = id;
      o["reason"] = reason;
      skipped.push_back(std::move(o));
    }
    ordered_json o = ordered_json::object();
    o["elements"] = std::move(elements);
    o["modelId"] = rec.id;
    o["skipped"] = std::move(skipped);
    reply.push_back(std::move(o));
  }
  return json::parse(reply.dump());
}

// Rows with no owner are passed over, since their model may have been closed. Duplicates stay in
// the lists and collapse later in the pending sets.
DesiredMap push_desired(const std::vector<ModelRecord>& models,
                        std::span<const std::pair<std::int64_t, std::uint8_t>> rows) {
  DesiredMap out;
  std::lock_guard lock(render().mutex);
  for (const auto& [g, level] : rows) {
    const ModelRecord* rec = owner(models, g);
    if (rec == nullptr) continue;
    const auto local = static_cast<std::uint32_t>(g - rec->offset);
    // The level is part of the key: an element cached at level 2 and now wanted at 3 is still
    // listed.
    if (render().meshes.contains(CacheKey{rec->path, local, level})) continue;
    out[{rec->path, level}].push_back(local);
  }
  return out;
}

// The edit commands call this while they hold the shared state's lock, so it queues work and
// returns without waiting for the worker.
void reconcile(const std::vector<ModelRecord>& models, const json& demeshed) {
  auto rows = read_rows(demeshed);
  {
    // Stored before the early return below, so last_rows also reflects an empty list.
    std::lock_guard lock(g_rows_mutex);
    g_rows = rows;
  }
  DesiredMap desired = push_desired(models, rows);
  if (desired.empty()) return;
  Refill& r = refill();
  std::lock_guard lock(r.mutex);
  for (auto& [key, ids] : desired) r.pending[key].insert(ids.begin(), ids.end());
  // Tested and set under the lock, so two callers cannot start two workers.
  if (!r.started) {
    r.started = true;
    r.busy = true;  // until the worker first looks at the queue
    std::thread(refill_loop).detach();
  }
  r.wake.notify_one();
}

bool render_cached(const std::string& path, std::uint32_t id, std::uint8_t level) {
  std::lock_guard lock(render().mutex);
  return render().meshes.contains(CacheKey{path, id, level});
}

std::vector<std::pair<std::int64_t, std::uint8_t>> last_rows() {
  std::lock_guard lock(g_rows_mutex);
  return g_rows;
}

// Returns at once when no worker was ever started. Rows queued during the wait prolong it.
void wait_refill_idle() {
  Refill& r = refill();
  std::unique_lock lock(r.mutex);
  r.idle.wait(lock, [&] { return r.pending.empty() && !r.busy; });
}

std::uint64_t refill_runs() {
  std::lock_guard lock(refill().mutex);
  return refill().runs;
}

// The level is decoded as a byte and its range is checked by simplify. An empty ids list forms no
// groups, so it gives an empty array whatever the level.
Reply cmd_native_demesh(Call& call) {
  OSTREL_ARG(ids, call.args.required<std::vector<std::int64_t>>("ids"));
  OSTREL_ARG(level, call.args.required<std::uint8_t>("level"));
  auto r = native_demesh(call.app, ids, level);
  if (!r) return Reply::fail(std::move(r.error()));
  return Reply::value(*r);
}

}  // namespace ostrel::native_demesh
