/*
 * Runs geometry streams and hands out their shards. get_geometry_streaming_from_path registers a
 * run under its key, then either serves it from the disk cache or maps the model and lets the
 * pipeline pass batches to StreamRun::on_batch, which packs them, stores the shards in the key's
 * entry and announces each one. The page then fetches shards, coordinates and status by key
 * through the functions at the end. Entries are shared under g_mutex, and each carries the
 * generation of its run, so a run whose key has been registered again can no longer change them.
 * Directories being written are tracked apart, under g_writing_mutex.
 */
#include "geometry_stream/stream.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "geometry_stream/detail.hpp"
#include "geometry_stream/disk_cache.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/core/process_heap.hpp"
#include "korvo/geometry/router/diagnostics.hpp"
#include "korvo/processing/georeferencing.hpp"
#include "lib/env.hpp"
#include "native_model/native_model.hpp"

namespace ostrel::geometry_stream {

namespace fs = std::filesystem;
namespace proc = korvo::processing;
using Clock = std::chrono::steady_clock;

namespace {

// What is known of one stream, from its registration until the key is registered again. Read and
// changed under g_mutex.
struct CacheEntry {
  std::optional<ModelCoordinates> coordinates;
  // An empty slot means that the shard was handed over already or lies in the cache directory; the
  // length of the list is the number of shards ready.
  std::vector<std::optional<Bytes>> shards;
  // Runs parallel to the shards during a live run, mostly with empty slots. A cache hit leaves the
  // list itself empty.
  std::vector<std::optional<Bytes>> instanced;
  // Set when the directory holds a complete entry, so its presence means that a shard can be read
  // again from disk.
  std::optional<fs::path> cache_dir;
  std::optional<std::string> error_message;
  // During a run this is the pipeline's own total; at the end the count of packed flat meshes
  // replaces it.
  std::uint64_t total_meshes = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t total_triangles = 0;
  std::uint64_t ready_meshes = 0;
  bool done = false;
  bool failed = false;
  std::uint64_t generation = 0;
};

// Stream keys come from the web application; an ordered map keeps lookups logarithmic whatever
// keys it sends.
std::mutex g_mutex;
std::map<std::string, CacheEntry, std::less<>> g_streams;
// Counted up under g_mutex. The first run gets 1, so the 0 of a fresh entry belongs to no run.
std::uint64_t g_generation = 0;

// The stop flag of the run each web view has going, by the view's label (under g_mutex).
std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> g_running;

std::mutex g_writing_mutex;
// Holds normalised paths, so that two spellings of one directory meet in the same element.
std::set<fs::path> g_writing;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool auto_open() { return env_text("IFC_AUTO_OPEN").has_value(); }

// Threads that pack a batch's shards side by side.
unsigned pack_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// The entry of the key when it still belongs to the run of `generation`.
CacheEntry* current(const std::string& key, std::uint64_t generation) {
  // The caller holds g_mutex and must drop the pointer before releasing it, because a new
  // registration overwrites the entry in place.
  auto it = g_streams.find(key);
  if (it == g_streams.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

// Does nothing when the key has since been registered again, so a late failure cannot mark the
// newer run.
void fail_run(const std::string& key, std::uint64_t generation, const std::string& message) {
  std::lock_guard lock(g_mutex);
  if (auto* e = current(key, generation)) {
    e->failed = true;
    e->error_message = message;
  }
}

// Called after g_mutex is released. The doubled braces are fmt's escape, so index 3 is sent as
// {"shardIndex":3}.
void announce(AppHandle& app, std::uint32_t index) {
  app.emit_all(kShardReadyEvent, fmt::format("{{\"shardIndex\":{}}}", index));
}

ModelCoordinates final_coordinates(const proc::ProcessingResult& result,
                                   const std::optional<ifc_engine::run::FrameSlot>& frame) {
  ModelCoordinates c;
  if (frame) c.world_to_baked_basis = frame->native_to_baked;
  c.length_unit_scale = result.metadata.length_unit_scale;
  // Any other value leaves the field at its default instead of failing the run.
  switch (result.stats.mesh_coordinate_space) {
    case 0: c.mesh_coordinate_space = "site_local"; break;
    case 1: c.mesh_coordinate_space = "model_rtc"; break;
    case 2: c.mesh_coordinate_space = "raw_ifc"; break;
    default: break;
  }
  c.site_transform = result.site_placement;
  if (result.metadata.georeferencing) c.georeferencing = proc::to_json(*result.metadata.georeferencing);
  // The shift is given in both frames: (10, 20, 30) in IFC axes becomes (10, 30, -20) in the
  // shard's Y-up axes, the same turn the positions get.
  const auto [x, y, z] = result.metadata.origin_shift;
  c.origin_shift = {x, z, -y};
  c.origin_shift_ifc = {x, y, z};
  c.has_rtc_offset = result.metadata.has_rtc_offset;
  return c;
}

// Best effort: the error is dropped, since a directory that cannot be removed must not fail the
// stream.
void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Fills the entry as if the run had ended, without loading any shard. If the key was registered
// again meanwhile, the entry and the events are left out, but the caller still gets the
// statistics.
std::expected<StreamStats, std::string> serve_hit(AppHandle& app, const std::string& key, std::uint64_t generation,
                                                  const fs::path& dir, const CachedManifest& m, Clock::time_point t0) {
  bool ours = false;
  {
    std::lock_guard lock(g_mutex);
    if (auto* e = current(key, generation)) {
      ours = true;
      // Empty slots give the list its full length, so take_shard accepts every index and turns to
      // the directory for the bytes.
      e->shards.assign(m.shard_count, std::nullopt);
      e->cache_dir = dir;
      e->coordinates = m.coordinates;
      e->total_meshes = m.total_meshes;
      e->total_vertices = m.total_vertices;
      e->total_triangles = m.total_triangles;
      e->ready_meshes = m.total_meshes;
      e->done = true;
    }
  }
  (void)touch_accessed(dir);
  if (ours) {
    // Announced after the lock is released and once the entry is complete, so a page that asks at
    // once finds it.
    for (std::uint64_t i = 0; i < m.shard_count; ++i) announce(app, static_cast<std::uint32_t>(i));
  }
  const double total_ms = ms_since(t0);
  if (auto_open()) {
    std::fprintf(stderr, "[native-geo] disk-cache HIT meshes=%llu shards=%llu total_ms=%.0f\n",
                 static_cast<unsigned long long>(m.total_meshes), static_cast<unsigned long long>(m.shard_count),
                 total_ms);
  }
  // The parse and geometry times keep their defaults, because nothing was meshed.
  StreamStats s;
  s.total_meshes = m.total_meshes;
  s.total_vertices = m.total_vertices;
  s.total_triangles = m.total_triangles;
  s.total_time_ms = total_ms;
  s.geometry_diagnostics = m.diagnostics;
  return s;
}

}  // namespace

ordered_json StreamStats::to_json() const {
  ordered_json o = ordered_json::object();
  o["totalMeshes"] = total_meshes;
  o["totalVertices"] = total_vertices;
  o["totalTriangles"] = total_triangles;
  o["parseTimeMs"] = parse_time_ms;
  o["geometryTimeMs"] = geometry_time_ms;
  o["totalTimeMs"] = total_time_ms;
  if (geometry_diagnostics) o["geometryDiagnostics"] = to_ordered(*geometry_diagnostics);
  return o;
}

// Replaces any earlier entry of the key whole, including shards nobody fetched. The earlier run
// keeps its old generation, and current() then answers null for it.
std::uint64_t register_stream(const std::string& key) {
  std::lock_guard lock(g_mutex);
  CacheEntry fresh;
  fresh.generation = ++g_generation;
  g_streams.insert_or_assign(key, std::move(fresh));
  return g_generation;
}

// Window tests that stop a running stream need one that still runs when the second open comes,
// whatever the machine's load: they set a pause after each announced batch (at most one second).
// The pause ends early when the stream is stopped.
static std::chrono::milliseconds test_batch_pause() {
  auto v = env_text("OSTREL_TEST_STREAM_PAUSE_MS");
  if (!v) return std::chrono::milliseconds(0);
  unsigned ms = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
  // The whole text has to be a number: "50ms" gives no pause, while 5000 is cut to 1000.
  if (ec != std::errc() || ptr != v->data() + v->size()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(ms, 1000u));
}

double min_mesh_ms() {
  constexpr double kDefault = 2000.0;
  auto v = env_text("OSTREL_CACHE_MIN_MESH_MS");
  if (!v) return kDefault;
  std::string_view s = *v;
  // from_chars takes no leading plus, so one is removed here. "+5" then reads as 5, while "+-5"
  // and "++5" fall back to the default.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return kDefault;
  }
  double out = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return kDefault;
  // from_chars leaves its output untouched when out of range, so strtod supplies the limit value.
  // "1e999" becomes infinity, which no meshing time reaches, and so nothing is cached.
  if (ec == std::errc::result_out_of_range) out = std::strtod(std::string(s).c_str(), nullptr);
  return out;
}

// Computes the shift as minus the transposed rotation times the translation, where the matrix is
// stored row by row with its translation in entries 3, 7 and 11. Without rotation, a translation
// of (-10, -20, -30) gives the IFC shift (10, 20, 30) and the Y-up shift (10, 30, -20).
ModelCoordinates provisional_coordinates(const std::array<double, 16>& m) {
  ModelCoordinates c;
  const double ox = -(m[0] * m[3] + m[4] * m[7] + m[8] * m[11]);
  const double oy = -(m[1] * m[3] + m[5] * m[7] + m[9] * m[11]);
  const double oz = -(m[2] * m[3] + m[6] * m[7] + m[10] * m[11]);
  c.world_to_baked_basis = m;
  c.origin_shift = {ox, oz, -oy};
  c.origin_shift_ifc = {ox, oy, oz};
  c.mesh_coordinate_space = "baked";
  c.has_rtc_offset = ox != 0.0 || oy != 0.0 || oz != 0.0 || std::isnan(ox) || std::isnan(oy) || std::isnan(oz);
  return c;
}

// True for the first claimant alone; until it calls release_entry_dir, others get false and must
// not write there.
bool claim_entry_dir(const fs::path& dir) {
  std::lock_guard lock(g_writing_mutex);
  return g_writing.insert(dir.lexically_normal()).second;
}

void release_entry_dir(const fs::path& dir) {
  std::lock_guard lock(g_writing_mutex);
  g_writing.erase(dir.lexically_normal());
}

// Joins the directories being written with those that streams still read from. The two locks are
// taken one after the other, never nested, so no lock order has to be kept.
std::optional<std::vector<fs::path>> entry_dirs_in_use() {
  std::vector<fs::path> out;
  {
    std::lock_guard lock(g_writing_mutex);
    out.assign(g_writing.begin(), g_writing.end());
  }
  std::lock_guard lock(g_mutex);
  for (const auto& [key, e] : g_streams) {
    if (e.cache_dir) out.push_back(e.cache_dir->lexically_normal());
  }
  return out;
}

// Writing is allowed from the start exactly when there is a directory; on_batch withdraws it after
// a failed write.
StreamRun::StreamRun(AppHandle& app, std::string key, std::uint64_t generation, std::optional<fs::path> directory)
    : dir(std::move(directory)), writable(dir.has_value()), app_(app), key_(std::move(key)), generation_(generation) {}

// Packs one batch, then publishes its shards in order. The totals and next_shard change without a
// lock, so calls for the same run must not overlap.
void StreamRun::on_batch(std::span<const proc::MeshData> batch, std::size_t done, std::size_t total) {
  // Relaxed order is enough, because the flag guards no other data; a late look merely costs some
  // extra work.
  if (stop && stop->load(std::memory_order_relaxed)) return;
  const std::array<double, 3> origin = frame ? frame->translation() : std::array<double, 3>{0.0, 0.0, 0.0};
  // The shard files are written by the threads that pack the shards, side by side: the pipeline
  // waits for this step, and a large model's shards come to gigabytes.
  const bool write = dir && writable;
  // next_shard stands still while pack_batch runs, so a file gets the number its shard is
  // announced under below. With next_shard at 5, the batch's third shard (k = 2) is written as
  // number 7.
  const ShardHook write_file = [&](std::size_t k, const Bytes& shard) { return write_shard(*dir, next_shard + k, shard); };
  PackedBatch packed = pack_batch(batch, static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(total),
                                  instancing, origin, kShardTargetBytes, write ? write_file : ShardHook{},
                                  pack_threads());
  if (packed.shards.empty()) return;
  total_vertices += packed.vertices;
  total_triangles += packed.triangles;
  total_meshes += packed.meshes;
  if (packed.blob) {
    instanced_output = true;
    if (auto_open()) {
      auto decoded = korvo::geometry::instancing::decode_instanced(*packed.blob);
      std::fprintf(stderr,
                   "[native-geo] instanced shard %u: %zu templates, %zu occurrences, %.1f MB (flat kept %llu meshes)\n",
                   next_shard, decoded ? decoded->templates.size() : 0, decoded ? decoded->instances.size() : 0,
                   static_cast<double>(packed.blob->size()) / 1048576.0,
                   static_cast<unsigned long long>(packed.meshes));
    }
  }
  for (std::size_t k = 0; k < packed.shards.size(); ++k) {
    // Shards announced before this stay in the entry; the run's end clears them when it finds the
    // stop flag set.
    if (stop && stop->load(std::memory_order_relaxed)) return;  // stopped between two announcements
    Bytes& shard = packed.shards[k];
    const std::uint32_t index = next_shard;
    // One failed file rules out a cache entry for the whole run, while the shards keep reaching
    // the page from memory.
    if (write && packed.hooked[k]) writable = false;
    bool ours = false;
    {
      std::lock_guard lock(g_mutex);
      if (auto* e = current(key_, generation_)) {
        ours = true;
        // Set along with the first shard, so the page can place the geometry long before the run
        // ends. final_coordinates replaces it then.
        if (!e->coordinates && frame) e->coordinates = provisional_coordinates(frame->native_to_baked);
        e->shards.push_back(std::move(shard));
        // The exchange gives the blob to the batch's first shard and empties it for the rest, yet
        // one slot is pushed per shard, so both lists keep the same indices.
        e->instanced.push_back(std::exchange(packed.blob, std::nullopt));
        e->ready_meshes = done;
        e->total_meshes = total;
      }
    }
    // Comes after the shard is stored and the lock released, so a page that fetches on the event
    // finds the shard there.
    if (ours) announce(app_, index);
    next_shard = index + 1;
  }
  static const std::chrono::milliseconds pause = test_batch_pause();
  // Sleeps in steps of 10 ms so that a stop is noticed soon. The pause rounds up to whole steps:
  // 25 ms takes three of them.
  for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += std::chrono::milliseconds(10)) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<StreamStats, std::string> get_geometry_streaming_from_path(AppHandle& app, const std::string& path,
                                                                        const std::string& key, std::string_view owner) {
  const auto t0 = Clock::now();
  // Registered before anything can fail, so that status calls find an entry and fail_run has
  // somewhere to put its message.
  const std::uint64_t generation = register_stream(key);
  // This view's earlier run, if it still goes, is stopped; this run takes its place.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Runs without an owner stop nobody and are not stopped through this table.
  if (!owner.empty()) {
    std::lock_guard lock(g_mutex);
    auto [it, fresh] = g_running.try_emplace(std::string(owner), stop);
    if (!fresh) {
      it->second->store(true, std::memory_order_relaxed);
      it->second = stop;
    }
  }
  // Clears the owner's slot on every way out. The flag is compared first, because a later run of
  // the same view may have put its own there, which has to stay.
  struct Release {
    std::string_view owner;
    const std::shared_ptr<std::atomic<bool>>& stop;
    ~Release() {
      if (owner.empty()) return;
      std::lock_guard lock(g_mutex);
      if (auto it = g_running.find(owner); it != g_running.end() && it->second == stop) g_running.erase(it);
    }
  } release{owner, stop};
  const std::uint8_t detail = native_detail();

  // Stays empty when there is no cache root or no key for the file; the run then works from memory
  // alone.
  std::optional<fs::path> entry;
  if (auto root = disk_cache_root()) {
    if (auto dkey = disk_cache_key(path, detail)) entry = *root / *dkey;
  }
  if (entry) {
    if (auto manifest = read_manifest(*entry)) return serve_hit(app, key, generation, *entry, *manifest, t0);
  }

  auto mapped = korvo::core::MappedFile::open(path);
  if (!mapped) {
    const std::string message =
        (mapped.error().stage == korvo::core::MapError::Stage::Open ? "read error: " : "mmap error: ") +
        mapped.error().message();
    fail_run(key, generation, message);
    return std::unexpected(message);
  }

  // The run's entry directory: created, claimed against a concurrent writer of the same entry, and
  // cleared of a manifest an earlier run left (it must not vouch for the shards written now).
  std::optional<fs::path> dir;
  bool claimed = false;
  if (entry) {
    std::error_code ec;
    fs::create_directories(*entry, ec);
    // When the claim fails, another run is writing this entry; this one still streams but writes
    // no files. The claim is remembered apart from the directory, since it must be released even
    // when the old manifest could not be removed.
    if (!ec && fs::is_directory(*entry, ec) && claim_entry_dir(*entry)) {
      claimed = true;
      if (remove_stale_manifest(*entry)) dir = entry;
    }
  }

  StreamRun run(app, key, generation, dir);
  run.stop = stop;
  const auto t1 = Clock::now();
  proc::ProcessingRequest request = ifc_engine::run::shell_request(128, 2048, detail);
  // The pipeline and on_batch watch the same flag, so one store by a newer run stops both.
  request.cancel = stop;
  // Every mesh reaches the web views through the shards, and nothing reads the result's copy of
  // them: keeping them would hold the whole model's meshes a second time until the run ends
  // (1.7 GB more at the peak on the 11.8 MB railway sample).
  request.keep_meshes = false;
  request.drop_content_pages = [&mapped] { mapped->drop_resident_pages(); };
  ifc_engine::run::Sink sink(
      [&run](std::span<const proc::MeshData> batch, std::size_t done, std::size_t total) {
        run.on_batch(batch, done, total);
      },
      &run.frame);
  proc::ProcessingResult result = proc::process(mapped->bytes(), std::move(request), sink);
  const double mesh_ms = ms_since(t1);
  // Has to be asked before the next line replaces the mapping.
  const bool damaged = mapped->damaged();
  *mapped = korvo::core::MappedFile();

  // The directory is removed before the claim is released; the other way round, a new claimant
  // could lose files it had just written.
  auto finish_dir = [&](bool keep) {
    if (run.dir && !keep) remove_dir(*run.dir);
    if (claimed) release_entry_dir(*entry);
  };

  // Checked ahead of the stop flag, so a run that was both damaged and stopped reports the damage.
  if (damaged) {
    const std::string message(native_model::kDamagedText);
    fail_run(key, generation, message);
    finish_dir(false);
    return std::unexpected(message);
  }
  if (stop->load(std::memory_order_relaxed)) {
    // Part of a model is no cache entry, and nobody will fetch the shards of a stopped stream.
    const std::string message(kStoppedText);
    {
      std::lock_guard lock(g_mutex);
      if (auto* e = current(key, generation)) {
        e->failed = true;
        e->error_message = message;
        // Frees the shards' memory at once. The entry itself stays, so that a status call can
        // still report the stop.
        e->shards.clear();
        e->instanced.clear();
      }
    }
    finish_dir(false);
    return std::unexpected(message);
  }

  std::optional<json> diagnostics;
  if (result.stats.diagnostics) diagnostics = korvo::geometry::router::diagnostics::to_json(*result.stats.diagnostics);

  if (auto_open()) {
    const auto& st = result.stats;
    std::fprintf(stderr,
                 "[native-geo] engine: parse=%llu scan=%llu lookup=%llu preprocess=%llu geometry=%llu total=%llu | "
                 "tris=%llu csg_failures=%llu products_with_csg_fail=%llu\n",
                 static_cast<unsigned long long>(st.parse_time_ms), static_cast<unsigned long long>(st.entity_scan_time_ms),
                 static_cast<unsigned long long>(st.lookup_time_ms), static_cast<unsigned long long>(st.preprocess_time_ms),
                 static_cast<unsigned long long>(st.geometry_time_ms), static_cast<unsigned long long>(st.total_time_ms),
                 static_cast<unsigned long long>(st.triangle_count), static_cast<unsigned long long>(st.total_csg_failures),
                 static_cast<unsigned long long>(st.products_with_csg_failures));
  }

  const ModelCoordinates coordinates = final_coordinates(result, run.frame);
  {
    std::lock_guard lock(g_mutex);
    if (auto* e = current(key, generation)) {
      e->coordinates = coordinates;
      e->done = true;
      // From here the totals count what was packed into flat shards, in place of the pipeline's
      // running total.
      e->total_meshes = run.total_meshes;
      e->total_vertices = run.total_vertices;
      e->total_triangles = run.total_triangles;
    }
  }

  // An entry is kept only when every shard reached the disk, meshing took long enough to be worth
  // it, and no batch was instanced: a hit serves flat shards alone, which must then be complete.
  bool kept = false;
  if (run.dir) {
    if (run.writable && mesh_ms >= min_mesh_ms() && !run.instanced_output) {
      const json manifest = manifest_json(run.total_meshes, run.total_vertices, run.total_triangles, run.next_shard,
                                          coordinates, diagnostics);
      // The manifest is written after all the shards, since its presence is what makes a directory
      // count as a cache hit. An empty error means success.
      if (!write_manifest(*run.dir, manifest)) {
        kept = true;
        (void)touch_accessed(*run.dir);
        {
          std::lock_guard lock(g_mutex);
          // From now on, a shard already handed over from memory can be fetched again, because
          // take_shard falls back to this directory.
          if (auto* e = current(key, generation)) e->cache_dir = *run.dir;
        }
        // Pruning runs while the new entry is still claimed and named in the stream's entry, so
        // entry_dirs_in_use lists it.
        if (auto root = disk_cache_root()) prune_disk_cache(*root, kCacheSizeLimit, max_age());
      }
    }
  }
  finish_dir(kept);
  // Meshing is over: its threads' freed arrays go back to the system rather than staying resident
  // while the model is viewed.
  korvo::core::process_heap::release_free();

  const double total_ms = ms_since(t0);
  if (auto_open()) {
    std::fprintf(stderr, "[native-geo] streaming meshes=%llu shards=%u parse+mesh_ms=%.0f total_ms=%.0f\n",
                 static_cast<unsigned long long>(run.total_meshes), run.next_shard, mesh_ms, total_ms);
  }
  StreamStats s;
  s.total_meshes = run.total_meshes;
  s.total_vertices = run.total_vertices;
  s.total_triangles = run.total_triangles;
  // Parsing and meshing happen inside one pipeline call, so both fields carry the same measured
  // span.
  s.parse_time_ms = mesh_ms;
  s.geometry_time_ms = mesh_ms;
  s.total_time_ms = total_ms;
  s.geometry_diagnostics = std::move(diagnostics);
  return s;
}

namespace {

// A shard taken: its bytes when memory held them (handed over once), else the directory whose file
// holds them.
struct TakenShard {
  std::optional<Bytes> bytes;
  // Filled only when the bytes are absent.
  fs::path dir;
};

// Fails for an unknown key, for an index not yet published, and for a shard already taken that has
// no directory behind it. The lock covers just the lookup, so no file is read under it.
std::expected<TakenShard, std::string> take_shard(const std::string& key, std::uint64_t index) {
  TakenShard out;
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_streams.find(key);
    if (it == g_streams.end()) return std::unexpected("no cache entry for " + key);
    auto& e = it->second;
    if (index >= e.shards.size()) return std::unexpected(fmt::format("shard {} not ready for {}", index, key));
    out.bytes = std::move(e.shards[index]);
    // A moved-from optional still counts as filled. Without the reset, a second fetch would get an
    // empty shard instead of the file or the error.
    e.shards[index].reset();
    dir = e.cache_dir;
  }
  if (out.bytes) return out;
  if (!dir) return std::unexpected(fmt::format("shard {} already taken for {}", index, key));
  out.dir = std::move(*dir);
  return out;
}

std::string reread_failed(std::uint64_t index, const std::string& key, const std::error_code& ec) {
  return fmt::format("shard {} re-read failed for {}: {}", index, key, ec.message());
}

}  // namespace

std::expected<Bytes, std::string> get_native_geometry_cache_packed_shard(const std::string& key, std::uint64_t index) {
  auto taken = take_shard(key, index);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->bytes) return std::move(*taken->bytes);
  auto read = read_shard_file(taken->dir, index);
  if (!read) return std::unexpected(reread_failed(index, key, read.error()));
  return std::move(*read);
}

