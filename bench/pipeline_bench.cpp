// Figures of the processing pipeline:
//   bench_pipeline [--scan-mb N] [--skip-scan] [--large-mb N] [--huge-pages] [FILE...]
// For each model (by default the corpus's two ACCA railway files and the Duplex house, from
// $KORVO_CORPUS or the shared corpus beside the checkout; a file that is not there is skipped):
// the whole geometry request of the geometry stream, mapped file to last batch, at 1 thread and at
// every core, against the goals (seconds at every core for the railway files, a speed-up of 0.7 x
// cores; for the railway files also against the figures of an earlier build, below), the time to
// the first batch, and peak memory against twice the file plus the meshes' own bytes. Each run has
// a process of its own, so that its peak is not the leftover of an earlier run. Then the Duplex
// house repeated to a large model (100 MB unless --large-mb; 0 skips it), whose first batch and
// speed-up have goals of their own, and the serial and the sharded index build of a generated file
// at 1, 2, 4 and 8 threads. The machine's load average is printed with the figures: on a shared
// machine they move with it. The runs have the heap settings the program makes at its start
// (korvo/core/process_heap.hpp). Each run also prints its CPU seconds and page faults: where
// touching a fresh page is dear (a virtual machine whose host backs memory on first touch), the
// faults of the output meshes can outweigh the meshing. With --huge-pages the driver restarts
// itself with glibc's heap on transparent huge pages in one arena (GLIBC_TUNABLES=
// glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1; this glibc advises only the main arena, not the
// threads' own ones), some fifteen times fewer faults for the same bytes.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/core/process_heap.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "korvo/processing/process.hpp"
#include "step/repeat_model.hpp"
#include "step/step_file_gen.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::processing::MeshData;

// A figure of the process's memory from /proc/self/status ("VmHWM:", the peak resident set, or
// "VmRSS:", the resident set now), in bytes.
std::uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
  }
  return 0;
}
std::uint64_t peak_rss() { return status_bytes("VmHWM:"); }

class Timer final : public korvo::processing::ProcessingSink {
 public:
  explicit Timer(Clock::time_point start) : start_(start) {}
  void on_batch(std::span<const MeshData> batch, std::size_t, std::size_t) override {
    if (!first_) first_ = std::chrono::duration<double>(Clock::now() - start_).count();
    last_ = std::chrono::duration<double>(Clock::now() - start_).count();
    for (const MeshData& m : batch) {
      bytes_ += (m.positions.size() + m.normals.size()) * sizeof(float) + m.indices.size() * sizeof(std::uint32_t);
      held_ += (m.positions.capacity() + m.normals.capacity()) * sizeof(float) +
               m.indices.capacity() * sizeof(std::uint32_t) + sizeof(MeshData);
    }
  }
  double first() const { return first_.value_or(0.0); }
  double last() const { return last_; }
  std::uint64_t mesh_bytes() const { return bytes_; }
  std::uint64_t held_bytes() const { return held_; }

 private:
  Clock::time_point start_;
  std::optional<double> first_;
  double last_ = 0.0;
  std::uint64_t bytes_ = 0;
  std::uint64_t held_ = 0;
};

// What one run reports to the parent; plain data, sent through a pipe.
struct Run {
  bool ok = false;
  double seconds = 0;
  double first_batch = 0;
  std::uint64_t peak = 0;
  std::uint64_t before = 0;  // resident before the run: the program itself, its libraries and the driver
  std::uint64_t mesh_bytes = 0;
  std::uint64_t held_bytes = 0;  // the meshes' arrays as allocated, with their records
  std::uint64_t products = 0, meshes = 0, triangles = 0;
  std::uint64_t scan_ms = 0, lookup_ms = 0, preprocess_ms = 0, geometry_ms = 0;
  double cpu_seconds = 0;
  std::uint64_t page_faults = 0;
  char diagnostics[2048] = {};
};

void add_usage(Run& run) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.page_faults = static_cast<std::uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

