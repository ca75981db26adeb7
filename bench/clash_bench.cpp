// Clash rules over generated scenes of box-shaped walls and beams, 10^3 to 10^5 elements: a row of
// storeys, each a grid of walls with beams crossing them (clashes), slabs resting on the walls
// (touches) and beams running free. Prints the prepare and rule times per element count and the
// slope of the rule's time against the count on a log-log scale (1 is linear).
//   bench_clash [--threads N] [--max COUNT]
//   bench_clash --load PATH [--threads N] [--tolerance T] [--touch]
// The second runs one all-pairs rule twice over the elements that `korvo-probe clash FILE --dump
// PATH` wrote from a real model (meshed once there), and prints its work figures and a hash of its
// records: a fixed workload for before-and-after comparisons, in instructions under callgrind too.
// A smaller workload is the first N elements of a full dump, cut as they stand: the header "KCLD",
// version 1 and the count (three little-endian 32-bit words, the count set to N), then the first N
// element entries copied unchanged, each its float count nf and index count ni (32-bit), six float
// bounds, nf floats and ni 32-bit indices. The figures quoted for "the first 500 elements" of a
// model are of such a cut of the dump `korvo-probe clash FILE --dump PATH` writes over all of it.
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
#include <optional>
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

// The elements a probe dump holds (see the top), or none when the file is not one.
std::optional<Scene> load(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  Scene s;
  bool ok = true;
  const auto get = [&](void* p, std::size_t n) { ok = ok && std::fread(p, 1, n, f) == n; };
  const auto get_u32 = [&] {
    std::uint32_t v = 0;
    get(&v, 4);
    return v;
  };
  char magic[4] = {};
  get(magic, 4);
  ok = ok && std::memcmp(magic, "KCLD", 4) == 0 && get_u32() == 1;
  const std::uint32_t count = ok ? get_u32() : 0;
  for (std::uint32_t e = 0; e < count && ok; ++e) {
    const std::uint32_t nf = get_u32();
    const std::uint32_t ni = get_u32();
    float bounds[6];
    get(bounds, sizeof bounds);
    if (!ok) break;
    s.position_ranges.push_back(static_cast<std::uint32_t>(s.positions.size()));
    s.position_ranges.push_back(nf);
    s.index_ranges.push_back(static_cast<std::uint32_t>(s.indices.size()));
    s.index_ranges.push_back(ni);
    s.bounds.insert(s.bounds.end(), std::begin(bounds), std::end(bounds));
    s.positions.resize(s.positions.size() + nf);
    get(s.positions.data() + s.positions.size() - nf, std::size_t{nf} * sizeof(float));
    s.indices.resize(s.indices.size() + ni);
    get(s.indices.data() + s.indices.size() - ni, std::size_t{ni} * sizeof(std::uint32_t));
    ++s.count;
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  return s;
}

// FNV-1a over the records' fields: equal figures before and after a change say the records are.
std::uint64_t records_hash(const std::vector<korvo::clash::session::ClashRecord>& records) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  };
  for (const auto& r : records) {
    mix(r.box_min.data(), sizeof r.box_min);
    mix(r.box_max.data(), sizeof r.box_max);
    mix(&r.distance, sizeof r.distance);
    mix(r.point.data(), sizeof r.point);
    mix(&r.a, sizeof r.a);
    mix(&r.b, sizeof r.b);
    mix(&r.kind, sizeof r.kind);
    mix(&r.depth_estimated, sizeof r.depth_estimated);
  }
  return h;
}

int run_loaded(const Scene& s, tbb::task_arena& arena, double tolerance, bool touch) {
  arena.execute([&] {
    ClashSession session;
    session.ingest(s.positions, s.position_ranges, s.indices, s.index_ranges, s.bounds);
    std::vector<std::uint32_t> all(s.count);
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    korvo::clash::session::RuleStats stats;
    const auto t1 = Clock::now();
    const auto first = session.run_rule_with_depth_floors(all, std::nullopt, tolerance, 0.0, 0, touch, &stats);
    const double rule_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    const auto t2 = Clock::now();
    const auto again = session.run_rule_with_depth_floors(all, std::nullopt, tolerance, 0.0, 0, touch);
    const double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
    std::printf("elements %zu, tris %zu, pairs %llu, triangle tests %llu, visited %llu, budget cut %llu, records %zu, "
                "identical %s, records hash %016llx\n",
                s.count, s.indices.size() / 3, static_cast<unsigned long long>(stats.pairs),
                static_cast<unsigned long long>(stats.triangle_tests),
                static_cast<unsigned long long>(stats.triangles_visited),
                static_cast<unsigned long long>(stats.budget_cut), first.records.size(),
                first.records == again.records ? "true" : "false",
                static_cast<unsigned long long>(records_hash(first.records)));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("rule %.1f ms, again %.1f ms (load average %.2f %.2f %.2f)\n", rule_ms, again_ms, load[0], load[1],
                load[2]);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = tbb::this_task_arena::max_concurrency();
  std::size_t max = 100000;
  const char* loaded = nullptr;
  double tolerance = 0.0;
  bool touch = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--touch") == 0) {
      touch = true;
    } else if (has_value && std::strcmp(argv[i], "--threads") == 0) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (has_value && std::strcmp(argv[i], "--max") == 0) {
      max = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (has_value && std::strcmp(argv[i], "--load") == 0) {
      loaded = argv[++i];
    } else if (has_value && std::strcmp(argv[i], "--tolerance") == 0) {
      tolerance = std::strtod(argv[++i], nullptr);
    }
  }
  tbb::task_arena arena(threads);
  if (loaded != nullptr) {
    const std::optional<Scene> s = load(loaded);
    if (!s) {
      std::fprintf(stderr, "bench_clash: %s is not a clash dump\n", loaded);
      return 1;
    }
    return run_loaded(*s, arena, tolerance, touch);
  }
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
