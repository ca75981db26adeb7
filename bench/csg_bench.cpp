// Consolidation and closure-audit figures, printed (run on an idle machine for stable numbers):
//   B1: walls with 1 to 1000 windows, made of unit voxels and split twice more (every triangle into
//       16), consolidated: triangles in and out against the hand-built count, microseconds per
//       input triangle, peak heap bytes over the input's bytes.
//   B3: the grid audit and the strict closure audit on a closed mesh of about 10^6 triangles,
//       against a plain unordered_map edge ledger.
//   B4: one plane ring of 10^4 and 10^5 points (nearly collinear runs for the guard) cleaned, and a
//       ring conformed to 10^3 and 10^4 seam points: milliseconds, guard tests, the ratio of ten
//       times the input.
//   B2: 100 walls of 4 x 0.25 x 3 with ten windows each (half of them flush with both faces), every
//       window subtracted in turn through the clipping processor, beside the kernel alone (the rest
//       is consolidation), CGAL's exact corefinement chain (when built with CGAL), and the same
//       walls on 8 threads (taking walls as they come free): milliseconds per wall, triangles per wall
//       against the hand-built 212, and for the threads their time waiting for a processor and the
//       speed-up they would reach with a processor each.
//   B2C and B2T (only when named): the consolidation alone over the chains' raw differences, and the
//       processor's chains alone on 1 and 8 threads with their CPU time.
// Everything runs with the program's heap settings; GLIBC runs it with glibc's defaults (see main).
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <thread>

#ifdef KORVO_BENCH_CGAL
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>
#endif

#include "csg/consolidate/conform.hpp"
#include "csg/consolidate/ring_ops.hpp"
#include "exact_topology/exact_topology.hpp"
#include "exact_topology/kernel_grid.hpp"
#include "kernel/mesh_bridge.hpp"
#include "korvo/core/process_heap.hpp"
#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh_check.hpp"

namespace {

std::atomic<std::size_t> g_live{0}, g_peak{0};
// Heap bytes are counted only while B1 measures: the shared counters would otherwise serialise the
// allocations of B2's threads on one cache line and hide how the booleans scale.
std::atomic<bool> g_count_heap{false};

void note_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  const bool counted = g_count_heap.load(std::memory_order_relaxed);
  *static_cast<std::size_t*>(p) = counted ? n : 0;
  if (counted) note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  const std::size_t n = *reinterpret_cast<std::size_t*>(base);
  if (n != 0) g_live.fetch_sub(n);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace korvo::geometry;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the whole process (every thread), in milliseconds.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return text;
}

Mesh voxels(const std::set<std::array<int, 3>>& filled) {
  Mesh m;
  auto has = [&](int x, int y, int z) { return filled.contains({x, y, z}); };
  auto quad = [&](std::array<std::array<float, 3>, 4> q) {
    const auto base = static_cast<std::uint32_t>(m.vertex_count());
    for (const auto& p : q) m.positions.insert(m.positions.end(), {p[0] * 0.25F, p[1] * 0.25F, p[2] * 0.25F});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
  };
  for (const auto& [x, y, z] : filled) {
    const float X = static_cast<float>(x), Y = static_cast<float>(y), Z = static_cast<float>(z);
    if (!has(x - 1, y, z)) quad({{{X, Y, Z}, {X, Y, Z + 1}, {X, Y + 1, Z + 1}, {X, Y + 1, Z}}});
    if (!has(x + 1, y, z)) quad({{{X + 1, Y, Z}, {X + 1, Y + 1, Z}, {X + 1, Y + 1, Z + 1}, {X + 1, Y, Z + 1}}});
    if (!has(x, y - 1, z)) quad({{{X, Y, Z}, {X + 1, Y, Z}, {X + 1, Y, Z + 1}, {X, Y, Z + 1}}});
    if (!has(x, y + 1, z)) quad({{{X, Y + 1, Z}, {X, Y + 1, Z + 1}, {X + 1, Y + 1, Z + 1}, {X + 1, Y + 1, Z}}});
    if (!has(x, y, z - 1)) quad({{{X, Y, Z}, {X, Y + 1, Z}, {X + 1, Y + 1, Z}, {X + 1, Y, Z}}});
    if (!has(x, y, z + 1)) quad({{{X, Y, Z + 1}, {X + 1, Y, Z + 1}, {X + 1, Y + 1, Z + 1}, {X, Y + 1, Z + 1}}});
  }
  return m;
}

