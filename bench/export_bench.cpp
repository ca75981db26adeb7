// bench_export FILE [SECOND_FILE] [--only ifc|glb|plain|merge|baking]: the native exports of a model against their yardsticks, one line
// per figure.
//   - cp + fsync of the file (the floor of any save), and export_ifc_native (the command, through the
//     save test mode, from its call to the renamed target) with its peak memory;
//   - export_glb_native at 4 and 8 threads against the pipeline's own meshing at the same threads
//     (`korvo-probe process`), with its peak memory;
//   - the plain STEP writer in memory (MB/s), the merge of FILE with SECOND_FILE (or with itself)
//     (MB/s), and the baking of a planned GLB from kept meshes (GB/s).
// `--only` runs one of them (for a profiler). Each measured export runs in a child process of its own, so that its peak memory is its own. The
// machine's load is printed first: figures on a shared machine are noisy.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "export_native/export_native.hpp"
#include "korvo/exports/glb.hpp"
#include "korvo/exports/merged.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "panel_state/state_hub.hpp"
#include "edit_pair.hpp"
#include "whole_file.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor seconds of this process so far (every thread, user and system): beside the wall
// figures, which a loaded machine stretches.
double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The application as the export commands need it: shared state, nothing else.
class BenchApp final : public ostrel::AppHandle {
 public:
  ostrel::panel_state::SharedState& shared_state() override { return state_; }
  void emit_all(std::string_view, std::string) override {}
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, ostrel::WindowRequest) override {}
  void evaluate(std::string_view, std::string) override {}
  std::expected<void, std::string> open_window(const ostrel::WindowOptions&) override { return {}; }
  void exit(int) override {}
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }

 private:
  ostrel::panel_state::SharedState state_;
};

struct ChildResult {
  double seconds = 0;
  std::uint64_t peak_rss = 0;
  double minor_faults = -1;  // from the child's mark_faults() to the end of its work
  bool ok = false;
};

long minor_faults_now() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Where a child's measured work starts, for its count of minor faults (pages touched for the first
// time: on a virtual machine each costs tens of microseconds, so they explain much of a wall time).
long g_fault_mark = -1;
void mark_faults() { g_fault_mark = minor_faults_now(); }

// Runs `work` in a child process; its seconds (as the child measured them) and its peak memory.
ChildResult in_child(const std::function<double()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // What the parent printed so far is not printed again by a child that flushes on its way out.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_fault_mark = -1;
    const double s = work();
    const double sent[2] = {s, g_fault_mark < 0 ? -1.0 : static_cast<double>(minor_faults_now() - g_fault_mark)};
    ::write(fds[1], sent, sizeof sent);
    ::_exit(s < 0 ? 1 : 0);
  }
  ::close(fds[1]);
  ChildResult r;
  double got_values[2] = {-1, -1};
  const bool got = ::read(fds[0], got_values, sizeof got_values) == sizeof got_values;
  const double s = got_values[0];
  r.minor_faults = got_values[1];
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = s;
  r.peak_rss = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  r.ok = got && s >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The wall seconds of `korvo-probe process FILE --threads N`.
// What a command prints, read as JSON (discarded when it is not).
nlohmann::json command_json(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nlohmann::json::value_t::discarded;
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return nlohmann::json::parse(out, nullptr, false);
}

double probe_process_seconds(const fs::path& probe, const fs::path& file, int threads) {
  const auto j = command_json(
      fmt::format("'{}' process '{}' --threads {} 2>/dev/null", probe.string(), file.string(), threads));
  if (!j.is_object() || !j.contains("seconds")) return -1;
  return j["seconds"]["wall"].get<double>();
}

// The edit export's own time as `korvo-probe step-log FILE LOG --out OUT` reports it.
double probe_step_log_seconds(const fs::path& probe, const fs::path& file, const fs::path& log, const fs::path& out) {
  const auto j = command_json(fmt::format("'{}' step-log '{}' '{}' --out '{}' 2>/dev/null", probe.string(),
                                          file.string(), log.string(), out.string()));
  if (!j.is_object() || !j.value("ok", false) || !j.contains("seconds")) return -1;
  return j["seconds"].get<double>();
}

