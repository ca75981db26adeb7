#pragma once
// Geometry streaming: the command that meshes a model file (or replays its disk cache entry),
// announces each packed shard with "native-shard-ready", and the fetches of the shards, the
// manifest and the status by stream key.
//
// Streams live in one process-wide map from the web application's stream key to an entry.
// Registration gives each run a generation: once its key is registered again, the run no longer
// touches the entry and announces nothing (it may still finish its own disk entry).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry_stream/cache_entry.hpp"
#include "geometry_stream/shard.hpp"
#include "ifc_engine/run_sink.hpp"
#include "lib/app_handle.hpp"
#include "lib/ipc.hpp"

namespace ostrel::geometry_stream {

inline constexpr std::string_view kShardReadyEvent = "native-shard-ready";

struct StreamStats {
  std::uint64_t total_meshes = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t total_triangles = 0;
  double parse_time_ms = 0.0;
  double geometry_time_ms = 0.0;
  double total_time_ms = 0.0;
  std::optional<json> geometry_diagnostics;

  [[nodiscard]] ordered_json to_json() const;
};

// The streaming command: registers `key`, then serves the disk cache entry of `path` or meshes it.
// Errors: "read error: ..." and "mmap error: ..." (also recorded on the stream entry).
//
// A web view shows one model at a time: a stream started for an `owner` (the asking web view)
// stops the run that owner still has going. The stopped run meshes nothing after its current
// pass, announces no more shards, keeps nothing in the disk cache, lets go of the shards it holds
// and fails with kStoppedText.
[[nodiscard]] std::expected<StreamStats, std::string> get_geometry_streaming_from_path(AppHandle& app,
                                                                                      const std::string& path,
                                                                                      const std::string& key,
                                                                                      std::string_view owner = {});

inline constexpr std::string_view kStoppedText = "the stream was stopped: another model was opened";

// A packed shard, taken: bytes kept in memory are handed over once, a shard in the disk cache is read
// again each time.
[[nodiscard]] std::expected<Bytes, std::string> get_native_geometry_cache_packed_shard(const std::string& key,
                                                                                       std::uint64_t index);
// The same as a reply; with `files`, a shard in the disk cache comes as its open file.
[[nodiscard]] Reply packed_shard_reply(const std::string& key, std::uint64_t index, bool files);
[[nodiscard]] std::expected<Bytes, std::string> get_native_instanced_shard(const std::string& key,
                                                                           std::uint64_t index);
// The manifest record once the stream is done or has coordinates; none otherwise.
[[nodiscard]] std::optional<ordered_json> get_native_geometry_cache_manifest(const std::string& key);
[[nodiscard]] std::optional<ordered_json> get_native_geometry_cache_stream_status(const std::string& key);

// Marks the key's entry failed with the message; nothing when the key has no entry.
void fail(const std::string& key, const std::string& message);

// ---- the steps of one run, for the command and its tests

// Inserts a fresh entry under the key (dropping the old one); the run's generation.
std::uint64_t register_stream(const std::string& key);

// The minimum parse-and-mesh time that keeps a run's entry: OSTREL_CACHE_MIN_MESH_MS, else 2000.
[[nodiscard]] double min_mesh_ms();

// One miss run's state and its batch step (the sink's batch operation).
class StreamRun {
 public:
  StreamRun(AppHandle& app, std::string key, std::uint64_t generation, std::optional<std::filesystem::path> dir);

  void on_batch(std::span<const korvo::processing::MeshData> batch, std::size_t done, std::size_t total);

  std::optional<ifc_engine::run::FrameSlot> frame;
  std::uint64_t total_meshes = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t total_triangles = 0;
  std::uint32_t next_shard = 0;
  std::optional<std::filesystem::path> dir;
  bool writable = false;
  bool instanced_output = false;  // some batch produced an instanced shard
  bool instancing = instancing_enabled();
  // Set when a newer stream of the same web view stops this run: later batches are dropped.
  std::shared_ptr<std::atomic<bool>> stop;

 private:
  AppHandle& app_;
  std::string key_;
  std::uint64_t generation_;
};

// The provisional coordinates of a run that has found its frame.
[[nodiscard]] ModelCoordinates provisional_coordinates(const std::array<double, 16>& m);

// Directories a run is writing: a second run for the same directory streams from memory only.
[[nodiscard]] bool claim_entry_dir(const std::filesystem::path& dir);
void release_entry_dir(const std::filesystem::path& dir);

}  // namespace ostrel::geometry_stream