Mesh subdivided(const Mesh& in, int k) {
  Mesh m = in;
  for (int level = 0; level < k; ++level) {
    Mesh out;
    for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
      std::array<std::array<float, 3>, 3> p;
      for (int c = 0; c < 3; ++c) {
        const float* q = &m.positions[3 * std::size_t{m.indices[t + static_cast<std::size_t>(c)]}];
        p[c] = {q[0], q[1], q[2]};
      }
      auto mid = [&](int a, int b) {
        return std::array<float, 3>{(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2};
      };
      const auto m01 = mid(0, 1), m12 = mid(1, 2), m20 = mid(2, 0);
      for (const auto& tri : {std::array{p[0], m01, m20}, std::array{m01, p[1], m12}, std::array{m20, m12, p[2]},
                              std::array{m01, m12, m20}}) {
        const auto base = static_cast<std::uint32_t>(out.vertex_count());
        for (const auto& v : tri) out.positions.insert(out.positions.end(), v.begin(), v.end());
        out.indices.insert(out.indices.end(), {base, base + 1, base + 2});
      }
    }
    m = std::move(out);
  }
  return m;
}

// A wall 3w + 1 voxels long, 4 high and 1 thick with w windows of 2 x 2 voxels.
Mesh wall(int windows) {
  std::set<std::array<int, 3>> s;
  for (int x = 0; x < 3 * windows + 1; ++x) {
    for (int z = 0; z < 4; ++z) {
      const bool hole = x % 3 != 0 && (z == 1 || z == 2);
      if (!hole) s.insert({x, 0, z});
    }
  }
  return voxels(s);
}

void b1() {
  std::printf("B1 consolidation of walls (voxels split twice more)\n");
  g_count_heap.store(true);
  std::printf("%8s %10s %8s %8s %8s %10s %10s\n", "windows", "tris in", "out", "hand", "ratio", "us/tri", "peak/in");
  for (const int w : {1, 10, 100, 1000}) {
    const Mesh input = subdivided(wall(w), 2);
    const std::size_t in_bytes = input.positions.size() * 4 + input.indices.size() * 4;
    const std::size_t hand = 20 * static_cast<std::size_t>(w) + 12;
    const std::size_t base = g_live.load();
    g_peak.store(base);
    const auto t0 = Clock::now();
    const Mesh out = csg::consolidate_coplanar_with_unit_scale(input, 1.0);
    const double ms = ms_since(t0);
    const double peak = static_cast<double>(g_peak.load() - base);
    std::printf("%8d %10zu %8zu %8zu %8.2f %10.3f %10.2f%s\n", w, input.triangle_count(), out.triangle_count(), hand,
                static_cast<double>(out.triangle_count()) / static_cast<double>(hand),
                1000.0 * ms / static_cast<double>(input.triangle_count()), peak / static_cast<double>(in_bytes),
                exact_topology::strict_closed_mesh(out) ? "" : "  (not closed)");
  }
  g_count_heap.store(false);
}

