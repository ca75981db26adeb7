// The model data services on generated models (bench/step/model_file_gen.hpp) of 100 MB and 1 GB
// with property sets: the entity store payload, the first property rows query (the index build) at
// one thread and at all threads, attribute strings, the catalogue, and the extraction of an archive
// of the largest model with its peak memory, then its reuse.
//
//   bench_model_data [MB ...]        sizes to generate (default: 100 1000)
//   bench_model_data --file PATH     an existing IFC file instead
//
// Goals: a 100 MB model's store payload in under 0.5 s on one worker, its property index in under
// 1 s; extraction of a 1 GB archive in tens of MB of memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ifczip/ifczip.hpp"
#include "native_model/native_model.hpp"
#include "native_query/query_index.hpp"
#include "native_store/native_store.hpp"
#include "step/model_file_gen.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostrel::native_model::NativeModel;

namespace {

// CPU seconds summed over every thread of the process, so a parallel step can show more CPU time
// than wall time.
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the last measurement: on a machine shared with other work, wall time says little.
double g_cpu = 0;

// Returns the wall time of one call and leaves its CPU time in g_cpu. The next measurement
// overwrites g_cpu, so a caller has to print or save it first.
template <class F>
double seconds(F&& f) {
  const double c0 = process_cpu();
  const auto t0 = Clock::now();
  f();
  g_cpu = process_cpu() - c0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Wall and CPU minima are kept separately and may come from different runs: 10 s wall with 30 s
// CPU, then 12 s with 25 s, gives 10 and 25. Results that f stores through its captures are those
// of the last run.
template <class F>
double best_of(int n, F&& f) {
  double best = 1e300;
  double best_cpu = 1e300;
  for (int i = 0; i < n; ++i) {
    best = std::min(best, seconds(f));
    best_cpu = std::min(best_cpu, g_cpu);
  }
  // Each call of seconds replaced g_cpu, so the minimum is put back for line() to print.
  g_cpu = best_cpu;
  return best;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Must directly follow its measurement, because the CPU column is read from g_cpu. The rate
// divides the bytes passed in by the wall time: 100 MB in 0.5 s prints 500.0 ms and 200.0 MB/s.
void line(const std::string& what, double s, std::size_t bytes, const std::string& extra = "") {
  std::printf("%-34s %9.1f ms %9.1f MB/s  cpu %9.1f ms  %s\n", what.c_str(), s * 1e3, mb(bytes) / s, g_cpu * 1e3,
              extra.c_str());
}

void measure(const fs::path& file) {
  auto opened = NativeModel::open(file);
  if (!opened) {
    std::printf("%s: %s\n", file.c_str(), opened.error().c_str());
    return;
  }
  const auto model = *opened;
  const std::size_t size = model->bytes().size();
  std::printf("== %s: %.1f MB, %zu records\n", file.filename().c_str(), mb(size), model->entity_count());
  // The returned value is dropped inside the timed call, so its destruction counts too; the steps
  // below use the model opened above.
  const double open = seconds([&] { (void)NativeModel::open(file); });
  line("open (map + columnar index)", open, size);

  std::size_t payload = 0;
  const double store = best_of(3, [&] { payload = ostrel::native_store::store_payload(*model).size(); });
  // The goal grows linearly with the model: 500 ms at 100 MB becomes 5000 ms at 1000 MB.
  line("get_native_store payload", store, size,
       fmt::format("{:.1f} MB payload; goal {:.0f} ms", mb(payload), 500.0 * mb(size) / 100.0));

  std::size_t rows = 0;
  {
    // The limit to one thread lasts as long as this object, so the enclosing braces end it before
    // the run on all threads.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const double t = seconds([&] {
      const auto index = ostrel::native_query::build_index(*model);
      rows = ostrel::native_query::property_rows(index, "FireRating", std::nullopt).size();
    });
    line("first rows query, 1 thread", t, size, fmt::format("goal {:.0f} ms", 1000.0 * mb(size) / 100.0));
  }
  // Calls build_index again rather than reusing an index, so that this run does the same work as
  // the single-threaded one.
  const double all = seconds([&] {
    const auto index = ostrel::native_query::build_index(*model);
    rows = ostrel::native_query::property_rows(index, "FireRating", std::nullopt).size();
  });
  line(fmt::format("first rows query, {} threads", tbb::info::default_concurrency()), all, size,
       fmt::format("{:.1f} MB reply", mb(rows)));
  // Fetched outside the timing, so the figure below covers the query without the index.
  const auto index = ostrel::native_query::index_for(*model);
  const double later = best_of(3, [&] { rows = ostrel::native_query::property_rows(*index, "", std::nullopt).size(); });
  line("later rows query (all rows)", later, size, fmt::format("{:.1f} MB reply", mb(rows)));

  std::size_t strings = 0;
  const double attr = best_of(3, [&] {
    strings = ostrel::native_query::attribute_strings(*model, {{"IFCWALL", 2, false}, {"IFCSLAB", 2, false}}).size();
  });
  line("attribute strings (names)", attr, size, fmt::format("{:.1f} MB reply", mb(strings)));
  const double catalog = best_of(3, [&] { (void)ostrel::native_query::property_catalog(*model); });
  line("property catalogue", catalog, size);
}

// The kernel's high-water mark for the whole life of the process, in kilobytes on Linux; it does
// not fall when memory is released.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Run in a fresh process so that the peak memory is the extraction's alone.
int extract_only(const char* archive, const char* root) {
  const auto t0 = Clock::now();
  const auto result = ostrel::ifczip::extract_to_cache(root, archive);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!result) {
    std::printf("extraction failed: %s\n", result.error().c_str());
    return 1;
  }
  // The parent parses this line as milliseconds, then kilobytes, so the order and format must
  // match its fscanf.
  std::printf("%.1f %ld\n", s * 1e3, peak_rss_kb());
  return 0;
}

