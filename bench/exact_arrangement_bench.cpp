// The exact arrangement on generated workloads, beside CGAL's corefinement of the same meshes.
// Prints one line per workload: triangles, pieces, seconds, exact evaluations, incidence work,
// whether a cap tripped, and CGAL's seconds. All coordinates lie on the 2^-16 grid except the
// adversarial pair (f32-rounded, turned by 1e-9 rad, 2^-17 gaps).
//
//   W1    6.25 x 6.25 x 1 slab, faces gridded at 1/8 (10,400 triangles), 100 boxes 0.375 x 0.375
//         through it at pitch 0.625, offset (2^-7, 3 * 2^-8)
//   W2    sphere of radius 3 (50 rings x 100 segments) against 100 turned boxes of side 0.5
//         centred on its surface at least 0.9 apart
//   W1x4  the slab at 100 x 100 cells with 400 boxes
//   W3-k  a k x k x 1 box against k^2 boxes 0.375 x 0.25 through it (k = 16, 32)
//   R-k   one triangle retriangulated with a k x k grid of small squares as constraints
//         (k = 32, 64): the per-triangle work alone, which should grow with the squares
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Surface_mesh.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exact_workloads.hpp"
#include "kernel/arrangement/binary.hpp"
#include "kernel/mesh_bridge.hpp"
#include "kernel/retriangulate/retriangulate.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace {

namespace kernel = korvo::geometry::kernel;
using kernel::Point3;
using kernel::Soup;
using kernel::Triangle3;
using Clock = std::chrono::steady_clock;
using namespace korvo::bench::exact;

// ---- CGAL peer ----
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using CMesh = CGAL::Surface_mesh<K::Point_3>;

CMesh to_cgal(const Soup& s) {
  CMesh m;
  std::map<Point3, CMesh::Vertex_index> ids;
  auto v = [&](const Point3& p) {
    auto [it, fresh] = ids.emplace(p, CMesh::Vertex_index());
    if (fresh) it->second = m.add_vertex(K::Point_3(p[0], p[1], p[2]));
    return it->second;
  };
  for (const Triangle3& t : s) m.add_face(v(t[0]), v(t[1]), v(t[2]));
  return m;
}

double cgal_seconds(const Soup& host, const std::vector<Soup>& cutters) {
  Soup all;
  for (const Soup& c : cutters) all.insert(all.end(), c.begin(), c.end());
  CMesh a = to_cgal(host), b = to_cgal(all);
  const auto t0 = Clock::now();
  CGAL::Polygon_mesh_processing::corefine(a, b);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// FNV-1a over the pieces, their components and contact flags, and the defining points of every
// vertex: equal digests before and after a change show the arrangement stayed the same.
std::uint64_t digest(const kernel::arrangement::Arrangement& arr) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto bytes = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < n; ++k) h = (h ^ c[k]) * 0x100000001b3ULL;
  };
  for (const auto* pieces : {&arr.host_pieces, &arr.cutter_pieces}) bytes(pieces->data(), pieces->size() * sizeof(kernel::VidTri));
  bytes(arr.cutter_piece_component.data(), arr.cutter_piece_component.size() * sizeof(std::uint32_t));
  bytes(arr.host_piece_contact.data(), arr.host_piece_contact.size());
  bytes(arr.cutter_piece_contact.data(), arr.cutter_piece_contact.size());
  for (const kernel::ImplicitPoint& p : arr.vertices) {
    const auto kind = static_cast<unsigned char>(p.kind);
    bytes(&kind, 1);
    for (const Point3& q : p.defining_points()) bytes(q.data(), sizeof(Point3));
  }
  return h;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
};

// This thread's CPU seconds: on a shared machine the wall clock also counts the time other
// processes held the core, the CPU time only the work itself.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Set by --only NAME: other workloads are skipped, and so are the ratios that need them, for
// profiling one.
std::string g_only;

Figures run(const char* name, const Soup& host, const std::vector<Soup>& cutters, bool with_cgal) {
  if (!g_only.empty() && g_only != name) return {0, 0};
  std::size_t tris = host.size();
  for (const Soup& c : cutters) tris += c.size();
  kernel::incidence_work::op() = 0;
  kernel::budget::begin();
  const double c0 = thread_cpu_seconds();
  const auto t0 = Clock::now();
  const auto arr = kernel::arrangement::binary::arrange_components(host, cutters);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = thread_cpu_seconds() - c0;
  const double cg = with_cgal ? cgal_seconds(host, cutters) : NAN;
  std::printf("%-6s triangles %7zu pieces %7zu+%-7zu seconds %8.4f cpu %8.4f exact %8llu incidence %8llu tripped %d failures %llu"
              " cgal %8.4f ratio %6.2f digest %016llx\n",
              name, tris, arr.host_pieces.size(), arr.cutter_pieces.size(), secs, cpu,
              static_cast<unsigned long long>(kernel::budget::count()),
              static_cast<unsigned long long>(kernel::incidence_work::op()), kernel::budget::tripped() ? 1 : 0,
              static_cast<unsigned long long>(arr.failures), cg, cg / secs,
              static_cast<unsigned long long>(digest(arr)));
  return {secs, cpu};
}