// A closed grid of n x n x 1 unit boxes welded into one slab surface, about 4 n^2 triangles.
Mesh slab(int n) {
  Mesh m;
  auto v = [&](int x, int y, int z) {
    return static_cast<std::uint32_t>((z * (n + 1) + y) * (n + 1) + x);
  };
  for (int z = 0; z < 2; ++z) {
    for (int y = 0; y <= n; ++y) {
      for (int x = 0; x <= n; ++x) m.positions.insert(m.positions.end(), {float(x), float(y), float(z)});
    }
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      m.indices.insert(m.indices.end(), {v(x, y, 0), v(x, y + 1, 0), v(x + 1, y + 1, 0), v(x, y, 0), v(x + 1, y + 1, 0), v(x + 1, y, 0)});
      m.indices.insert(m.indices.end(), {v(x, y, 1), v(x + 1, y, 1), v(x + 1, y + 1, 1), v(x, y, 1), v(x + 1, y + 1, 1), v(x, y + 1, 1)});
    }
  }
  for (int i = 0; i < n; ++i) {
    m.indices.insert(m.indices.end(), {v(i, 0, 0), v(i + 1, 0, 0), v(i + 1, 0, 1), v(i, 0, 0), v(i + 1, 0, 1), v(i, 0, 1)});
    m.indices.insert(m.indices.end(), {v(i, n, 0), v(i, n, 1), v(i + 1, n, 1), v(i, n, 0), v(i + 1, n, 1), v(i + 1, n, 0)});
    m.indices.insert(m.indices.end(), {v(0, i, 0), v(0, i, 1), v(0, i + 1, 1), v(0, i, 0), v(0, i + 1, 1), v(0, i + 1, 0)});
    m.indices.insert(m.indices.end(), {v(n, i, 0), v(n, i + 1, 0), v(n, i + 1, 1), v(n, i, 0), v(n, i + 1, 1), v(n, i, 1)});
  }
  return m;
}

bool baseline_ledger(const Mesh& m) {
  struct Key {
    std::array<float, 6> k;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const noexcept {
      std::size_t h = 1469598103934665603ULL;
      for (const float f : k.k) h = (h ^ std::hash<float>{}(f)) * 1099511628211ULL;
      return h;
    }
  };
  std::unordered_map<Key, std::array<int, 2>, Hash> edges;
  for (std::size_t t = 0; t + 3 <= m.indices.size(); t += 3) {
    for (int e = 0; e < 3; ++e) {
      const float* a = &m.positions[3 * std::size_t{m.indices[t + static_cast<std::size_t>(e)]}];
      const float* b = &m.positions[3 * std::size_t{m.indices[t + static_cast<std::size_t>((e + 1) % 3)]}];
      const bool fwd = std::lexicographical_compare(a, a + 3, b, b + 3);
      const float* lo = fwd ? a : b;
      const float* hi = fwd ? b : a;
      auto& u = edges[Key{{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]}}];
      ++u[fwd ? 0 : 1];
    }
  }
  for (const auto& [k, u] : edges) {
    if (u[0] != 1 || u[1] != 1) return false;
  }
  return true;
}

void b3() {
  const Mesh m = slab(500);
  const double tris = static_cast<double>(m.triangle_count());
  std::printf("\nB3 closure audits on %zu triangles (M triangles/s)\n", m.triangle_count());
  auto rate = [&](const char* name, auto&& f) {
    const auto t0 = Clock::now();
    const bool ok = f();
    const double ms = ms_since(t0);
    std::printf("  %-28s %8.2f  (%s, %.1f ms)\n", name, tris / ms / 1000.0, ok ? "closed" : "not closed", ms);
    return ms;
  };
  const double base = rate("unordered_map ledger", [&] { return baseline_ledger(m); });
  const double grid = rate("kernel_grid::analyze", [&] { return exact_topology::kernel_grid::analyze(m, true).has_value(); });
  const double strict = rate("strict_closed_mesh", [&] { return exact_topology::strict_closed_mesh(m); });
  std::printf("  speed-up over the baseline: grid %.2fx, strict %.2fx\n", base / grid, base / strict);
}

