// The exact booleans on the arrangement's workloads, beside CGAL (corefinement with exact
// constructions, and Nef polyhedra on the smaller ones) in the same run. Prints one line per
// figure: seconds, triangles, volume, flags, and the ratios the goals are stated in.
//   W1    6.25 x 6.25 x 1 gridded slab minus 100 boxes through it
//   W2    sphere of radius 3 minus 100 turned boxes on its surface
//   W1x4  the slab at 100 x 100 cells minus 400 boxes
//   U64   union of 64 overlapping unit cubes on a jittered grid, against 16 of them
// `--no-cgal` skips the peers, `--no-nef` only the Nef polyhedra, `--only NAME` all other parts,
// `--threads N` the other thread count of the eight W2 differences.
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Nef_polyhedron_3.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polyhedron_3.h>
#include <CGAL/Surface_mesh.h>
#include <gmpxx.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exact_workloads.hpp"
#include "kernel/arrangement/boolean.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace {

using namespace korvo::bench::exact;
namespace boolean = kernel::arrangement::boolean;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds of this thread, or of the whole process: on a shared machine the wall clock also
// counts the time other processes held the cores.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double volume(const Soup& s) {
  mpq_class sum = 0;
  for (const Triangle3& t : s) {
    sum += kernel::rational::det3(*kernel::rational::vec(t[0]), *kernel::rational::vec(t[1]),
                                  *kernel::rational::vec(t[2]));
  }
  return mpq_class(sum / 6).get_d();
}

// FNV-1a over the result's triangles in their order: equal digests before and after a change show
// the result stayed the same, bit for bit.
void fnv(std::uint64_t& h, const void* p, std::size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (std::size_t b = 0; b < n; ++b) h = (h ^ c[b]) * 0x100000001b3ULL;
}

unsigned long long digest(const Soup& s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  fnv(h, s.data(), s.size() * sizeof(Triangle3));
  return static_cast<unsigned long long>(h);
}

korvo::geometry::Mesh mesh_of(const Soup& s) { return kernel::mesh_bridge::tris_to_mesh_impl(s, false); }

// ---- CGAL peers ----
using EK = CGAL::Exact_predicates_exact_constructions_kernel;
using EMesh = CGAL::Surface_mesh<EK::Point_3>;

EMesh to_cgal(const Soup& s) {
  EMesh m;
  for (const Triangle3& t : s) {
    EMesh::Vertex_index v[3];
    for (int c = 0; c < 3; ++c) v[c] = m.add_vertex(EK::Point_3(t[c][0], t[c][1], t[c][2]));
    m.add_face(v[0], v[1], v[2]);
  }
  CGAL::Polygon_mesh_processing::stitch_borders(m);
  return m;
}

