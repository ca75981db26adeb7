// korvo-probe stream FILE [--detail NAME]: the geometry streaming command run twice on a fresh
// cache root (a miss that commits, then a hit), fetching every announced shard as the web view
// would, and comparing the two runs' shard bytes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry_stream/detail.hpp"
#include "geometry_stream/stream.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"
#include "probe.hpp"

namespace probe {

namespace {

namespace fs = std::filesystem;
namespace gs = ostrel::geometry_stream;
using Clock = std::chrono::steady_clock;

// An application without windows: events fetch the shard they announce at once.
class Headless final : public ostrel::AppHandle {
 public:
  ostrel::panel_state::SharedState& shared_state() override { return state_; }
  void emit_all(std::string_view event, std::string payload) override {
    if (event != gs::kShardReadyEvent) return;
    if (!first_event) first_event = Clock::now();
    const auto index = nlohmann::json::parse(payload).at("shardIndex").get<std::uint64_t>();
    auto bytes = gs::get_native_geometry_cache_packed_shard(key, index);
    if (!bytes) {
      error = bytes.error();
      return;
    }
    if (shards.size() <= index) shards.resize(index + 1);
    shards[index] = std::move(*bytes);
  }
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, ostrel::WindowRequest) override {}
  void evaluate(std::string_view, std::string) override {}
  std::expected<void, std::string> open_window(const ostrel::WindowSpec&) override { return {}; }
  void exit(int) override {}
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }

  std::string key;
  std::vector<std::vector<std::uint8_t>> shards;
  std::optional<Clock::time_point> first_event;
  std::string error;

 private:
  ostrel::panel_state::SharedState state_;
};

struct RunOutcome {
  std::optional<ostrel::Reply> reply;
  double ms = 0.0;
  double first_shard_ms = -1.0;
};

RunOutcome run_once(Headless& app, const std::string& path, const std::string& key) {
  app.key = key;
  app.shards.clear();
  app.first_event.reset();
  ostrel::Invocation inv;
  inv.command = "get_geometry_streaming_from_path";
  inv.payload = nlohmann::json{{"path", path}, {"cacheKey", key}};
  inv.webview_label = "main";
  inv.window_label = "main";
  RunOutcome out;
  inv.respond = [&](ostrel::Reply r) { out.reply = std::move(r); };
  const auto t0 = Clock::now();
  ostrel::dispatch(app, std::move(inv));
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (app.first_event) out.first_shard_ms = std::chrono::duration<double, std::milli>(*app.first_event - t0).count();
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

  Headless app;
  const RunOutcome miss = run_once(app, path, "probe-miss");
  if (!miss.reply || !miss.reply->ok()) {
    fs::remove_all(root);
    return fail(miss.reply ? miss.reply->text : "no reply");
  }
  const auto miss_shards = app.shards;
  bool committed = false;
  for (const auto& e : fs::directory_iterator(root)) committed = committed || fs::exists(e.path() / "manifest.json");
  const RunOutcome hit = run_once(app, path, "probe-hit");
  fs::remove_all(root);
  if (!hit.reply || !hit.reply->ok()) return fail(hit.reply ? hit.reply->text : "no reply");
  if (!app.error.empty()) return fail(app.error);
  const auto stats = nlohmann::json::parse(miss.reply->text);
  nlohmann::ordered_json out;
  out["shards"] = miss_shards.size();
  out["meshes"] = stats["totalMeshes"];
  out["triangles"] = stats["totalTriangles"];
  out["first_shard_ms"] = miss.first_shard_ms;
  out["miss_ms"] = miss.ms;
  out["hit_ms"] = hit.ms;
  out["speedup"] = hit.ms > 0 ? miss.ms / hit.ms : 0.0;
  out["identical"] = miss_shards == app.shards;
  out["committed"] = committed && nlohmann::json::parse(hit.reply->text)["parseTimeMs"] == 0.0;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace probe