void b4() {
  using namespace korvo::geometry::csg::consolidate;
  std::printf("\nB4 plane rings and seam points\n");
  double last = 0.0;
  for (const int n : {10000, 100000}) {
    // A square whose sides carry n nearly collinear points 1e-3 apart (alternately 1e-9 off the
    // line), beyond the weld's reach.
    Ring ring;
    const int side = n / 4;
    const double len = side * 1e-3;
    for (int s = 0; s < 4; ++s) {
      for (int i = 0; i < side; ++i) {
        const double t = len * i / side, off = (i % 2) * 1e-9;
        switch (s) {
          case 0: ring.push_back({t, off}); break;
          case 1: ring.push_back({len - off, t}); break;
          case 2: ring.push_back({len - t, len - off}); break;
          default: ring.push_back({off, len - t}); break;
        }
      }
    }
    const ring_ops::GuardScope scope;
    const auto t0 = Clock::now();
    const auto clean = ring_ops::regions::clean_shapes({{ring}}, len * len, 1.0);
    const double ms = ms_since(t0);
    std::printf("  clean ring of %6d points: %9.2f ms, %llu guard tests, %zu points left%s\n", n, ms,
                static_cast<unsigned long long>(ring_ops::GuardScope::tests()), clean.empty() ? 0 : clean[0].outer.size(),
                last > 0 ? "" : "");
    if (last > 0) std::printf("  ratio for ten times the points: %.2f\n", ms / last);
    last = ms;
  }
  last = 0.0;
  for (const int n : {1000, 10000}) {
    std::vector<P2> seams;
    for (int i = 0; i < n; ++i) seams.push_back({static_cast<double>(i) / n + 0.5 / n, 0.0});
    Ring ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 1; i < n / 10; ++i) ring.push_back({0, 1 - static_cast<double>(i) / (n / 10)});
    const auto t0 = Clock::now();
    conform::conform_ring(ring, seams);
    const double ms = ms_since(t0);
    std::printf("  conform a ring to %6d seam points: %8.2f ms, ring now %zu points\n", n, ms, ring.size());
    if (last > 0) std::printf("  ratio for ten times the points: %.2f\n", ms / last);
    last = ms;
  }
}


// ---- B2 ----

Mesh box_mesh(std::array<double, 3> lo, std::array<double, 3> hi) {
  Mesh m;
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back(static_cast<float>(i & 1 ? hi[0] : lo[0]));
    m.positions.push_back(static_cast<float>(i & 2 ? hi[1] : lo[1]));
    m.positions.push_back(static_cast<float>(i & 4 ? hi[2] : lo[2]));
  }
  for (const auto& q : quads) {
    for (const int k : {q[0], q[1], q[2], q[0], q[2], q[3]}) m.indices.push_back(static_cast<std::uint32_t>(k));
  }
  return m;
}

struct WallCase {
  Mesh wall;
  std::vector<Mesh> windows;
};

// Wall k is shifted by k/64 along x; windows 0.25 wide and 1 high, the odd ones flush with both faces.
std::vector<WallCase> b2_walls() {
  std::vector<WallCase> out;
  for (int k = 0; k < 100; ++k) {
    const double x0 = k / 64.0;
    WallCase c{box_mesh({x0, 0, 0}, {x0 + 4, 0.25, 3}), {}};
    for (int i = 0; i < 10; ++i) {
      const double x = x0 + 0.125 + 0.375 * i, z = 0.75 + 0.125 * (i % 3);
      const bool flush = i % 2 == 1;
      c.windows.push_back(box_mesh({x, flush ? 0.0 : -0.125, z}, {x + 0.25, flush ? 0.25 : 0.375, z + 1}));
    }
    out.push_back(std::move(c));
  }
  return out;
}

struct ChainResult {
  std::size_t triangles = 0;
  double volume = 0;
  bool closed = true;
};

