// Figures of the processing pipeline:
//   bench_pipeline [--scan-mb N] [--skip-scan] [FILE...]
// For each model (by default the corpus's two ACCA railway files and the Duplex house): the whole
// geometry request of the geometry stream, mapped file to last batch, at 1 thread and at every
// core, with the speed-up, the time to the first batch, peak memory against twice the file plus the
// meshes, and what was dropped. Then the serial and the sharded index build of a generated file at
// 1, 2, 4 and 8 threads.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "korvo/processing/process.hpp"
#include "step/step_file_gen.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::processing::MeshData;

// The process's peak resident set since the last reset, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Timer final : public korvo::processing::ProcessingSink {
 public:
  explicit Timer(Clock::time_point start) : start_(start) {}
  void on_batch(std::span<const MeshData> batch, std::size_t, std::size_t) override {
    if (!first_) first_ = std::chrono::duration<double>(Clock::now() - start_).count();
    last_ = std::chrono::duration<double>(Clock::now() - start_).count();
    for (const MeshData& m : batch) {
      bytes_ += (m.positions.size() + m.normals.size()) * sizeof(float) + m.indices.size() * sizeof(std::uint32_t);
    }
  }
  double first() const { return first_.value_or(0.0); }
  double last() const { return last_; }
  std::uint64_t mesh_bytes() const { return bytes_; }

 private:
  Clock::time_point start_;
  std::optional<double> first_;
  double last_ = 0.0;
  std::uint64_t bytes_ = 0;
};

struct Run {
  double seconds = 0;
  double first_batch = 0;
  std::uint64_t peak = 0;
  std::uint64_t mesh_bytes = 0;
  korvo::processing::ProcessingResult result;
};

Run run_model(const std::string& path, int threads) {
  Run run;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  reset_peak_rss();
  const auto start = Clock::now();
  auto file = korvo::core::MappedFile::open(path);
  if (!file) {
    std::fprintf(stderr, "bench_pipeline: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  korvo::processing::ProcessingRequest request;
  request.space_properties = true;
  request.presentation_layers = true;
  request.keep_meshes = true;
  Timer sink(start);
  arena.execute([&] { run.result = korvo::processing::process(file->bytes(), request, sink); });
  run.seconds = sink.last() > 0 ? sink.last() : std::chrono::duration<double>(Clock::now() - start).count();
  run.first_batch = sink.first();
  run.peak = peak_rss();
  run.mesh_bytes = sink.mesh_bytes();
  return run;
}

std::filesystem::path corpus_root() {
  if (const char* env = std::getenv("KORVO_CORPUS")) return env;
  for (const char* candidate : {KORVO_SOURCE_DIR "/../shared/corpus", KORVO_SOURCE_DIR "/../../shared/corpus"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return KORVO_SOURCE_DIR "/../shared/corpus";
}

void model_figures(const std::string& path) {
  const auto bytes = std::filesystem::file_size(path);
  const int cores = std::max(1, tbb::this_task_arena::max_concurrency());
  const Run one = run_model(path, 1);
  const Run all = run_model(path, cores);
  const auto& stats = all.result.stats;
  std::printf("%s (%.1f MB)\n", std::filesystem::path(path).filename().c_str(), static_cast<double>(bytes) / 1e6);
  std::printf("  products %zu, meshes %llu, triangles %llu\n", all.result.metadata.geometry_entities,
              static_cast<unsigned long long>(stats.mesh_count), static_cast<unsigned long long>(stats.triangle_count));
  std::printf("  1 thread   %8.3f s  (first batch %.3f s)\n", one.seconds, one.first_batch);
  std::printf("  %2d threads %8.3f s  (first batch %.3f s)  speed-up %.2f (goal %.1f)\n", cores, all.seconds,
              all.first_batch, one.seconds / all.seconds, 0.7 * cores);
  const double budget = 2.0 * static_cast<double>(bytes) + static_cast<double>(all.mesh_bytes);
  std::printf("  peak memory %.1f MB against 2 x file + meshes %.1f MB (%.2f)\n", static_cast<double>(all.peak) / 1e6,
              budget / 1e6, static_cast<double>(all.peak) / budget);
  std::printf("  scan %.3f s, lookup %.3f s, preprocess %.3f s, geometry %.3f s\n", stats.entity_scan_time_ms / 1e3,
              stats.lookup_time_ms / 1e3, stats.preprocess_time_ms / 1e3, stats.geometry_time_ms / 1e3);
  if (stats.diagnostics) {
    std::printf("  dropped items:");
    for (const auto& r : stats.diagnostics->unsupported_items_by_type) {
      std::printf(" %s=%llu", r.reason.c_str(), static_cast<unsigned long long>(r.count));
    }
    if (stats.diagnostics->unsupported_items_by_type.empty()) std::printf(" none");
    std::printf("\n  boolean failures:");
    for (const auto& r : stats.diagnostics->failures_by_reason) {
      std::printf(" %s=%llu", r.reason.c_str(), static_cast<unsigned long long>(r.count));
    }
    if (stats.diagnostics->failures_by_reason.empty()) std::printf(" none");
    std::printf("\n");
  }
  const auto products = all.result.metadata.geometry_entities;
  std::printf("  every product meshed: %s (refused jobs %llu)\n",
              stats.diagnostics && stats.diagnostics->total_unsupported_items != 0 ? "no" : "yes",
              static_cast<unsigned long long>(stats.refused_jobs));
  (void)products;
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

int main(int argc, char** argv) {
  std::size_t scan_mb = 1024;
  bool skip_scan = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scan-mb" && i + 1 < argc) {
      scan_mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--skip-scan") {
      skip_scan = true;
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
  if (!skip_scan && scan_mb > 0) scan_figures(scan_mb);
  return 0;
}