double cp_fsync(const std::string& bytes, const fs::path& dir) {
  const fs::path to = dir / "copy.ifc";
  const auto t0 = Clock::now();
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  const double s = seconds_since(t0);
  fs::remove(to);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty() || files.size() > 2) {
    std::fputs("usage: bench_export FILE [SECOND_FILE] [--only ifc|glb|plain|merge|baking]\n", stderr);
    return 2;
  }
  const auto runs_part = [&](std::string_view part) { return only.empty() || only == part; };
  const fs::path file = fs::absolute(files[0]);
  const fs::path second = files.size() > 1 ? fs::absolute(files[1]) : file;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path probe = self.parent_path() / "korvo-probe";
  const fs::path out_dir = fs::temp_directory_path() / fmt::format("bench-export-{}", ::getpid());
  fs::create_directories(out_dir);
  ::setenv("OSTREL_NATIVE_RENDERER_SMOKE", "1", 1);
  ::setenv("OSTREL_SAVE_TEST_DIR", out_dir.c_str(), 1);

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load %.2f %.2f %.2f, %u cores\n", load[0], load[1], load[2], std::thread::hardware_concurrency());

  const auto file_bytes = static_cast<double>(fs::file_size(file));
  const double mb = file_bytes / 1e6;
  std::printf("file %s: %.1f MB\n", file.filename().c_str(), mb);

  // The IFC command first: a child shares the pages its parent holds, so the parent reads the file
  // only afterwards, and the child's peak is the command's own.
  std::vector<double> ifc_runs, ifc_faults;
  std::uint64_t ifc_rss = 0;
  for (int i = 0; i < (runs_part("ifc") ? 3 : 0); ++i) {
    const auto r = in_child([&] {
      BenchApp app;
      ostrel::export_native::IfcRequest req;
      req.path = file.string();
      req.filename = "bench.ifc";
      // The program's pool is running when a command comes: its start is not the command's time.
      korvo::processing::parallel_scan::pool_parallel_for(64, [](std::size_t) {});
      mark_faults();
      const auto t0 = Clock::now();
      const auto reply = ostrel::export_native::export_ifc_native(app, req);
      const double s = seconds_since(t0);
      if (!reply) std::fprintf(stderr, "export_ifc_native: %s\n", reply.error().c_str());
      return reply ? s : -1.0;
    });
    if (r.ok) {
      ifc_runs.push_back(r.seconds);
      ifc_faults.push_back(r.minor_faults);
    }
    ifc_rss = std::max(ifc_rss, r.peak_rss);
  }
  const std::string bytes = bench::whole_file(file);
  std::vector<double> copies;
  for (int i = 0; i < 5; ++i) copies.push_back(cp_fsync(bytes, out_dir));
  const double cp = median(copies);
  std::printf("cp + fsync: %.1f ms\n", cp * 1e3);
  const double ifc = median(ifc_runs);
  if (runs_part("ifc")) std::printf("export_ifc_native without edits: %.1f ms = %.2f x cp + fsync (goal <= 3); peak %.0f MB = %.2f x the file "
              "(goal <= 3)\n",
              ifc * 1e3, ifc / cp, static_cast<double>(ifc_rss) / 1e6, static_cast<double>(ifc_rss) / static_cast<double>(bytes.size()));
  if (runs_part("ifc")) std::printf("  minor faults %.0f (%.0f MB of pages touched for the first time)\n", median(ifc_faults),
                                   median(ifc_faults) * 4096 / 1e6);

  // The IFC command with one deletion and one property edit in the model's edit log, against cp +
  // fsync and the edit export's own time (korvo-probe step-log of the same log, in this run).
  if (runs_part("ifc")) {
    // Finding the edit pair indexes the model on the program's thread pool: done in a child, so
    // that the pool never runs in this process, whose later children (the GLB figures) would
    // inherit a scheduler without its threads.
    const fs::path log_path = out_dir / "edits.json";
    in_child([&] {
      std::ofstream(log_path) << bench_edits::edit_pair_json(bench_edits::edit_pair(bytes));
      return 0.0;
    });
    const std::string log_json = bench::whole_file(log_path);
    std::vector<double> step_log_runs;
    for (int i = 0; i < 3; ++i) {
      const double s = probe_step_log_seconds(probe, file, log_path, out_dir / "step-log.ifc");
      if (s >= 0) step_log_runs.push_back(s);
    }
    std::vector<double> edited_runs, edited_faults;
    for (int i = 0; i < 3; ++i) {
      const auto r = in_child([&] {
        BenchApp app;
        app.shared_state().with([&](ostrel::panel_state::StateHub& hub) {
          ostrel::panel_state::ModelRecord model;
          model.id = "m0";
          model.path = file.string();
          hub.models.push_back(std::move(model));
          nlohmann::json snapshot = ostrel::native_edits::default_snapshot();
          snapshot["overlays"]["m0"] = log_json;
          hub.edits.current_snapshot = std::move(snapshot);
        });
        ostrel::export_native::IfcRequest req;
        req.path = file.string();
        req.filename = "bench-edited.ifc";
        req.model_id = "m0";
        korvo::processing::parallel_scan::pool_parallel_for(64, [](std::size_t) {});
        mark_faults();
        const auto t0 = Clock::now();
        const auto reply = ostrel::export_native::export_ifc_native(app, req);
        const double s = seconds_since(t0);
        if (!reply) std::fprintf(stderr, "export_ifc_native with edits: %s\n", reply.error().c_str());
        return reply ? s : -1.0;
      });
      if (r.ok && r.seconds >= 0) {
        edited_runs.push_back(r.seconds);
        edited_faults.push_back(r.minor_faults);
      }
    }
    if (!edited_runs.empty() && !step_log_runs.empty()) {
      const double edited = median(edited_runs);
      const double step_log = median(step_log_runs);
      const double goal = 4 * cp + step_log;
      std::printf("export_ifc_native with one deletion and one property edit: %.1f ms against 4 x cp + fsync + step-log "
                  "%.1f ms = %.1f ms (%.2f of the goal: %s)\n",
                  edited * 1e3, step_log * 1e3, goal * 1e3, edited / goal, edited <= goal ? "met" : "missed");
      std::printf("  minor faults %.0f (%.0f MB of pages touched for the first time)\n", median(edited_faults),
                  median(edited_faults) * 4096 / 1e6);
    }
  }

  // The GLB command at 4 and 8 threads against the pipeline's own meshing.
  for (const int threads : {4, 8}) {
    if (!runs_part("glb")) break;
    const double meshing = probe_process_seconds(probe, file, threads);
    std::uint64_t glb_bytes = 0;
    const auto r = in_child([&] {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      tbb::task_arena arena(threads);
      BenchApp app;
      ostrel::export_native::GlbRequest req;
      req.path = file.string();
      req.filename = "bench.glb";
      double s = -1;
      arena.execute([&] {
        const auto t0 = Clock::now();
        const auto reply = ostrel::export_native::export_glb_native(app, req);
        s = seconds_since(t0);
        if (!reply) {
          std::fprintf(stderr, "export_glb_native: %s\n", reply.error().c_str());
          s = -1;
        }
      });
      return s;
    });
    // The exporter alone, in memory, with the meshes kept between its passes (as the command runs it)
    // and meshed a second time instead: side by side, for what the single pass saves.
    double passes[2] = {-1, -1};
    for (const bool two : {false, true}) {
      passes[two ? 1 : 0] = in_child([&] {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        tbb::task_arena arena(threads);
        double s = -1;
        arena.execute([&] {
          const std::string model = bench::whole_file(file);
          const auto t0 = Clock::now();
          korvo::exports::GltfOptions options;
          auto index = std::make_shared<const korvo::core::HashEntityIndex>(
              korvo::processing::parallel_scan::native::build(model));
          auto plan = korvo::exports::plan_bounded_glb(model, options, index,
                                                       two ? 0 : korvo::exports::kSinglePassRetainBudget);
          const auto glb = korvo::exports::export_planned_glb(model, options, index, std::move(plan));
          s = glb ? seconds_since(t0) : -1;
        });
        return s;
      }).seconds;
    }
    std::printf("GLB exporter in memory %d threads: single pass %.2f s, two passes %.2f s\n", threads, passes[0],
                passes[1]);
    std::error_code ec;
    glb_bytes = fs::file_size(out_dir / "bench.glb", ec);
    const double bound = static_cast<double>(glb_bytes) + 2.0 * static_cast<double>(bytes.size()) + 512.0 * 1024 * 1024;
    std::printf("export_glb_native %d threads: %.2f s = %.2f x meshing %.2f s (goal <= 2.2); peak %.0f MB, bound GLB + 2 x "
                "file + 0.5 GiB = %.0f MB; GLB %.1f MB\n",
                threads, r.seconds, r.seconds / meshing, meshing, static_cast<double>(r.peak_rss) / 1e6, bound / 1e6,
                static_cast<double>(glb_bytes) / 1e6);
  }

  // The plain writer in memory, as one string and as spliced text (what the command writes).
  // A fresh process's first run also pays for the first touch of every page it writes (tens of
  // microseconds a page on a virtual machine): it is printed on its own, and the goals read the
  // median of the runs after it, as a running program would meet them.
  if (runs_part("plain")) {
    std::vector<double> runs, cpu, spliced;
    double first = 0;
    for (int i = 0; i < 4; ++i) {
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      const auto r = korvo::exports::step::export_step_with_stats(bytes, {});
      const double wall = seconds_since(t0);
      const double used = cpu_seconds() - c0;
      if (!r) std::fprintf(stderr, "plain export: %s\n", r.error().message().c_str());
      const auto t1 = Clock::now();
      const auto s = korvo::exports::step::export_step_spliced(bytes, {});
      const double spliced_wall = seconds_since(t1);
      if (!s) std::fprintf(stderr, "plain export (spliced): %s\n", s.error().message().c_str());
      if (i == 0) {
        first = wall;
        continue;
      }
      runs.push_back(wall);
      cpu.push_back(used);
      spliced.push_back(spliced_wall);
    }
    std::printf("plain export: %.0f MB/s (goal >= 400), %.0f ms processor time; spliced %.0f MB/s; first run %.0f MB/s\n",
                mb / median(runs), median(cpu) * 1e3, mb / median(spliced), mb / first);
  }
  // The merge.
  if (runs_part("merge")) {
    const std::string other = second == file ? bytes : bench::whole_file(second);
    std::vector<korvo::exports::merged::MergedModel> models{{"a", std::nullopt, bytes}, {"b", std::nullopt, other}};
    std::vector<double> runs, cpu, faults;
    double first = 0, first_faults = 0;
    for (int i = 0; i < 4; ++i) {
      const double c0 = cpu_seconds();
      const long f0 = minor_faults_now();
      const auto t0 = Clock::now();
      const auto r = korvo::exports::merged::export_merged_models(models, {});
      const double wall = seconds_since(t0);
      const double used = cpu_seconds() - c0;
      const auto touched = static_cast<double>(minor_faults_now() - f0);
      if (r.stats.dangling_references > 0) std::fprintf(stderr, "merge: %llu dangling references\n",
                                                        static_cast<unsigned long long>(r.stats.dangling_references));
      if (i == 0) {
        first = wall;
        first_faults = touched;
        continue;
      }
      runs.push_back(wall);
      cpu.push_back(used);
      faults.push_back(touched);
    }
    const double total_mb = static_cast<double>(bytes.size() + other.size()) / 1e6;
    std::printf("merge of %s and %s: %.0f MB/s (goal >= 300), %.0f ms processor time; first run %.0f MB/s\n",
                file.filename().c_str(), second.filename().c_str(), total_mb / median(runs), median(cpu) * 1e3,
                total_mb / first);
    std::printf("  minor faults %.0f (%.0f MB of pages touched for the first time); first run %.0f\n", median(faults),
                median(faults) * 4096 / 1e6, first_faults);
  }
  // Baking from kept meshes.
  if (runs_part("baking")) {
    korvo::exports::GltfOptions options;
    auto index = std::make_shared<const korvo::core::HashEntityIndex>(korvo::processing::parallel_scan::native::build(bytes));
    auto plan = korvo::exports::plan_bounded_glb(bytes, options, index, std::uint64_t{16} << 30);
    if (plan.kept) {
      const auto t0 = Clock::now();
      const auto glb = korvo::exports::export_planned_glb(bytes, options, index, std::move(plan));
      const double s = seconds_since(t0);
      if (glb) {
        std::printf("baking: %.2f GB/s (goal >= 2) over %.1f MB\n", static_cast<double>(glb->bytes.size()) / 1e9 / s,
                    static_cast<double>(glb->bytes.size()) / 1e6);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(out_dir, ec);
  return 0;
}