ChainResult processor_chain(const WallCase& c) {
  csg::ClippingProcessor clipper;
  Mesh host = c.wall;
  for (const Mesh& w : c.windows) {
    auto outcome = clipper.subtract_single(host, w, true);
    if (!outcome.is_rejected()) host = std::move(outcome.mesh);
  }
  return {host.triangle_count(), mesh_check::signed_volume(host), exact_topology::strict_closed_mesh(host)};
}

// The processor's two stages timed apart: the kernel's difference, then its consolidation.
std::size_t split_chain(const WallCase& c, double& kernel_ms, double& consolidation_ms) {
  Mesh host = c.wall;
  std::size_t raw = 0;
  for (const Mesh& w : c.windows) {
    auto t = Clock::now();
    kernel::mesh_bridge::start_operation();
    Mesh diff = kernel::mesh_bridge::subtract_with_change(host, w, true).mesh;
    kernel_ms += ms_since(t);
    raw = diff.triangle_count();
    t = Clock::now();
    host = csg::consolidate_coplanar_with_unit_scale(std::move(diff), 1.0);
    consolidation_ms += ms_since(t);
  }
  return raw;
}

#ifdef KORVO_BENCH_CGAL
using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using EMesh = CGAL::Surface_mesh<EK::Point_3>;

EMesh to_cgal(const Mesh& m) {
  EMesh out;
  std::vector<EMesh::Vertex_index> v;
  for (std::size_t i = 0; i < m.vertex_count(); ++i) {
    v.push_back(out.add_vertex(EK::Point_3(m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2])));
  }
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    out.add_face(v[m.indices[t]], v[m.indices[t + 1]], v[m.indices[t + 2]]);
  }
  return out;
}

std::size_t cgal_chain(const WallCase& c) {
  EMesh host = to_cgal(c.wall);
  for (const Mesh& w : c.windows) {
    EMesh cutter = to_cgal(w), out;
    if (CGAL::Polygon_mesh_processing::corefine_and_compute_difference(host, cutter, out)) host = std::move(out);
  }
  return host.number_of_faces();
}
#endif

// This thread's time on a processor and its time waiting for one on the run queue, in milliseconds
// (from /proc/thread-self/schedstat; zeros where the kernel does not keep it).
std::array<double, 2> thread_sched_ms() {
  std::array<double, 2> out{0, 0};
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) out = {static_cast<double>(run) / 1e6, static_cast<double>(wait) / 1e6};
    std::fclose(f);
  }
  return out;
}

void threaded(const std::vector<WallCase>& walls, double one_ms, double one_cpu_ms, double one_wait_ms);

void b2() {
  std::printf("\nB2 100 walls with ten windows each, subtracted one by one\n");
  const std::vector<WallCase> walls = b2_walls();
  std::size_t tris = 0, closed = 0;
  double volume = 0;
  const double processor_cpu0 = cpu_ms();
  const double processor_wait0 = thread_sched_ms()[1];
  auto t0 = Clock::now();
  for (const WallCase& c : walls) {
    const ChainResult r = processor_chain(c);
    tris += r.triangles;
    closed += r.closed ? 1 : 0;
    volume += r.volume;
  }
  const double processor_ms = ms_since(t0);
  const double processor_cpu_ms = cpu_ms() - processor_cpu0;
  const double processor_wait_ms = thread_sched_ms()[1] - processor_wait0;
  double kernel_ms = 0, consolidation_ms = 0;
  std::size_t raw = 0;
  for (const WallCase& c : walls) raw += split_chain(c, kernel_ms, consolidation_ms);
  std::printf("  clipping processor: %8.3f ms/wall, %6.1f triangles/wall (%.2fx the hand-built 212), %zu/100 strictly "
              "closed, mean volume %.6f (hand %.6f)\n",
              processor_ms / 100, tris / 100.0, tris / 100.0 / 212.0, closed, volume / 100, 3.0 - 10 * 0.0625);
  std::printf("  split: kernel %8.3f ms/wall (last raw difference %.1f triangles), consolidation %8.3f ms/wall "
              "(%.0f %% of the two)\n",
              kernel_ms / 100, raw / 100.0, consolidation_ms / 100, 100.0 * consolidation_ms / (kernel_ms + consolidation_ms));
#ifdef KORVO_BENCH_CGAL
  t0 = Clock::now();
  std::size_t cgal_tris = 0;
  for (const WallCase& c : walls) cgal_tris += cgal_chain(c);
  const double cgal_ms = ms_since(t0);
  std::printf("  CGAL corefinement:  %8.3f ms/wall, %6.1f triangles/wall; processor / CGAL time %.2f\n", cgal_ms / 100,
              cgal_tris / 100.0, processor_ms / cgal_ms);
#else
  std::printf("  CGAL corefinement:  not built (CGAL not found)\n");
#endif
  threaded(walls, processor_ms, processor_cpu_ms, processor_wait_ms);
}