Soup concat(const std::vector<Soup>& parts) {
  Soup all;
  for (const Soup& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Peer {
  double seconds = NAN;
  double volume = NAN;
};

Peer cgal_difference(const Soup& host, const std::vector<Soup>& cutters) {
  EMesh a = to_cgal(host), b = to_cgal(concat(cutters)), out;
  const auto t = Clock::now();
  const bool ok = CGAL::Polygon_mesh_processing::corefine_and_compute_difference(a, b, out);
  Peer p;
  p.seconds = since(t);
  if (ok) p.volume = CGAL::to_double(CGAL::Polygon_mesh_processing::volume(out));
  return p;
}

double nef_difference(const Soup& host, const std::vector<Soup>& cutters) {
  using Poly = CGAL::Polyhedron_3<EK>;
  using Nef = CGAL::Nef_polyhedron_3<EK>;
  const auto to_nef = [](const Soup& s) {
    EMesh m = to_cgal(s);
    Poly p;
    CGAL::copy_face_graph(m, p);
    return Nef(p);
  };
  Nef a = to_nef(host), b = to_nef(concat(cutters));
  const auto t = Clock::now();
  Nef r = a - b;
  return since(t);
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  Soup soup;
  bool ok = false;
};

Run run_difference_all(const Soup& host, const std::vector<Soup>& cutters) {
  kernel::mesh_bridge::start_operation();
  const double c = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const auto t = Clock::now();
  auto d = boolean::difference_all(host, cutters);
  Run r;
  r.seconds = since(t);
  r.cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c;
  r.ok = d.has_value();
  if (d) r.soup = std::move(d->soup);
  return r;
}

double run_bridge(const Soup& host, const std::vector<Soup>& cutters) {
  const korvo::geometry::Mesh h = mesh_of(host);
  std::vector<korvo::geometry::Mesh> cs;
  for (const Soup& c : cutters) cs.push_back(mesh_of(c));
  kernel::mesh_bridge::start_operation();
  const auto t = Clock::now();
  const auto r = kernel::mesh_bridge::subtract_many_with_conformity(h, cs, true, false);
  const double s = since(t);
  std::uint64_t dg = 0xcbf29ce484222325ULL;
  fnv(dg, r.difference.positions.data(), r.difference.positions.size() * sizeof(float));
  fnv(dg, r.difference.indices.data(), r.difference.indices.size() * sizeof(std::uint32_t));
  std::printf("  bridge result %d exact %d batches %zu components %zu digest %016llx\n", static_cast<int>(r.result), r.exact,
              r.batches, r.components, static_cast<unsigned long long>(dg));
  return s;
}

// Set by --only NAME (W1, W2, W1x4, union, threads): the other parts are skipped, for profiling one
// (the workloads are still all generated, in the same order, so that each stays the same).
std::string g_only;
// Set by --threads N: the eight W2 differences run only on N threads, so that a profiler's or
// counter's figures belong to one thread count.
int g_threads = 0;
bool skipped(const char* name) { return !g_only.empty() && g_only != name; }

void workload(const char* name, const Soup& host, const std::vector<Soup>& cutters, bool cgal, bool nef,
              double* seconds_out) {
  if (skipped(name)) return;
  std::size_t bytes = host.size() * sizeof(Triangle3);
  for (const Soup& c : cutters) bytes += c.size() * sizeof(Triangle3);
  const long rss0 = peak_rss_kib();
  const Run r = run_difference_all(host, cutters);
  const bool tripped = kernel::budget::tripped();
  const double bridge = run_bridge(host, cutters);
  std::printf("%-5s difference_all %8.4f s (cpu %8.4f) ok %d tripped %d triangles %zu volume %.12f digest %016llx | bridge %8.4f s",
              name, r.seconds, r.cpu, r.ok, tripped, r.soup.size(), r.ok ? volume(r.soup) : NAN, digest(r.soup), bridge);
  if (seconds_out) *seconds_out = r.seconds;
  if (cgal) {
    const Peer p = cgal_difference(host, cutters);
    std::printf(" | cgal %8.4f s volume %.12f ratio %.2f (bridge %.2f) |dV| %.3g", p.seconds, p.volume,
                p.seconds / r.seconds, p.seconds / bridge, std::fabs(p.volume - volume(r.soup)));
  }
  if (nef) {
    const double n = nef_difference(host, cutters);
    std::printf(" | nef %8.4f s ratio %.2f", n, n / r.seconds);
  }
  std::printf("\n  peak rss %ld KiB (before %ld), soups %zu KiB\n", peak_rss_kib(), rss0, bytes / 1024);
  std::fflush(stdout);
}

// nx x ny x nz unit cubes 0.75 apart, each moved by up to 0.2 per axis.
std::vector<Soup> jittered_cubes(int nx, int ny, int nz, std::mt19937& rng) {
  std::uniform_real_distribution<double> j(-0.2, 0.2);
  std::vector<Soup> out;
  for (int x = 0; x < nx; ++x) {
    for (int y = 0; y < ny; ++y) {
      for (int z = 0; z < nz; ++z) {
        const Point3 lo{snap(x * 0.75 + j(rng)), snap(y * 0.75 + j(rng)), snap(z * 0.75 + j(rng))};
        out.push_back(box(lo, {lo[0] + 1, lo[1] + 1, lo[2] + 1}));
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool cgal = true, nef = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-cgal") cgal = nef = false;
    if (std::string(argv[i]) == "--no-nef") nef = false;
    if (std::string(argv[i]) == "--only" && i + 1 < argc) g_only = argv[++i];
    if (std::string(argv[i]) == "--threads" && i + 1 < argc) g_threads = std::atoi(argv[++i]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937 rng(7);
  double w1 = 0, w4 = 0;
  workload("W1", slab(50), through_boxes(10, 0.375, 0.375), cgal, nef, &w1);
  const Soup ball = sphere(3, 50, 100);
  const std::vector<Soup> turned = sphere_boxes(rng);
  workload("W2", ball, turned, cgal, nef, nullptr);
  std::vector<Soup> big_boxes;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      const double x = 0.125 + i * 0.625 + 0x1p-7, y = 0.125 + j * 0.625 + 3 * 0x1p-8;
      big_boxes.push_back(box({snap(x), snap(y), -0.5}, {snap(x + 0.375), snap(y + 0.375), 1.5}));
    }
  }
  workload("W1x4", slab(100), big_boxes, cgal, false, &w4);
  if (!skipped("W1") && !skipped("W1x4")) std::printf("W1x4/W1 %.2f\n", w4 / w1);

  // Unions: 64 cubes against 16.
  double u[2], ucpu[2];
  for (int k = 0; k < 2; ++k) {
    const std::vector<Soup> cubes = k == 0 ? jittered_cubes(4, 2, 2, rng) : jittered_cubes(4, 4, 4, rng);
    if (skipped("union")) continue;
    kernel::mesh_bridge::start_operation();
    const double c = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t = Clock::now();
    const auto r = boolean::union_all(cubes);
    u[k] = since(t);
    ucpu[k] = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c;
    std::printf("union_all %zu cubes %8.4f s (cpu %8.4f) conforming %d triangles %zu volume %.9f digest %016llx\n", cubes.size(),
                u[k], ucpu[k], r.conforming, r.soup.size(), volume(r.soup), digest(r.soup));
  }
  if (!skipped("union")) std::printf("union 64/16 %.2f (cpu %.2f)\n", u[1] / u[0], ucpu[1] / ucpu[0]);

  // Eight W2 differences on one thread, then on four.
  for (const int threads : {1, 4}) {
    if (skipped("threads")) break;
    if (g_threads != 0 && g_threads != threads) continue;
    const double c = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w) {
      pool.emplace_back([&, w] {
        for (int i = w; i < 8; i += threads) {
          kernel::mesh_bridge::start_operation();
          (void)boolean::difference_all(ball, turned);
        }
      });
    }
    for (auto& th : pool) th.join();
    const double wall = since(t), cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - c;
    // CPU seconds per wall second: how many cores the threads actually had.
    std::printf("8 x W2 on %d thread(s) %8.4f s (cpu %8.4f, %.2f cores busy)\n", threads, wall, cpu, cpu / wall);
  }
  return 0;
}