// Both modes hand over bytes from memory first; they differ in whether a shard on disk is read
// here or passed on as an open file.
Reply packed_shard_reply(const std::string& key, std::uint64_t index, bool files) {
  if (!files) {
    auto bytes = get_native_geometry_cache_packed_shard(key, index);
    if (!bytes) return Reply::fail(std::move(bytes.error()));
    return Reply::raw(std::move(*bytes));
  }
  auto taken = take_shard(key, index);
  if (!taken) return Reply::fail(std::move(taken.error()));
  if (taken->bytes) return Reply::raw(std::move(*taken->bytes));
  // The shard is on disk: the caller gets the file itself, which spares reading a large model's
  // gigabytes here and copying them once more on their way to the page.
  auto file = open_shard_file(taken->dir, index);
  if (!file) return Reply::fail(reread_failed(index, key, file.error()));
  return Reply::raw(std::move(*file));
}

// An index out of range, a shard without a blob and a blob already taken all answer with empty
// bytes; an unknown key alone is an error. There is no way back through the disk, as instanced
// runs are not cached.
std::expected<Bytes, std::string> get_native_instanced_shard(const std::string& key, std::uint64_t index) {
  std::lock_guard lock(g_mutex);
  auto it = g_streams.find(key);
  if (it == g_streams.end()) return std::unexpected("no cache entry for " + key);
  auto& e = it->second;
  if (index >= e.instanced.size()) return Bytes{};
  std::optional<Bytes> slot = std::move(e.instanced[index]);
  e.instanced[index].reset();
  return slot ? std::move(*slot) : Bytes{};
}