// The processor's chains on 8 threads beside one, with the CPU time each run took. The threads take
// the next wall as they come free, as the program's pool hands out its items. On a busy machine the
// wall-clock speed-up says little: each thread's time waiting on the run queue shows what the other
// processes took, CPU time grown beyond the one-thread run's shows what the threads cost each other
// (locks, the allocator, memory handed back to the system), and the CPU time per wall gives the wall
// time the run would take with a processor for each thread.
void threaded(const std::vector<WallCase>& walls, double one_ms, double one_cpu_ms, double one_wait_ms) {
  constexpr unsigned threads = 8;
  struct PerThread {
    double wait_ms = 0, last_item_ms = 0;
    std::size_t items = 0;
  };
  std::array<PerThread, threads> per{};
  std::atomic<std::size_t> next{0};
  const double cpu0 = cpu_ms();
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const double wait0 = thread_sched_ms()[1];
      for (std::size_t k = next.fetch_add(1); k < walls.size(); k = next.fetch_add(1)) {
        const auto item0 = Clock::now();
        (void)processor_chain(walls[k]);
        per[t].last_item_ms = ms_since(item0);
        ++per[t].items;
      }
      per[t].wait_ms = thread_sched_ms()[1] - wait0;
    });
  }
  for (std::thread& th : pool) th.join();
  const double ms = ms_since(t0), cpu = cpu_ms() - cpu0;
  double waited = 0, last_item = 0;
  std::size_t fewest = walls.size(), most = 0;
  for (const PerThread& p : per) {
    waited += p.wait_ms;
    last_item = std::max(last_item, p.last_item_ms);
    fewest = std::min(fewest, p.items);
    most = std::max(most, p.items);
  }
  // With a processor for each thread, the run would take as long as the share of walls one thread
  // must do (rounded up) at the CPU time per wall the threaded run spent, and one thread alone as
  // long as its CPU time.
  const double rounds = std::ceil(static_cast<double>(walls.size()) / threads);
  const double own_processors_ms = rounds * cpu / static_cast<double>(walls.size());
  std::printf("  %u threads: %8.3f ms in all, speed-up %.2fx over one thread; CPU %.0f ms against %.0f ms on one "
              "thread (%.2fx); load average %s\n",
              threads, ms, one_ms / ms, cpu, one_cpu_ms, cpu / one_cpu_ms, load_average().c_str());
  std::printf("    walls per thread %zu to %zu, longest last wall %.1f ms; the threads waited %.0f ms for a processor "
              "(%.0f %% of their %.0f ms; one thread alone %.0f ms of %.0f); with a processor per thread %.0f walls "
              "each would take %.0f ms: %.2fx\n",
              fewest, most, last_item, waited, 100.0 * waited / (threads * ms), threads * ms, one_wait_ms, one_ms, rounds,
              own_processors_ms, one_cpu_ms / own_processors_ms);
}