void measure_extraction(const fs::path& file, const fs::path& dir) {
  const fs::path archive = dir / (file.stem().string() + ".ifczip");
  const double zip_s = seconds([&] {
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // Length -1 means up to the end of the file. libzip reads the source when the archive is
    // closed, so the file must exist until then and zip_close belongs inside the timed block.
    zip_source_t* source = zip_source_file(za, file.c_str(), 0, -1);
    const auto index = zip_file_add(za, file.filename().c_str(), source, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    zip_close(za);
  });
  std::printf("(archive of %.1f MB written in %.1f s)\n", mb(fs::file_size(archive)), zip_s);
  const fs::path root = dir / "cache";
  // Both runs share one cache directory, so the order matters: the first fills it and the second
  // finds the result there.
  for (const char* what : {"extraction", "reuse"}) {
    // The parent's process id is written into the path because popen starts a shell, where
    // /proc/self/exe would name the shell instead of this program.
    const std::string command = fmt::format("/proc/{}/exe --extract '{}' '{}'", getpid(), archive.string(), root.string());
    FILE* child = popen(command.c_str(), "r");
    double ms = 0;
    long rss = 0;
    // A failure message from the child does not begin with a number, so the scan yields fewer than
    // two values and no figures are printed.
    if (child == nullptr || std::fscanf(child, "%lf %ld", &ms, &rss) != 2) {
      std::printf("%s: no figures\n", what);
    } else {
      std::printf("%-34s %9.1f ms %9.1f MB/s  peak RSS %.1f MB\n", (std::string("archive ") + what).c_str(), ms,
                  mb(fs::file_size(file)) / (ms / 1e3), static_cast<double>(rss) / 1024.0);
    }
    // Waits for the child to exit, so the extraction has finished before the reuse run starts.
    if (child != nullptr) pclose(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The mode in which measure_extraction starts this program again; the arguments are the archive,
  // then the cache directory.
  if (argc == 4 && std::string_view(argv[1]) == "--extract") return extract_only(argv[2], argv[3]);
  if (argc == 3 && std::string_view(argv[1]) == "--file") {
    measure(argv[2]);
    return 0;
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100, 1000};
  // The process id keeps concurrent runs in separate directories.
  const fs::path dir = fs::temp_directory_path() / fmt::format("ostrel-bench-model-data-{}", getpid());
  fs::create_directories(dir);
  fs::path largest;
  for (const std::size_t size : sizes) {
    const fs::path file = dir / fmt::format("model_{}mb.ifc", size);
    {
      // The braces free the generated text before measuring, and the temporary stream is flushed
      // and closed at the end of its statement, so measure sees the complete file.
      const std::string text = korvo::bench::generate_model_file(size * 1'000'000);
      std::ofstream(file, std::ios::binary) << text;
    }
    measure(file);
    // Ends up as the last size generated, which is the largest when sizes are given in ascending
    // order, as in the default.
    largest = file;
  }
  if (!largest.empty()) measure_extraction(largest, dir);
  fs::remove_all(dir);
  return 0;
}