std::optional<ordered_json> get_native_geometry_cache_manifest(const std::string& key) {
  std::lock_guard lock(g_mutex);
  auto it = g_streams.find(key);
  if (it == g_streams.end()) return std::nullopt;
  const auto& e = it->second;
  // Without coordinates a running stream has nothing to place geometry with, so there is no
  // manifest yet. Once they are set it is given, and its shard count still grows until the run is
  // done.
  if (!e.done && !e.coordinates) return std::nullopt;
  ordered_json o = ordered_json::object();
  o["version"] = 1;
  o["totalMeshes"] = e.total_meshes;
  o["totalVertices"] = e.total_vertices;
  o["totalTriangles"] = e.total_triangles;
  o["shardCount"] = static_cast<std::uint32_t>(e.shards.size());
  o["metadataSnapshotSize"] = 0;
  if (e.coordinates) o["coordinates"] = to_json(*e.coordinates);
  return o;
}

// Answers from registration on, even before the first shard. The ready count is the length of the
// list, so shards already taken still count.
std::optional<ordered_json> get_native_geometry_cache_stream_status(const std::string& key) {
  std::lock_guard lock(g_mutex);
  auto it = g_streams.find(key);
  if (it == g_streams.end()) return std::nullopt;
  const auto& e = it->second;
  ordered_json o = ordered_json::object();
  o["cacheKey"] = key;
  o["totalMeshes"] = e.total_meshes;
  o["readyShardCount"] = static_cast<std::uint32_t>(e.shards.size());
  o["readyMeshes"] = e.ready_meshes;
  o["done"] = e.done;
  o["failed"] = e.failed;
  if (e.error_message) o["errorMessage"] = *e.error_message;
  return o;
}

// Takes no generation, unlike fail_run, so it marks whichever run holds the key now. Shards
// already stored can still be fetched.
void fail(const std::string& key, const std::string& message) {
  std::lock_guard lock(g_mutex);
  auto it = g_streams.find(key);
  if (it == g_streams.end()) return;
  it->second.failed = true;
  it->second.error_message = message;
}

}  // namespace ostrel::geometry_stream
