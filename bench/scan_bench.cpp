// Scan readers, figures printed one JSON line per run (with the machine's load average):
//   bench_scan laz FILE [THREADS...]   LAZ records decoded per second through the LAS/LAZ reader
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan_native/las/reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace las = ostrel::scan_native::las;

double load_average() {
  std::ifstream in("/proc/loadavg");
  double v = 0;
  in >> v;
  return v;
}

int bench_laz(const std::string& path, const std::vector<unsigned>& threads) {
  for (unsigned t : threads) {
    auto r = las::Reader::open(path, las::ReaderOptions{t});
    if (!r) {
      std::fprintf(stderr, "bench_scan: %s\n", r.error().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    std::uint64_t points = 0;
    for (;;) {
      auto got = r->read(262'144);
      if (!got) {
        std::fprintf(stderr, "bench_scan: %s\n", got.error().c_str());
        return 1;
      }
      if (got->empty()) break;
      points += got->size() / r->record_length();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    nlohmann::ordered_json out{{"bench", "laz"},         {"file", path},
                               {"threads", t},          {"points", points},
                               {"seconds", s},          {"points_per_s", points / s},
                               {"load", load_average()}};
    std::printf("%s\n", out.dump().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "laz") {
    std::vector<unsigned> threads;
    for (int i = 3; i < argc; ++i) threads.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (threads.empty()) threads = {1, 4};
    return bench_laz(argv[2], threads);
  }
  std::fputs("usage: bench_scan laz FILE [THREADS...]\n", stderr);
  return 2;
}