// `text`, when given, is the model itself, else the file at `path` is mapped.
Run run_here(const std::string& path, const std::string* model, int threads) {
  Run run;
  run.before = status_bytes("VmRSS:");
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  const auto start = Clock::now();
  std::optional<korvo::core::MappedFile> file;
  if (model == nullptr) {
    auto mapped = korvo::core::MappedFile::open(path);
    if (!mapped) return run;
    file.emplace(std::move(*mapped));
  }
  const std::string_view bytes = model != nullptr ? std::string_view(*model) : file->bytes();
  korvo::processing::ProcessingRequest request;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  if (file) request.drop_content_pages = [&file] { file->drop_resident_pages(); };
  Timer sink(start);
  korvo::processing::ProcessingResult result;
  arena.execute([&] { result = korvo::processing::process(bytes, request, sink); });
  run.seconds = sink.last() > 0 ? sink.last() : std::chrono::duration<double>(Clock::now() - start).count();
  run.first_batch = sink.first();
  run.peak = peak_rss();
  add_usage(run);
  run.mesh_bytes = sink.mesh_bytes();
  run.held_bytes = sink.held_bytes();
  const auto& stats = result.stats;
  run.products = result.metadata.geometry_entities;
  run.meshes = stats.mesh_count;
  run.triangles = stats.triangle_count;
  run.scan_ms = stats.entity_scan_time_ms;
  run.lookup_ms = stats.lookup_time_ms;
  run.preprocess_ms = stats.preprocess_time_ms;
  run.geometry_ms = stats.geometry_time_ms;
  std::string text;
  if (stats.diagnostics) {
    text += "  dropped items:";
    for (const auto& r : stats.diagnostics->unsupported_items_by_type) text += " " + r.reason + "=" + std::to_string(r.count);
    if (stats.diagnostics->unsupported_items_by_type.empty()) text += " none";
    text += "\n  boolean failures:";
    for (const auto& r : stats.diagnostics->failures_by_reason) text += " " + r.reason + "=" + std::to_string(r.count);
    if (stats.diagnostics->failures_by_reason.empty()) text += " none";
    text += "\n";
  }
  text += std::string("  every product meshed: ") +
          (stats.diagnostics && stats.diagnostics->total_unsupported_items != 0 ? "no" : "yes") + " (refused jobs " +
          std::to_string(stats.refused_jobs) + ")\n";
  std::strncpy(run.diagnostics, text.c_str(), sizeof run.diagnostics - 1);
  run.ok = true;
  return run;
}

