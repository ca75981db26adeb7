// korvo-probe stream FILE [--detail NAME]: the geometry streaming command run twice on a fresh
// cache root (a miss that commits, then a hit), fetching every announced shard as the web view
// would, and comparing the two runs' shard bytes. The hit's shards are compared as they arrive and
// let go of, as the web view lets go of them, and the comparison's time is not counted in hit_ms.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry_stream/detail.hpp"
#include "geometry_stream/shard.hpp"
#include "geometry_stream/stream.hpp"
#include "korvo/core/process_heap.hpp"
#include "lib/headless_app.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace fs = std::filesystem;
namespace gs = ostrel::geometry_stream;
using Clock = std::chrono::steady_clock;

// Shards are fetched as their events announce them, as the web view would.
struct Fetcher {
  void on_event(std::string_view event, const std::string& payload) {
    if (event != gs::kShardReadyEvent) return;
    if (!first_event) first_event = Clock::now();
    const auto index = nlohmann::json::parse(payload).at("shardIndex").get<std::uint64_t>();
    auto bytes = gs::get_native_geometry_cache_packed_shard(key, index);
    if (!bytes) {
      error = bytes.error();
      return;
    }
    ++fetched;
    if (reference == nullptr) {
      if (shards.size() <= index) shards.resize(index + 1);
      shards[index] = std::move(*bytes);
      return;
    }
    const auto t = Clock::now();
    if (index >= reference->size() || (*reference)[index] != *bytes) identical = false;
    compare_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }

  std::string key;
  std::vector<std::vector<std::uint8_t>> shards;  // kept while there is no reference
  const std::vector<std::vector<std::uint8_t>>* reference = nullptr;
  std::size_t fetched = 0;
  bool identical = true;
  double compare_ms = 0.0;
  std::optional<Clock::time_point> first_event;
  std::string error;
};

struct RunOutcome {
  std::optional<ostrel::Reply> reply;
  double ms = 0.0;
  double first_shard_ms = -1.0;
};

RunOutcome run_once(ostrel::lib::HeadlessApp& app, Fetcher& fetcher, const std::string& path, const std::string& key) {
  fetcher.key = key;
  fetcher.shards.clear();
  fetcher.fetched = 0;
  fetcher.compare_ms = 0.0;
  fetcher.first_event.reset();
  RunOutcome out;
  const auto t0 = Clock::now();
  out.reply = app.call("get_geometry_streaming_from_path", nlohmann::json{{"path", path}, {"cacheKey", key}});
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - fetcher.compare_ms;
  if (fetcher.first_event) {
    out.first_shard_ms = std::chrono::duration<double, std::milli>(*fetcher.first_event - t0).count();
  }
  return out;
}

int fail(const std::string& text) {
  std::printf("%s\n", nlohmann::json{{"error", text}}.dump().c_str());
  return 1;
}

}  // namespace

int cmd_stream(std::span<const std::string_view> args) {
  if (args.empty()) {
    std::fputs("usage: korvo-probe stream FILE [--detail NAME]\n", stderr);
    return 2;
  }
  const std::string path(args[0]);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--detail") gs::set_native_detail(args[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("korvo-probe-stream-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", root.c_str(), 1);
  ::setenv("OSTREL_CACHE_MIN_MESH_MS", "0", 1);
  korvo::core::process_heap::configure();  // as the program does

  ostrel::lib::HeadlessApp app;
  Fetcher fetcher;
  app.on_event = [&fetcher](std::string_view event, const std::string& payload) { fetcher.on_event(event, payload); };
  const RunOutcome miss = run_once(app, fetcher, path, "probe-miss");
  if (!miss.reply || !miss.reply->ok()) {
    fs::remove_all(root);
    return fail(miss.reply ? miss.reply->text : "no reply");
  }
  const auto miss_shards = std::move(fetcher.shards);
  fetcher.reference = &miss_shards;
  bool committed = false;
  for (const auto& e : fs::directory_iterator(root)) committed = committed || fs::exists(e.path() / "manifest.json");
  const RunOutcome hit = run_once(app, fetcher, path, "probe-hit");
  fs::remove_all(root);
  if (!hit.reply || !hit.reply->ok()) return fail(hit.reply ? hit.reply->text : "no reply");
  if (!fetcher.error.empty()) return fail(fetcher.error);
  const auto stats = nlohmann::json::parse(miss.reply->text);
  nlohmann::ordered_json out;
  out["shards"] = miss_shards.size();
  out["meshes"] = stats["totalMeshes"];
  out["triangles"] = stats["totalTriangles"];
  out["first_shard_ms"] = miss.first_shard_ms;
  out["miss_ms"] = miss.ms;
  out["hit_ms"] = hit.ms;
  out["speedup"] = hit.ms > 0 ? miss.ms / hit.ms : 0.0;
  out["identical"] = fetcher.identical && fetcher.fetched == miss_shards.size();
  out["committed"] = committed && nlohmann::json::parse(hit.reply->text)["parseTimeMs"] == 0.0;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace probe
