// bench_panels: the viewer settings, BCF document and grid overlay commands through the dispatcher
// of a program without windows, as the pages call them. Prints one line per figure:
//   renderer_settings_get with 1,000 geometry cache entries (median ms; it runs on the event loop)
//   a settings setter with its fsync (median ms)
//   store and load of a 64 MiB BCF document (ms, and the process's peak resident memory while each
//     runs, also as the growth over the memory before it), for a document of long comments and one
//     of GlobalId lists, the store given the payload's text as a page sends it
//   native_grids_set with 1,000,000 points and 100,000 labels, the payload's parse included (ms)
// Usage: bench_panels [ROUNDS [PARTS]]   PARTS: a comma-separated choice of get,set,bcf,grids

#include <malloc.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/headless_app.hpp"
#include "panel_state/state_hub.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostrel::json;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// This thread's processor time in ms: on a shared, loaded machine the wall time also counts the
// time the thread waited for a processor.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::string_view(field).size());
  }
  return -1;
}

// Starts a new peak: the resident size now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mib(long kib) { return kib / 1024.0; }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A document of views whose bulk is `filler`, until its text is about `bytes` long.
json document(std::size_t bytes, bool global_ids) {
  json views = json::array();
  std::size_t size = 64;
  int n = 0;
  const std::string comment(2000, 'c');
  while (size < bytes) {
    json vp = {{"camera", {{"position", {1.5, 2.5, 3.5}}, {"direction", {0, 1, 0}}, {"up", {0, 0, 1}}, {"fieldOfView", 45}}}};
    json view = {{"id", "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + n)}, {"title", "View " + std::to_string(n)}};
    std::size_t added = 200;
    if (global_ids) {
      json ids = json::array();
      for (int i = 0; i < 1000; ++i) ids.push_back("2YvctVUKr0kugbFTf" + std::to_string(10000 + i));
      vp["selected"] = std::move(ids);
      added += 1000 * 25;
      view["comments"] = json::array();
    } else {
      json comments = json::array();
      for (int c = 0; c < 10; ++c) comments.push_back({{"author", "a"}, {"date", "2024-05-01T12:00:00Z"}, {"text", comment}});
      view["comments"] = std::move(comments);
      added += 10 * 2060;
    }
    view["viewpoint"] = std::move(vp);
    views.push_back(std::move(view));
    size += added;
    ++n;
  }
  return {{"version", 1}, {"author", "bench"}, {"views", std::move(views)}};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::string parts = argc > 2 ? argv[2] : "get,set,bcf,grids";
  const auto part = [&](std::string_view name) { return parts.find(name) != std::string::npos; };
  const fs::path root = fs::temp_directory_path() / ("bench-panels-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config");
  fs::create_directories(root / "cache");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("OSTREL_NATIVE_RENDERER", "1", 1);
  ::setenv("OSTREL_NATIVE_TEST_CACHE_DIR", (root / "cache").c_str(), 1);
  ::unsetenv("OSTREL_NATIVE_TEST_SETTINGS_FILE");
  // 1,000 cache entries of a manifest and three shards each.
  for (int i = 0; i < 1000; ++i) {
    char name[17];
    std::snprintf(name, sizeof name, "%016x", i);
    const fs::path dir = root / "cache" / name;
    fs::create_directories(dir);
    write(dir / "manifest.json", std::string(400, 'm'));
    for (int s = 0; s < 3; ++s) write(dir / (std::to_string(s) + ".bin"), std::string(1000, 's'));
  }
  // A cache is older than the two seconds within which entries are measured afresh at every view.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ostrel::lib::HeadlessApp app;

  std::vector<double> get_ms, get_cpu;
  std::string view = R"({"geometryCacheUsage":{"webviewEntries":0}})";
  for (int r = 0; r < (part("get") ? rounds : 0); ++r) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    view = app.call("renderer_settings_get").text;
    get_cpu.push_back(cpu_ms() - c0);
    get_ms.push_back(ms_since(t0));
  }
  const json usage = json::parse(view)["geometryCacheUsage"];
  std::printf("renderer_settings_get, %d cache entries: %.2f ms median of %d (processor %.2f ms)\n",
              usage["webviewEntries"].get<int>(), median(get_ms), rounds, median(get_cpu));

  std::vector<double> set_ms, set_cpu;
  for (int r = 0; r < (part("set") ? rounds : 0); ++r) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    const auto reply = app.call("renderer_frame_limit_set", {{"fps", r % 2 ? 30 : 60}});
    set_cpu.push_back(cpu_ms() - c0);
    set_ms.push_back(ms_since(t0));
    if (!reply.ok()) std::printf("setter failed: %s\n", reply.text.c_str());
  }
  std::printf("renderer_frame_limit_set (saved through a synced temporary): %.2f ms median of %d (processor %.2f ms)\n",
              median(set_ms), rounds, median(set_cpu));

  for (bool ids : {false, true}) {
    if (!part("bcf")) break;
    const std::size_t target = 64ull * 1024 * 1024 - 64 * 1024;
    // The payload's text as a page sends it, {"document":…}; the tree it is written from is gone
    // before anything is measured.
    std::string text = "{\"document\":";
    ostrel::append_compact(text, document(target, ids));
    text += '}';
    ostrel::RawBody body(text.begin(), text.end());
    std::string().swap(text);
    ::malloc_trim(0);
    const long base = status_kib("VmRSS:");
    reset_peak();
    auto t0 = Clock::now();
    double c0 = cpu_ms();
    const auto stored = app.call_body("native_bcf_document_set", std::move(body));
    const double store_ms = ms_since(t0);
    const double store_cpu = cpu_ms() - c0;
    const long store_peak = status_kib("VmHWM:");
    const double bytes = static_cast<double>(fs::file_size(root / "config/org.ostrel.desktop/native-bcf.json"));
    ::malloc_trim(0);
    reset_peak();
    const long before_load = status_kib("VmRSS:");
    t0 = Clock::now();
    c0 = cpu_ms();
    const auto loaded = app.call("native_bcf_document_get");
    const double load_ms = ms_since(t0);
    const double load_cpu = cpu_ms() - c0;
    const long load_peak = status_kib("VmHWM:");
    std::printf("BCF document of %s, %.1f MiB: store %.0f ms (processor %.0f ms), peak %.0f MiB, %.0f MiB over the "
                "%.0f MiB before (the payload included); load %.0f ms (processor %.0f ms), peak %.0f MiB, %.0f MiB over "
                "the %.0f MiB before (the shared copy included)%s\n",
                ids ? "GlobalId lists" : "long comments", bytes / 1048576.0, store_ms, store_cpu, mib(store_peak),
                mib(store_peak - base), mib(base), load_ms, load_cpu, mib(load_peak), mib(load_peak - before_load),
                mib(before_load), stored.ok() && loaded.ok() ? "" : " FAILED");
    // The next document starts from an empty store.
    ostrel::panel_state::set_shared(app, "bcf.document", nullptr, "bench");
    ::malloc_trim(0);
  }

  app.shared_state().with([](ostrel::panel_state::StateHub& hub) {
    ostrel::panel_state::ModelRecord r;
    r.path = "/bench/model.ifc";
    hub.models.push_back(r);
  });
  std::string payload = R"({"model":1,"path":"/bench/model.ifc","scene":0,"revision":3,"buckets":[)";
  for (int b = 0; b < 100; ++b) {
    if (b > 0) payload += ',';
    payload += R"({"key":"grid-)" + std::to_string(b) + R"(","label":"Grid","lines":[)";
    for (int p = 0; p < 10000; ++p) {
      if (p > 0) payload += ',';
      payload += "[" + std::to_string(b * 1.5 + p * 0.25) + ",-12.125," + std::to_string(p * 3.5) + "]";
    }
    payload += R"(],"labels":[)";
    for (int l = 0; l < 1000; ++l) {
      if (l > 0) payload += ',';
      payload += R"({"content":"A)" + std::to_string(l) + R"(","pos":[1.5,2.5,3.5]})";
    }
    payload += "]}";
  }
  payload += "]}";
  std::vector<double> grid_ms, grid_cpu;
  for (int r = 0; r < (part("grids") ? std::max(1, rounds / 10) : 0); ++r) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    const auto reply = app.call_text("native_grids_set", payload);
    grid_cpu.push_back(cpu_ms() - c0);
    grid_ms.push_back(ms_since(t0));
    if (!reply.ok()) std::printf("native_grids_set failed: %s\n", reply.text.c_str());
  }
  std::printf("native_grids_set, 1,000,000 points and 100,000 labels (%.1f MiB of JSON, parsed and decoded): %.0f ms "
              "median (processor %.0f ms)\n",
              payload.size() / 1048576.0, median(grid_ms), median(grid_cpu));
  // The same with the payload already parsed: the command's own decoding and checks.
  std::vector<double> decode_ms, decode_cpu;
  const json parsed = part("grids") ? json::parse(payload) : json();
  for (int r = 0; r < (part("grids") ? std::max(1, rounds / 10) : 0); ++r) {
    json args = parsed;
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    const auto reply = app.call("native_grids_set", std::move(args));
    decode_cpu.push_back(cpu_ms() - c0);
    decode_ms.push_back(ms_since(t0));
    if (!reply.ok()) std::printf("native_grids_set failed: %s\n", reply.text.c_str());
  }
  if (part("grids")) {
    std::printf("native_grids_set, the same without the parse of its payload: %.0f ms median (processor %.0f ms)\n",
                median(decode_ms), median(decode_cpu));
  }
  fs::remove_all(root);
  return 0;
}