// The run in a child process. The parent never starts the thread pool before its last child, so
// that each child begins with one thread and a clean heap.
Run run_model(const std::string& path, int threads, const std::string* text = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    const Run run = run_here(path, text, threads);
    const char* at = reinterpret_cast<const char*>(&run);
    std::size_t left = sizeof run;
    while (left > 0) {
      const ssize_t n = ::write(fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Run run;
  char* at = reinterpret_cast<char*>(&run);
  std::size_t got = 0;
  while (got < sizeof run) {
    const ssize_t n = ::read(fds[0], at + got, sizeof run - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof run || !WIFEXITED(status)) return {};
  return run;
}

std::filesystem::path corpus_root() {
  if (const char* env = std::getenv("KORVO_CORPUS")) return env;
  for (const char* candidate : {KORVO_SOURCE_DIR "/../shared/corpus", KORVO_SOURCE_DIR "/../../shared/corpus"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return KORVO_SOURCE_DIR "/../shared/corpus";
}

// Seconds at every core that the railway models must stay under.
std::optional<double> seconds_goal(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc") return 1.7;
  if (name == "06_-_ACCA_-_RFI_-_Track_-_Cervinara_-_San_Martino.ifc") return 1.9;
  return std::nullopt;
}

// The railway models' figures on main 33a1b89, before mapped representations were placed straight
// from their kept weld and large files scanned in shards, taken with `korvo-probe process` side by
// side with this build's (same machine, same load). The goals are ratios to these figures: the 06
// file must get 2.1x faster at one thread and 1.7x faster at 8 threads; the 07 file must not get
// slower.
struct Reference {
  const char* file;
  double one_thread_s;
  double eight_threads_s;
  double load;          // the load average while they were taken
  double one_speed_up;  // the goal: the earlier time over the time now
  double eight_speed_up;
};
constexpr Reference kReferences[] = {
    {"06_-_ACCA_-_RFI_-_Track_-_Cervinara_-_San_Martino.ifc", 38.13, 40.80, 23.6, 2.1, 1.7},
    {"07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc", 28.19, 22.40, 21.1, 1.0, 1.0},
};

const Reference* reference_of(const std::filesystem::path& path) {
  for (const Reference& r : kReferences) {
    if (path.filename() == r.file) return &r;
  }
  return nullptr;
}

double load_average() {
  double load = 0.0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
    std::fclose(f);
  }
  return load;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

void model_figures(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const double load_before = load_average();
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) {
    std::printf("%s: not found, skipped\n", name.c_str());
    return;
  }
  const int cores = usable_cores();
  const Run one = run_model(path, 1);
  const Run all = run_model(path, cores);
  std::printf("%s (%.1f MB, load average %.1f before, %.1f after)\n", name.c_str(), static_cast<double>(bytes) / 1e6,
              load_before, load_average());
  if (!one.ok || !all.ok) {
    std::printf("  the run failed\n");
    return;
  }
  std::printf("  products %llu, meshes %llu, triangles %llu\n", static_cast<unsigned long long>(all.products),
              static_cast<unsigned long long>(all.meshes), static_cast<unsigned long long>(all.triangles));
  // The goals are set for the railway models; other models get the same figures without verdicts.
  const std::optional<double> goal = seconds_goal(path);
  auto verdict = [&](bool met) { return goal ? (met ? ": met" : ": missed") : ""; };
  std::printf("  1 thread   %8.3f s  (first batch %.3f s; %.1f s CPU, %llu page faults)\n", one.seconds, one.first_batch,
              one.cpu_seconds, static_cast<unsigned long long>(one.page_faults));
  std::printf("  %2d threads %8.3f s  (first batch %.3f s; %.1f s CPU, %llu page faults)", cores, all.seconds,
              all.first_batch, all.cpu_seconds, static_cast<unsigned long long>(all.page_faults));
  if (goal) std::printf("  goal %.1f s%s", *goal, verdict(all.seconds <= *goal));
  const double speed_up = one.seconds / all.seconds;
  std::printf("\n  speed-up %.2f (goal %.1f%s)\n", speed_up, 0.7 * cores, verdict(speed_up >= 0.7 * cores));
  auto memory = [&](const char* label, const Run& run) {
    const double budget = 2.0 * static_cast<double>(bytes) + static_cast<double>(run.mesh_bytes);
    const double peak = static_cast<double>(run.peak);
    std::printf("  peak memory %-10s %8.1f MB against 2 x file + meshes %.1f MB (%.3f%s; meshes as held %.1f MB)\n",
                label, peak / 1e6, budget / 1e6, peak / budget, verdict(peak <= budget),
                static_cast<double>(run.held_bytes) / 1e6);
    // What the peak holds beyond the meshes' arrays and records, and how much of it the process
    // held before the run began (the program and its libraries, which no change to the run lowers).
    const double before = static_cast<double>(run.before);
    std::printf("  %-22s beyond the meshes as held %.1f MB, of which resident before the run %.1f MB; "
                "without it %.3f of the goal\n",
                "", (peak - static_cast<double>(run.held_bytes)) / 1e6, before / 1e6, (peak - before) / budget);
  };
  memory("1 thread", one);
  memory("all cores", all);
  if (const Reference* ref = reference_of(path); ref != nullptr && ref->one_thread_s > 0.0) {
    const auto against = [&](const char* label, double then, double now, double factor) {
      std::printf("  %-10s %8.3f s against %.3f s on main 33a1b89: %.2fx faster (goal %.1fx%s)\n", label, now, then,
                  then / now, factor, verdict(then / now >= factor));
    };
    std::printf("  against main 33a1b89 (taken at load %.1f):\n", ref->load);
    against("1 thread", ref->one_thread_s, one.seconds, ref->one_speed_up);
    if (cores == 8) against("8 threads", ref->eight_threads_s, all.seconds, ref->eight_speed_up);
  }
  std::printf("  scan %.3f s, lookup %.3f s, preprocess %.3f s, geometry %.3f s\n", all.scan_ms / 1e3,
              all.lookup_ms / 1e3, all.preprocess_ms / 1e3, all.geometry_ms / 1e3);
  std::fputs(all.diagnostics, stdout);
  std::fflush(stdout);
}

// The Duplex house repeated (renumbered copies side by side) to `mb` MB: a large model of many
// small products, whose scan and lookups precede the first batch. Goals: the first batch within
// 0.2 s at every core, and a speed-up of at least 5 at 8 cores (0.625 x cores on other machines).
void large_model_figures(const std::filesystem::path& house, std::size_t mb) {
  std::ifstream in(house, std::ios::binary);
  if (!in) {
    std::printf("%s: not found, large model skipped\n", house.filename().string().c_str());
    return;
  }
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = korvo::bench::repeat_model(original, mb * 1000 * 1000);
  const double load_before = load_average();
  const int cores = usable_cores();
  const Run one = run_model(house.string(), 1, &text);
  const Run all = run_model(house.string(), cores, &text);
  std::printf("%s repeated to %.1f MB (load average %.1f before, %.1f after)\n", house.filename().string().c_str(),
              static_cast<double>(text.size()) / 1e6, load_before, load_average());
  if (!one.ok || !all.ok) {
    std::printf("  the run failed\n");
    return;
  }
  auto verdict = [](bool met) { return met ? ": met" : ": missed"; };
  std::printf("  products %llu, meshes %llu, triangles %llu\n", static_cast<unsigned long long>(all.products),
              static_cast<unsigned long long>(all.meshes), static_cast<unsigned long long>(all.triangles));
  std::printf("  1 thread   %8.3f s  (first batch %.3f s; %.1f s CPU, %llu page faults)\n", one.seconds, one.first_batch,
              one.cpu_seconds, static_cast<unsigned long long>(one.page_faults));
  std::printf("  %2d threads %8.3f s  (first batch %.3f s; goal 0.2 s%s; %.1f s CPU, %llu page faults)\n", cores,
              all.seconds, all.first_batch, verdict(all.first_batch <= 0.2), all.cpu_seconds,
              static_cast<unsigned long long>(all.page_faults));
  const double speed_up = one.seconds / all.seconds;
  const double goal = cores == 8 ? 5.0 : 0.625 * cores;
  std::printf("  speed-up %.2f (goal %.1f%s)\n", speed_up, goal, verdict(speed_up >= goal));
  std::printf("  scan %.3f s, lookup %.3f s, preprocess %.3f s, geometry %.3f s\n", all.scan_ms / 1e3,
              all.lookup_ms / 1e3, all.preprocess_ms / 1e3, all.geometry_ms / 1e3);
  std::fflush(stdout);
}

void scan_figures(std::size_t mb) {
  const std::string text = korvo::bench::generate_step_file(mb << 20);
  const double size_mb = static_cast<double>(text.size()) / 1e6;
  std::printf("generated file %.0f MB\n", size_mb);
  auto best = [](auto&& f) {
    double best_s = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      f();
      best_s = std::min(best_s, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best_s;
  };
  std::size_t records = 0;
  const double serial = best([&] {
    korvo::core::HashEntityIndex map(text.size() / 50);
    korvo::core::EntityScanner scanner(text);
    while (const auto r = scanner.next_entity()) map.insert_or_assign(r->id, {r->start, r->end});
    records = map.size();
  });
  std::printf("  serial index      %8.3f s %8.1f MB/s (%zu records)\n", serial, size_mb / serial, records);
  for (const int threads : {1, 2, 4, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    tbb::task_arena arena(threads);
    const double sharded = best([&] { arena.execute([&] { records = korvo::processing::parallel_scan::native::build(text).size(); }); });
    std::printf("  sharded, %d thread%s %7.3f s %8.1f MB/s (%zu records)\n", threads, threads == 1 ? " " : "s", sharded,
                size_mb / sharded, records);
  }
}

}  // namespace

// Restarts the driver with glibc's heap on transparent huge pages, unless it runs so already.
void restart_on_huge_pages(char** argv) {
  constexpr const char* kTunable = "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1";
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current != nullptr && std::strstr(current, kTunable) != nullptr) return;
  std::string value = current != nullptr && *current != '\0' ? std::string(current) + ":" + kTunable : kTunable;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  std::fputs("bench_pipeline: could not restart on huge pages; the default heap is used\n", stderr);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--huge-pages") == 0) restart_on_huge_pages(argv);
  }
  // The heap as the program sets it at its start, before any thread runs.
  korvo::core::process_heap::configure();
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables != nullptr && *tunables != '\0') {
    std::printf("GLIBC_TUNABLES=%s\n", tunables);
  }
  std::size_t scan_mb = 1024;
  std::size_t large_mb = 100;
  bool skip_scan = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scan-mb" && i + 1 < argc) {
      scan_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--large-mb" && i + 1 < argc) {
      large_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--skip-scan") {
      skip_scan = true;
    } else if (a == "--huge-pages") {
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    const auto root = corpus_root();
    files = {(root / "ifc/ifc4x3/07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc").string(),
             (root / "ifc/ifc4x3/06_-_ACCA_-_RFI_-_Track_-_Cervinara_-_San_Martino.ifc").string(),
             (root / "ifc/ifc2x3/Duplex_A_20110907.ifc").string()};
  }
  for (const auto& f : files) model_figures(f);
  if (large_mb > 0) large_model_figures(corpus_root() / "ifc/ifc2x3/Duplex_A_20110907.ifc", large_mb);
  if (!skip_scan && scan_mb > 0) scan_figures(scan_mb);
  return 0;
}
