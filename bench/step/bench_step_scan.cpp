// Scan, index and decode figures for a generated STEP file (or a given one):
//   bench_step_scan [--mb N] [--write PATH] [FILE]
// Prints one line per stage: seconds, MB/s, records, bytes per index record.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_index.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "step_file_gen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Counts CPU time of the calling thread only, so a stage is measured fully only as far as it runs
// on this thread. One reading means nothing by itself; best_of subtracts two.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both fields start far above real timings, so the first run replaces them through std::min.
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
};

// Best of several runs, in wall-clock and in thread CPU time (the CPU figure is the one to compare
// on a shared machine).
template <class F>
Timing best_of(int runs, F&& f) {
  // The two minima are kept apart, so the wall and CPU figures returned may come from different
  // runs.
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    f();
    best.cpu = std::min(best.cpu, thread_cpu_seconds() - c0);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Rates use 10^6 bytes per MB, while --mb counts units of 2^20: the default 256 is reported as
// 268.4 MB.
void line(const char* stage, Timing t, std::size_t bytes, std::size_t records, const std::string& extra = {}) {
  std::printf("%-22s wall %7.4f s %8.1f MB/s | cpu %7.4f s %8.1f MB/s | %9zu records %s\n", stage, t.wall,
              static_cast<double>(bytes) / t.wall / 1e6, t.cpu, static_cast<double>(bytes) / t.cpu / 1e6, records,
              extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 256;
  std::string write_path;
  std::string input;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc) {
      mb = std::stoul(argv[++i]);
    } else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      write_path = argv[++i];
    } else {
      input = argv[i];
    }
  }
  std::string text;
  if (!input.empty()) {
    std::ifstream in(input, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text = korvo::bench::generate_step_file(mb << 20);
  }
  if (!write_path.empty()) {
    std::ofstream(write_path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    std::printf("wrote %zu bytes to %s\n", text.size(), write_path.c_str());
  }
  // Every stage reads through this view, so text must stay alive and unchanged until main returns.
  const std::string_view bytes = text;

  std::size_t records = 0;
  Timing t = best_of(3, [&] {
    korvo::core::EntityScanner scanner(bytes);
    // The lambda runs three times; without this reset the count would add up over the runs.
    records = 0;
    while (scanner.next_entity()) ++records;
  });
  line("scan", t, bytes.size(), records);

  std::size_t index_bytes = 0;
  // The index is local to the lambda, so each run scans the bytes again. Its size and record count
  // are copied out before it goes.
  t = best_of(3, [&] {
    auto index = korvo::core::ColumnarEntityIndex::from_scan(bytes);
    index_bytes = index->memory_bytes();
    records = index->size();
  });
  line("scan+columnar index", t, bytes.size(), records,
       std::to_string(static_cast<double>(index_bytes) / static_cast<double>(records)) + " bytes/record");

  t = best_of(3, [&] {
    korvo::core::EntityDecoder decoder(bytes);
    decoder.build_index();
    index_bytes = decoder.index()->memory_bytes();
  });
  // The hash stage does not count records itself: the number printed and the divisor for bytes per
  // record come from the columnar index above.
  line("scan+hash index", t, bytes.size(), records,
       std::to_string(static_cast<double>(index_bytes) / static_cast<double>(records)) + " bytes/record");

  // Both indexes are built before the clock starts, so the last stage times decoding alone.
  korvo::core::EntityDecoder decoder(bytes);
  decoder.build_index();
  const auto index = korvo::core::ColumnarEntityIndex::from_scan(bytes);
  std::size_t decoded = 0;
  // A single run, because decoded is never reset and would add up over repeats.
  t = best_of(1, [&] {
    for (std::size_t r = 0; r < index->size(); ++r) {
      const std::uint64_t start = index->starts()[r];
      // Records that fail to decode are not counted, so the printed number can be lower than the
      // index size.
      if (decoder.decode_at_uncached(start, start + index->lengths()[r])) ++decoded;
    }
  });
  line("decode (uncached)", t, bytes.size(), decoded);
  return 0;
}
