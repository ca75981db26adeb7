// Shell services that run on the event loop or on every caller's thread:
// - models_remove over a federation whose id sets, filter result, groups, colour map and selection
//   each hold n ids (half of them the removed model's): the time per id stays flat when the removal
//   is linear, and at n = 10^6 it must stay well under a second, since it holds the event loop;
// - track_log while the sender is stalled on a server that never answers and the queue is full:
//   each call must stay under 10 microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eula/eula.hpp"
#include "panel_state/commands.hpp"
#include "panel_state/removal.hpp"
#include "telemetry/telemetry.hpp"

namespace {

using ostrel::json;
using ostrel::panel_state::StateHub;

// Two models of n ids each; every element-referring key names n ids spread over both.
void fill(StateHub& hub, std::int64_t n) {
  std::vector<ostrel::panel_state::Change> changes;
  (void)ostrel::panel_state::register_model(hub, "/a.ifc", "a", n, 1, false, changes);
  (void)ostrel::panel_state::register_model(hub, "/b.ifc", "b", n, 1, false, changes);
  const std::int64_t second = hub.models[1].offset;
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) ids.push_back(i % 2 == 0 ? i : second + i);
  for (const char* key : {"hidden.ids", "hidden.defaultIds", "transparent.ids", "focus.ids"}) {
    (void)hub.patch_ids(key, ids, {}, "bench");
  }
  json id_array = ids;
  (void)hub.set("filter.result", json{{"ids", id_array}}, "bench");
  json groups = json::array();
  for (std::int64_t g = 0; g < 1000; ++g) {
    json members = json::array();
    for (std::int64_t i = g; i < n; i += 1000) members.push_back(ids[static_cast<std::size_t>(i)]);
    groups.push_back(json{{"ids", std::move(members)}});
  }
  (void)hub.set("filter.groups", std::move(groups), "bench");
  (void)hub.set("colors.clash", json::array({json::array({0xff0000, id_array})}), "bench");
  (void)hub.set("clash.ghostExcept", id_array, "bench");
  (void)hub.set("selection", json{{"selectedId", ids[1]}, {"multi", id_array}, {"groupIds", id_array}}, "bench");
}

void BM_ModelsRemove(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    StateHub hub;
    fill(hub, n);
    state.ResumeTiming();
    auto changes = ostrel::panel_state::remove_model(hub, "m0");
    // What the broadcast sends to the web views is part of the loop's work.
    std::size_t bytes = 0;
    for (const auto& c : changes) bytes += c.to_text().size();
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    {
      StateHub gone = std::move(hub);  // freeing is not the removal's cost
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_ModelsRemove)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// A server that takes connections into its backlog and never answers them.
int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void BM_TrackLogWithStalledSender(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrel-bench-telemetry-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "eula-accepted") << "1";
  ostrel::eula::init_flag_store_with(dir);
  std::uint16_t port = 0;
  const int listener = silent_listener(port);
  ostrel::telemetry::testing::use_settings(
      ostrel::telemetry::Settings{"http://127.0.0.1:" + std::to_string(port), "bench-key"});
  const std::string message(300, 'm');
  const json properties = {{"source", "webview"}};
  // Fill the queue: the sender waits on the first post.
  for (std::size_t i = 0; i < ostrel::telemetry::kQueueCapacity + 8; ++i) {
    ostrel::telemetry::track_log(3, message, properties);
  }
  for (auto _ : state) ostrel::telemetry::track_log(3, message, properties);
  state.counters["dropped"] = static_cast<double>(ostrel::telemetry::stats().dropped);
  ::close(listener);
  fs::remove_all(dir);
}
BENCHMARK(BM_TrackLogWithStalledSender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