// One triangle with k x k squares 3/8 of the pitch wide as constraints.
double retriangulate_grid(int k) {
  if (!g_only.empty() && g_only != "R-" + std::to_string(k)) return 0;
  kernel::retriangulate::RetriInput input;
  input.tri = {{{0, 0, 0}, {2.0 * k, 0, 0}, {0, 2.0 * k, 0}}};
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) {
      const double x = i + 0.25 + 0x1p-7, y = j + 0.25 + 3 * 0x1p-8, s = 0.375;
      const kernel::ImplicitPoint q[4] = {kernel::ImplicitPoint::make_explicit(x, y, 0),
                                          kernel::ImplicitPoint::make_explicit(x + s, y, 0),
                                          kernel::ImplicitPoint::make_explicit(x + s, y + s, 0),
                                          kernel::ImplicitPoint::make_explicit(x, y + s, 0)};
      for (int e = 0; e < 4; ++e) input.segs.push_back({q[e], q[(e + 1) % 4]});
    }
  }
  kernel::incidence_work::op() = 0;
  kernel::budget::begin();
  kernel::interner::Interner in;
  const double c0 = thread_cpu_seconds();
  const auto mesh = kernel::retriangulate::triangulate(input, in);
  const double secs = thread_cpu_seconds() - c0;
  // FNV-1a over the triangles in their order: equal before and after a change to the point
  // location shows it found the same triangles.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  if (mesh) {
    const auto* c = reinterpret_cast<const unsigned char*>(mesh->tris.data());
    for (std::size_t b = 0; b < mesh->tris.size() * sizeof(kernel::VidTri); ++b) h = (h ^ c[b]) * 0x100000001b3ULL;
  }
  std::printf("R-%-4d constraints %7zu triangles %7zu cpu %8.4f moved %9llu missing %llu tripped %d incidence %8llu"
              " digest %016llx\n",
              k, input.segs.size(), mesh ? mesh->tris.size() : 0, secs,
              static_cast<unsigned long long>(mesh ? mesh->moved : 0),
              static_cast<unsigned long long>(mesh ? mesh->missing : 0), kernel::budget::tripped() ? 1 : 0,
              static_cast<unsigned long long>(kernel::incidence_work::op()), static_cast<unsigned long long>(h));
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool cgal = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-cgal") cgal = false;
    if (a == "--only" && i + 1 < argc) g_only = argv[++i];
  }
  {
    std::ifstream load("/proc/loadavg");
    std::string l;
    std::getline(load, l);
    std::printf("load %s\n", l.c_str());
  }
  const Figures w1 = run("W1", slab(50), through_boxes(10, 0.375, 0.375), cgal);
  std::mt19937 rng(5);
  run("W2", sphere(3, 50, 100), sphere_boxes(rng), cgal);
  const long before = peak_rss_kib();
  const Soup big = slab(100);
  const std::vector<Soup> big_boxes = through_boxes(20, 0.375, 0.375);
  std::size_t soup_bytes = big.size() * sizeof(Triangle3);
  for (const Soup& b : big_boxes) soup_bytes += b.size() * sizeof(Triangle3);
  const Figures w4 = run("W1x4", big, big_boxes, false);
  if (g_only.empty()) std::printf("W1x4/W1 %.2f (cpu %.2f)  ", w4.seconds / w1.seconds, w4.cpu / w1.cpu);
  if (g_only.empty() || g_only == "W1x4") {
    std::printf("peak rss %ld KiB (before %ld KiB), soups %zu KiB\n", peak_rss_kib(), before, soup_bytes / 1024);
  }
  if (cgal && g_only.empty()) std::printf("W1x4 cgal %.4f\n", cgal_seconds(big, big_boxes));
  double w3[2] = {0, 0}, w3cpu[2] = {0, 0};
  for (int idx = 0; idx < 2; ++idx) {
    const int k = idx == 0 ? 16 : 32;
    std::vector<Soup> boxes;
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        const double x = i + 0.25 + 0x1p-7, y = j + 0.25 + 3 * 0x1p-8;
        boxes.push_back(box({x, y, -0.5}, {x + 0.375, y + 0.25, 1.5}));
      }
    }
    const std::string name = "W3-" + std::to_string(k);
    const Figures f = run(name.c_str(), box({0, 0, 0}, {double(k), double(k), 1}), boxes, cgal);
    w3[idx] = f.seconds;
    w3cpu[idx] = f.cpu;
  }
  if (g_only.empty()) std::printf("W3-32/W3-16 %.2f (cpu %.2f)\n", w3[1] / w3[0], w3cpu[1] / w3cpu[0]);
  const double r32 = retriangulate_grid(32), r64 = retriangulate_grid(64);
  if (g_only.empty()) std::printf("R-64/R-32 cpu %.2f (4 squares for 1)\n", r64 / r32);
  // Adversarial: boxes turned by 1e-9 rad whose tops lie 2^-17 above the slab's top, f32 corners.
  std::vector<Soup> near;
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 10; ++j) {
      const Point3 c{0.3 + i * 0.625, 0.3 + j * 0.625, 1 + 0x1p-17 - 0.1875};
      near.push_back(turned_box(c, 0.375, {0.3, 0.5, 1}, 1e-9, [](double v) { return double(float(v)); }));
    }
  }
  const Figures adv = run("ADV", slab(50), near, false);
  if (g_only.empty()) std::printf("ADV/W1 %.2f\n", adv.seconds / w1.seconds);
  return 0;
}
