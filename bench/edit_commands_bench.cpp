// bench_edit_commands FILE [--only reparent|apply|editbench]: the shell's edit commands, run headless
// on the tests' recording application, printed one figure per line with its goal and the load:
//   - an edit snapshot with 100,000 reparent entries applied, and a deletion whose closure follows
//     them (goal 1 s);
//   - native_edit_apply of 50,000 mutations (goal: lock 100 ms), and the deletion of FILE's site,
//     request and confirm (goal 300 ms, lock 1 ms per hold).
// The lock figures are the longest of the shared state's lock holds meanwhile, each timed by the
// lock itself, with the number of holds. Apart from bench_edits, whose peak memory figures would
// carry the shell's own memory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fake_app.hpp"
#include "native_edits/edit_log.hpp"
#include "whole_file.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

std::string small_file(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
         std::string(data) + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// A model loaded into the shell's commands on a recording application, closed with the object.
class ShellModel {
 public:
  ShellModel(const std::string& path, std::uint32_t max_id) : path_(path) {
    const auto store = app.call("get_native_store", {{"path", path}});
    const auto reg = app.call("models_register", {{"path", path}, {"name", "bench"}, {"maxExpressId", max_id},
                                                  {"fileSizeMb", 1}});
    ok_ = store && store->ok() && reg && reg->ok();
  }
  ~ShellModel() { app.call("native_model_close", {{"path", path_}}); }
  ShellModel(const ShellModel&) = delete;
  ShellModel& operator=(const ShellModel&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  // The reply's error text, empty when it succeeded.
  std::string call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    const auto reply = app.call(command, std::move(args));
    if (!reply) return "no such command";
    return reply->ok() ? std::string() : reply->text.substr(0, 120);
  }
  nlohmann::json doc() { return nlohmann::json::parse(app.call("native_edit_snapshot")->text); }

  ostrel::testing::FakeApp app;

 private:
  std::string path_;
  bool ok_ = false;
};

// The longest hold of the shared state's lock while `work` runs (seconds), and how many holds there
// were: every hold is timed by the lock itself, whichever thread takes it.
struct LockHolds {
  double longest = 0;
  std::size_t count = 0;
};
template <class Work>
LockHolds lock_holds(ShellModel& model, Work&& work) {
  std::vector<double> holds;
  model.app.state.record_holds(&holds);
  work();
  model.app.state.record_holds(nullptr);
  LockHolds out;
  out.count = holds.size();
  for (const double h : holds) out.longest = std::max(out.longest, h);
  return out;
}

// A scratch file for the shell's commands, removed with the object.
struct ScratchFile {
  std::filesystem::path path;
  explicit ScratchFile(std::string_view content) {
    path = std::filesystem::temp_directory_path() / fmt::format("bench_edits_shell_{}.ifc", ::getpid());
    std::ofstream(path, std::ios::binary) << content;
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Two storeys, the first holding `walls` walls (#3 on) through one containment relationship.
std::string storeys_with_walls(std::uint32_t walls) {
  std::string data =
      "#1=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa1',$,'S1',$,$,$,$,$,.ELEMENT.,0.);\n"
      "#2=IFCBUILDINGSTOREY('0aaaaaaaaaaaaaaaaaaaa2',$,'S2',$,$,$,$,$,.ELEMENT.,3.);\n";
  std::string members;
  for (std::uint32_t i = 0; i < walls; ++i) {
    data += fmt::format("#{}=IFCWALL('1{:021}',$,'W',$,$,$,$,$,$);\n", 3 + i, i);
    members += fmt::format("{}#{}", i > 0 ? "," : "", 3 + i);
  }
  data += fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('0aaaaaaaaaaaaaaaaaaaa3',$,$,$,({}),#1);\n",
                      3 + walls, members);
  return small_file(data);
}

// 100,000 walls moved from the first storey to the second in the snapshot, then the second
// storey's deletion, whose closure follows them.
void reparent_figure() {
  constexpr std::uint32_t kWalls = 100'000;
  const ScratchFile file(storeys_with_walls(kWalls));
  ShellModel model(file.path.string(), kWalls + 3);
  if (!model.ok()) {
    std::printf("100,000 reparent entries: the model did not load\n");
    return;
  }
  nlohmann::json snapshot = ostrel::native_edits::default_snapshot();
  auto& reparented = snapshot["reparented"];
  for (std::uint32_t i = 0; i < kWalls; ++i) reparented.push_back({3 + i, 2});
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  const std::string applied =
      model.call("native_edit_apply", {{"revision", model.doc()["revision"]}, {"snapshot", std::move(snapshot)}});
  const double apply_s = seconds_since(t0);
  const std::string requested = applied.empty() ? model.call("native_delete_request", {{"ids", {2}}}) : applied;
  const double total = seconds_since(t0);
  const double cpu = cpu_seconds() - c0;
  const std::size_t widened = requested.empty() ? model.doc()["request"]["ids"].size() : 0;
  std::printf(
      "100,000 reparent entries: apply %.3f s, deletion request over them %.3f s (%zu ids); total %.3f s, "
      "processor %.3f s (goal 1 s): %s%s%s\n",
      apply_s, total - apply_s, widened, total, cpu, verdict(requested.empty() && total <= 1.0),
      requested.empty() ? "" : "; refused: ", requested.c_str());
}

// The largest express id of a file (the shell registers models with it).
std::uint32_t max_express_id(std::string_view source) {
  std::uint32_t best = 0;
  for (std::size_t at = source.find("\n#"); at != std::string_view::npos; at = source.find("\n#", at + 2)) {
    std::uint32_t id = 0;
    std::size_t i = at + 2;
    while (i < source.size() && source[i] >= '0' && source[i] <= '9') id = id * 10 + (source[i++] - '0');
    best = std::max(best, id);
  }
  return best;
}

// The id of the first IFCSITE record (`#id = IFCSITE(`, spaces allowed), 0 when there is none.
std::uint32_t first_site(std::string_view source) {
  for (std::size_t at = source.find("IFCSITE("); at != std::string_view::npos; at = source.find("IFCSITE(", at + 1)) {
    std::size_t i = at;
    while (i > 0 && (source[i - 1] == ' ' || source[i - 1] == '=')) --i;
    std::size_t digits = i;
    while (digits > 0 && source[digits - 1] >= '0' && source[digits - 1] <= '9') --digits;
    if (digits == i || digits == 0 || source[digits - 1] != '#') continue;
    std::uint32_t id = 0;
    for (std::size_t k = digits; k < i; ++k) id = id * 10 + static_cast<std::uint32_t>(source[k] - '0');
    return id;
  }
  return 0;
}

// native_edit_apply of 50,000 property edits on 50,000 walls, then the deletion of FILE's site
// (request and confirm), each with the longest lock hold seen.
void apply_figure(const std::string& file_path, const std::string& source) {
  constexpr std::uint32_t kEdits = 50'000;
  {
    const ScratchFile file(storeys_with_walls(kEdits));
    ShellModel model(file.path.string(), kEdits + 3);
    if (!model.ok()) {
      std::printf("native_edit_apply of 50,000 mutations: the model did not load\n");
      return;
    }
    nlohmann::json mutations = nlohmann::json::array();
    for (std::uint32_t i = 0; i < kEdits; ++i) {
      mutations.push_back({{"type", "UPDATE_PROPERTY"}, {"entityId", 3 + i}, {"psetName", "Pset_Bench"},
                           {"propName", "P"}, {"newValue", i}});
    }
    nlohmann::json snapshot = ostrel::native_edits::default_snapshot();
    snapshot["overlays"]["m0"] = nlohmann::json{{"mutations", std::move(mutations)}}.dump();
    const nlohmann::json args{{"revision", model.doc()["revision"]}, {"snapshot", std::move(snapshot)}};
    std::string error;
    double total = 0;
    const LockHolds lock = lock_holds(model, [&] {
      const auto t0 = Clock::now();
      error = model.call("native_edit_apply", args);
      total = seconds_since(t0);
    });
    std::printf(
        "native_edit_apply of 50,000 mutations: %.3f s, longest lock hold %.1f ms of %zu (goal 100 ms): %s%s%s\n",
        total, lock.longest * 1e3, lock.count, verdict(error.empty() && lock.longest <= 0.1),
        error.empty() ? "" : "; refused: ", error.c_str());
  }
  const std::uint32_t site = first_site(source);
  if (site == 0) {
    std::printf("deleting the site: FILE has no IFCSITE\n");
    return;
  }
  ShellModel model(file_path, max_express_id(source));
  if (!model.ok()) {
    std::printf("deleting the site: FILE did not load in the shell\n");
    return;
  }
  std::string error;
  double request_s = 0, total = 0;
  std::size_t ids = 0;
  // The two steps probed apart, so that a long hold names its step.
  nlohmann::json request;
  const LockHolds request_lock = lock_holds(model, [&] {
    const auto t0 = Clock::now();
    error = model.call("native_delete_request", {{"ids", {site}}});
    request_s = seconds_since(t0);
  });
  LockHolds confirm_lock;
  if (error.empty()) {
    request = model.doc()["request"];
    ids = request["ids"].size();
    confirm_lock = lock_holds(model, [&] {
      const auto t1 = Clock::now();
      error = model.call("native_delete_confirm", {{"token", request["token"]}});
      total = request_s + seconds_since(t1);
    });
  }
  const double lock = std::max(request_lock.longest, confirm_lock.longest);
  std::printf(
      "deleting the site #%u (%zu ids): request %.3f s, confirm %.3f s, total %.3f s (goal 300 ms): %s; longest lock "
      "hold %.2f ms (request %.2f ms of %zu holds, confirm %.2f ms of %zu; goal 1 ms): %s%s%s\n",
      site, ids, request_s, total - request_s, total, verdict(error.empty() && total <= 0.3), lock * 1e3,
      request_lock.longest * 1e3, request_lock.count, confirm_lock.longest * 1e3, confirm_lock.count,
      verdict(error.empty() && lock <= 0.001),
      error.empty() ? "" : "; refused: ", error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bench_edit_commands FILE [--only reparent|apply|editbench]\n", stderr);
    return 2;
  }
  const std::string only = argc >= 4 && std::string_view(argv[2]) == "--only" ? argv[3] : "";
  const auto runs_part = [&](std::string_view part) { return only.empty() || only == "editbench" || only == part; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load: %s\n", load().c_str());
  if (runs_part("reparent")) reparent_figure();
  if (runs_part("apply")) apply_figure(argv[1], bench::whole_file(argv[1]));
  return 0;
}