// The consolidation alone, over the kernel's raw differences of every step of the chains (made first
// and kept), for profiling it apart from the kernel.
void b2_consolidation() {
  std::printf("\nB2C consolidation of the raw differences of the 100 walls' chains\n");
  std::vector<Mesh> raw;
  for (const WallCase& c : b2_walls()) {
    Mesh host = c.wall;
    for (const Mesh& w : c.windows) {
      kernel::mesh_bridge::start_operation();
      raw.push_back(kernel::mesh_bridge::subtract_with_change(host, w, true).mesh);
      host = csg::consolidate_coplanar_with_unit_scale(raw.back(), 1.0);
    }
  }
  std::size_t in = 0, out = 0;
  std::vector<Mesh> results;
  results.reserve(raw.size());
  const auto t0 = Clock::now();
  for (const Mesh& m : raw) {
    in += m.triangle_count();
    results.push_back(csg::consolidate_coplanar_with_unit_scale(m, 1.0));
    out += results.back().triangle_count();
  }
  const double ms = ms_since(t0);
  // A hash of the results' bytes, so that a change meant to be faster only can be seen to give the same.
  std::uint64_t hash = 14695981039346656037ULL;
  auto mix = [&](const void* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ULL;
  };
  for (const Mesh& m : results) {
    mix(m.positions.data(), m.positions.size() * sizeof(float));
    mix(m.normals.data(), m.normals.size() * sizeof(float));
    mix(m.indices.data(), m.indices.size() * sizeof(std::uint32_t));
  }
  std::printf("  %zu differences, %zu triangles in, %zu out: %.3f ms, %.2f us per input triangle, results' hash "
              "%016llx; load average %s\n",
              raw.size(), in, out, ms, 1000.0 * ms / static_cast<double>(in), static_cast<unsigned long long>(hash),
              load_average().c_str());
}

// Only the processor, on one thread and on 8.
void b2_threads() {
  std::printf("\nB2T 100 walls with ten windows each through the processor, 1 and 8 threads\n");
  const std::vector<WallCase> walls = b2_walls();
  const double cpu0 = cpu_ms();
  const double wait0 = thread_sched_ms()[1];
  const auto t0 = Clock::now();
  for (const WallCase& c : walls) (void)processor_chain(c);
  const double ms = ms_since(t0), cpu = cpu_ms() - cpu0, wait = thread_sched_ms()[1] - wait0;
  std::printf("  1 thread:  %8.3f ms in all (%.3f ms/wall), CPU %.0f ms; load average %s\n", ms, ms / 100, cpu,
              load_average().c_str());
  threaded(walls, ms, cpu, wait);
}
}  // namespace

// With arguments (B1 ... B4, B2C, B2T) only the parts named run, for profiling one of them. Every part
// runs with the heap settings the program makes at its start (korvo::core::process_heap::configure),
// since that is how the processor runs in it; GLIBC keeps glibc's defaults instead, under which each
// exact difference hands its memory back to the system and takes it again (brk and madvise calls whose
// cross-CPU TLB flushes cost the threads of B2 some 8 % of their time).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto named = [&](const char* name) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };
  bool parts_named = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "GLIBC") != 0 && std::strcmp(argv[i], "HEAP") != 0) parts_named = true;
  }
  auto wanted = [&](const char* name) { return !parts_named || named(name); };
  if (named("GLIBC")) {
    std::printf("heap: glibc's defaults (memory handed back to the system mid-run)\n");
  } else {
    korvo::core::process_heap::configure();
    std::printf("heap: the program's settings (mmap threshold 64 MiB, trim threshold 256 MiB, top pad 64 MiB)\n");
  }
  if (wanted("B1")) b1();
  if (wanted("B3")) b3();
  if (wanted("B4")) b4();
  if (wanted("B2")) b2();
  if (parts_named && named("B2C")) b2_consolidation();
  if (parts_named && named("B2T")) b2_threads();
  return 0;
}
