// Clash rules over generated scenes of box-shaped walls and beams, 10^3 to 10^5 elements: a row of
// storeys, each a grid of walls with beams crossing them (clashes), slabs resting on the walls
// (touches) and beams running free. Prints the prepare and rule times per element count and the
// slope of the rule's time against the count on a log-log scale (1 is linear).
//   bench_clash [--threads N] [--max COUNT]
// The machine's load average is printed with the figures: on a shared machine they mean little
// without it.
//
// On a real model the goals are measured side by side with korvo-probe (4 threads each):
//   korvo-probe process FILE --threads 4
//   korvo-probe clash FILE --tolerance 0 --touch --threads 4 --cache
// the second printing "prepare_ms" (from the cache entry), "rule_ms", "rule_again_ms" (no mesh
// built), "records_hash" (the same with --threads 1) and "budget_cut".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "korvo/clash/clash.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::clash::session::ClashSession;

struct Scene {
  std::vector<float> positions;
  std::vector<std::uint32_t> position_ranges;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint32_t> index_ranges;
  std::vector<float> bounds;
  std::size_t count = 0;

  void box(double x0, double y0, double z0, double x1, double y1, double z1) {
    position_ranges.push_back(static_cast<std::uint32_t>(positions.size()));
    position_ranges.push_back(24);
    index_ranges.push_back(static_cast<std::uint32_t>(indices.size()));
    index_ranges.push_back(36);
    for (int k = 0; k < 8; ++k) {
      positions.push_back(static_cast<float>((k & 1) ? x1 : x0));
      positions.push_back(static_cast<float>((k & 2) ? y1 : y0));
      positions.push_back(static_cast<float>((k & 4) ? z1 : z0));
    }
    static constexpr std::uint32_t kFaces[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    indices.insert(indices.end(), std::begin(kFaces), std::end(kFaces));
    for (const double v : {x0, y0, z0, x1, y1, z1}) bounds.push_back(static_cast<float>(v));
    ++count;
  }
};

// About `n` elements: cells of 6 m by 6 m, each with two walls, a slab on them and a beam through
// one wall; storeys of 3 m.
Scene scene(std::size_t n) {
  Scene s;
  const auto cells = std::max<std::size_t>(1, n / 4);
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(cells))));
  for (std::size_t c = 0; c < cells; ++c) {
    const double x = 6.0 * static_cast<double>(c % side);
    const double y = 6.0 * static_cast<double>(c / side);
    s.box(x, y, 0, x + 6, y + 0.25, 3);                   // wall along x
    s.box(x, y, 0, x + 0.25, y + 6, 3);                   // wall along y, joined to it
    s.box(x, y, 3, x + 6, y + 6, 3.2);                    // slab resting on both
    s.box(x + 2, y - 0.5, 2, x + 2.3, y + 1.5, 2.4);       // beam through the wall along x
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = tbb::this_task_arena::max_concurrency();
  std::size_t max = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--max") == 0) max = static_cast<std::size_t>(std::atoll(argv[i + 1]));
  }
  tbb::task_arena arena(threads);
  std::vector<std::pair<double, double>> points;  // (log count, log rule seconds)
  std::printf("%10s %10s %12s %12s %10s\n", "elements", "records", "prepare_ms", "rule_ms", "again_ms");
  for (const std::size_t n : {1000, 3000, 10000, 30000, 100000}) {
    if (n > max) break;
    const Scene s = scene(n);
    arena.execute([&] {
      const auto t0 = Clock::now();
      ClashSession session;
      session.ingest(s.positions, s.position_ranges, s.indices, s.index_ranges, s.bounds);
      const double prepare_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::vector<std::uint32_t> all(s.count);
      for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
      const auto t1 = Clock::now();
      const auto records = session.run_rule(all, std::nullopt, 0.001, 0.0, 0, true);
      const double rule_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      const auto t2 = Clock::now();
      (void)session.run_rule(all, std::nullopt, 0.001, 0.0, 0, true);
      const double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
      std::printf("%10zu %10zu %12.1f %12.1f %10.1f\n", s.count, records.size(), prepare_ms, rule_ms, again_ms);
      std::fflush(stdout);
      points.emplace_back(std::log(static_cast<double>(s.count)), std::log(std::max(rule_ms, 1e-3)));
    });
  }
  // Least-squares slope of log time against log count.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double k = static_cast<double>(points.size());
  const double slope = points.size() > 1 ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0.0;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  std::printf("threads %d, slope of the rule's time against the element count (log-log): %.3f (load average %.2f %.2f %.2f)\n",
              threads, slope, load[0], load[1], load[2]);
  return 0;
}
