// The prism cut's figures, printed: the prism rung on a 12-triangle wall with 1 to 64 box
// openings and with stepped openings, against the last rung of the ladder on the same hosts; the
// rung on fine walls; merging and blocking of many prisms; one box opening through finely triangulated walls (time per
// host triangle, and how many triangles reach the per-face work), the cap triangulation with many
// seams, vertex snapping of a million vertices, and peak memory for a 120-point ring through the
// largest wall. Each near-linear step should take at most about 15x the time for 10x the input.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "program/openings/execution.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/driver.hpp"
#include "router/voids/prism_cut/cap_cdt.hpp"
#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace {

using namespace korvo::geometry;
namespace pc = router::voids::prism_cut;
namespace voids = router::voids;
using pc::frame::PrismFrame;
using pc::ptri::PTri;

// Times are the thread's CPU time: the machine is shared, and wall time there mostly measures
// the other loads.
struct CpuClock {
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  }
};
double seconds_since(double t0) { return CpuClock::now() - t0; }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The wall [0, 10] x [0, 0.2] x [0, 3], each face an n x n grid of quads.
std::vector<PTri> fine_wall(int n) {
  std::vector<PTri> out;
  const Vector3 lo{0, 0, 0}, d{10, 0.2, 3};
  auto quad = [&](Vector3 o, Vector3 a, Vector3 b) {
    const Vector3 nn = a.cross(b) / a.cross(b).norm();
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const Vector3 p00 = o + a * (double(i) / n) + b * (double(j) / n);
        const Vector3 p10 = o + a * (double(i + 1) / n) + b * (double(j) / n);
        const Vector3 p01 = o + a * (double(i) / n) + b * (double(j + 1) / n);
        const Vector3 p11 = o + a * (double(i + 1) / n) + b * (double(j + 1) / n);
        out.push_back({{p00, p10, p11}, {nn, nn, nn}});
        out.push_back({{p00, p11, p01}, {nn, nn, nn}});
      }
    }
  };
  const Vector3 x{d.x, 0, 0}, y{0, d.y, 0}, z{0, 0, d.z};
  quad(lo, y, x);
  quad(lo + z, x, y);
  quad(lo, x, z);
  quad(lo + y, z, x);
  quad(lo, z, y);
  quad(lo + x, y, z);
  return out;
}

// A prism along -y through the wall (u = x, v = z), with the given ring.
PrismFrame through_wall(std::vector<Point2> ring) {
  PrismFrame f;
  f.u = {1, 0, 0};
  f.v = {0, 0, 1};
  f.w = {0, -1, 0};
  f.levels = {-0.22, 0.02};
  double a = 0.0;
  Point2 c{};
  for (std::size_t i = 0; i < ring.size(); ++i) {
    a += ring[i].x * ring[(i + 1) % ring.size()].y - ring[i].y * ring[(i + 1) % ring.size()].x;
    c = c + ring[i];
  }
  f.areas = {0.5 * a};
  f.interiors = {c / double(ring.size())};
  f.rings = {std::move(ring)};
  f.update_bbox();
  return f;
}

void walls() {
  std::printf("one box opening through a fine wall (cut only)\n");
  std::printf("%10s %12s %12s %14s %12s\n", "triangles", "ms", "ns/triangle", "to face work", "result");
  for (int n : {20, 65, 204}) {
    const auto host = fine_wall(n);
    const PrismFrame f = through_wall({{4.03, 1.01}, {5.02, 1.01}, {5.02, 2.21}, {4.03, 2.21}});
    pc::cut::CutStats stats;
    const double t0 = CpuClock::now();
    const auto r = pc::cut::cut_prism(host, f, &stats);
    const double s = seconds_since(t0);
    std::printf("%10zu %12.2f %12.1f %14zu %12zu\n", host.size(), s * 1e3, s * 1e9 / double(host.size()),
                stats.examined, r ? r->size() : 0);
  }
}

void ring_memory() {
  const auto host = fine_wall(204);
  std::vector<Point2> ring;
  for (int i = 0; i < 120; ++i) {
    const double a = 2.0 * M_PI * i / 120.0;
    ring.push_back({5.0 + 0.9 * std::cos(a), 1.5 + 0.9 * std::sin(a)});
  }
  const PrismFrame f = through_wall(ring);
  const long before = peak_rss_kib();
  const double t0 = CpuClock::now();
  pc::cut::CutStats stats;
  const auto r = pc::cut::cut_prism(host, f, &stats);
  const double s = seconds_since(t0);
  std::printf("120-point ring through %zu triangles: %.2f ms, %zu to face work, result %zu, peak RSS %ld -> %ld KiB\n",
              host.size(), s * 1e3, stats.examined, r ? r->size() : 0, before, peak_rss_kib());
}

void cap_cdt_seams() {
  std::printf("cap triangulation of one wall with k seams\n");
  std::printf("%10s %12s %14s %10s\n", "seams", "ms", "us/seam", "triangles");
  // Host: a box around the wall face so that every piece lies inside.
  const auto host = fine_wall(1);
  std::vector<PTri> big;
  {
    // A box [-1, 11] x [-1, 1] x [-1, 4] from the unit grid wall scaled.
    for (PTri t : host) {
      for (Vector3& p : t.p) p = {p.x * 1.2 - 1.0, p.y * 10.0 - 1.0, p.z * (5.0 / 3.0) - 1.0};
      big.push_back(t);
    }
  }
  const auto boxes = pc::ptri::boxes_of(big);
  const pc::extension::HostView view(big, boxes);
  PrismFrame f = through_wall({{0, 0}, {10, 0}, {10, 3}, {0, 3}});
  for (int k : {100, 1000, 10000}) {
    // The wall of edge 0 (along x at z = 0): face coordinates (s, depth). Two seam polylines at
    // depths -0.2 and 0 (the host's faces), k / 2 segments each, with a little waviness.
    const double len = 10.0;
    const std::vector<Point2> outline{{0, -0.22}, {len, -0.22}, {len, 0.02}, {0, 0.02}};
    std::vector<Vector3> outline3;
    for (const Point2& p : outline) outline3.push_back(f.lift({p.x, 0.0}, p.y));
    std::vector<pc::face::Seam> seams;
    for (double depth : {-0.2, 0.0}) {
      const int m = k / 2;
      for (int i = 0; i < m; ++i) {
        const double s0 = len * i / m, s1 = len * (i + 1) / m;
        const double d0 = depth + 1e-4 * std::sin(i), d1 = depth + 1e-4 * std::sin(i + 1);
        seams.push_back({{s0, d0}, {s1, d1}, f.lift({s0, 0}, d0), f.lift({s1, 0}, d1)});
      }
    }
    std::vector<PTri> out;
    const double t0 = CpuClock::now();
    const bool ok = pc::cap_cdt::cap_cdt(f, outline, outline3, {}, seams, {}, Vector3{0, 0, 1}, true, outline, view, out);
    const double s = seconds_since(t0);
    std::printf("%10d %12.2f %14.2f %10zu%s\n", k, s * 1e3, s * 1e6 / k, out.size(), ok ? "" : " (failed)");
  }
}

void dedup() {
  std::printf("vertex snapping (best of 3)\n");
  std::printf("%10s %12s %12s %12s\n", "vertices", "ms", "ns/vertex", "x previous");
  double previous = 0.0;
  for (std::size_t n : {std::size_t{100000}, std::size_t{1000000}}) {
    // Vertices in mesh order (neighbours in the list lie near each other, as a cut writes them),
    // each repeated one unit in the last place away, as the cut's double-precision pieces arrive.
    Mesh m;
    m.positions.reserve(3 * n);
    const auto side = static_cast<std::size_t>(std::cbrt(double(n / 2))) + 1;
    for (std::size_t i = 0; i < n; i += 2) {
      const std::size_t k = i / 2;
      const float x = 0.01F * float(k % side), y = 0.01F * float((k / side) % side), z = 0.01F * float(k / side / side);
      m.positions.insert(m.positions.end(), {x, y, z});
      if (i + 1 < n) m.positions.insert(m.positions.end(), {std::nextafter(x, 20.0F), y, z});
    }
    m.indices.resize(n / 3 * 3);
    for (std::size_t i = 0; i < m.indices.size(); ++i) m.indices[i] = static_cast<std::uint32_t>(i);
    const Mesh host;
    double s = 1e30;
    for (int run = 0; run < 3; ++run) {
      const double t0 = CpuClock::now();
      const Mesh out = pc::vertex_dedup::dedup_cut_vertices_within(m, host, false);
      s = std::min(s, seconds_since(t0));
    }
    std::printf("%10zu %12.2f %12.1f %12.1f\n", n, s * 1e3, s * 1e9 / double(n), previous > 0 ? s / previous : 0.0);
    previous = s;
  }
}

// ---- the rung ----

Mesh as_mesh(const std::vector<PTri>& tris) { return pc::ptri::mesh_from_ptris(tris, Mesh{}); }

std::vector<PTri> box_wall() { return fine_wall(1); }

// count box windows in a grid over the 10 x 3 wall, through its 0.2 thickness along y.
std::vector<voids::CutterKind> windows(int count) {
  const int cols = count <= 8 ? count : 16, rows = (count + cols - 1) / cols;
  const double dx = 10.0 / cols, dz = 3.0 / rows;
  std::vector<voids::CutterKind> out;
  for (int i = 0; i < count; ++i) {
    const double x0 = dx * (i % cols) + 0.2 * dx, z0 = dz * (i / cols) + 0.2 * dz;
    out.push_back(voids::CutterKind::axis_box(
        voids::OpeningBounds{{x0, -0.1, z0}, {x0 + 0.6 * dx, 0.3, z0 + 0.6 * dz}, Vec3d{0, 1, 0}}));
  }
  return out;
}

// A rebated window: a wide slab through the outer half of the wall, a narrower one through the
// inner half, as one closed mesh cutter.
voids::CutterKind stepped_window(double x0, double z0, double w, double h) {
  Mesh m;
  auto vtx = [&](double x, double y, double z) {
    m.positions.insert(m.positions.end(), {float(x), float(y), float(z)});
    return static_cast<std::uint32_t>(m.vertex_count() - 1);
  };
  auto ring = [&](double inset, double y) {
    return std::array<std::uint32_t, 4>{vtx(x0 + inset, y, z0 + inset), vtx(x0 + w - inset, y, z0 + inset),
                                        vtx(x0 + w - inset, y, z0 + h - inset), vtx(x0 + inset, y, z0 + h - inset)};
  };
  // In (x, z) seen from -y the rings run counter-clockwise; the solid lies towards +y.
  const auto a0 = ring(0.0, -0.1), a1 = ring(0.0, 0.1), b1 = ring(0.1, 0.1), b2 = ring(0.1, 0.3);
  auto quad = [&](std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s) {
    m.indices.insert(m.indices.end(), {p, q, r, p, r, s});
  };
  quad(a0[0], a0[1], a0[2], a0[3]);  // facing -y
  for (int k = 0; k < 4; ++k) quad(a0[k], a1[k], a1[(k + 1) % 4], a0[(k + 1) % 4]);
  for (int k = 0; k < 4; ++k) quad(a1[k], b1[k], b1[(k + 1) % 4], a1[(k + 1) % 4]);
  for (int k = 0; k < 4; ++k) quad(b1[k], b2[k], b2[(k + 1) % 4], b1[(k + 1) % 4]);
  quad(b2[0], b2[3], b2[2], b2[1]);  // facing +y
  const auto [lo, hi] = m.bounds();
  return voids::CutterKind::mesh_cutter(
      voids::OpeningBounds{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, Vec3d{0, 1, 0}}, std::move(m));
}

void rung() {
  std::printf("the prism rung on a 12-triangle wall, against the last rung on the same host\n");
  std::printf("%10s %12s %10s %12s %12s %10s %12s\n", "openings", "prism us", "tris", "volume", "last us", "tris",
              "volume");
  auto row = [](const char* name, const Mesh& host, const std::vector<voids::CutterKind>& openings) {
    const double t0 = CpuClock::now();
    const auto r = pc::driver::run(host, openings, 2);
    const double prism = seconds_since(t0);
    program::openings::VoidContext context;
    context.cutters = openings;
    context.merged = openings;
    program::openings::Execution exe;
    const double t1 = CpuClock::now();
    const Mesh last = exe.cut_in_frame(host, context, 0, program::openings::host_bounds(host), true);
    const double frame = seconds_since(t1);
    std::printf("%10s %12.1f %10zu %12.6f %12.1f %10zu %12.6f%s\n", name, prism * 1e6,
                r ? r->mesh.triangle_count() : 0, r ? mesh_check::signed_volume(r->mesh) : 0.0, frame * 1e6,
                last.triangle_count(), mesh_check::signed_volume(last),
                r && !r->leftover.empty() ? " (openings left over)" : (r ? "" : " (declined)"));
  };
  const Mesh host = as_mesh(box_wall());
  for (int count : {1, 8, 32, 64}) row(std::to_string(count).c_str(), host, windows(count));
  std::vector<voids::CutterKind> steps;
  for (int i = 0; i < 4; ++i) steps.push_back(stepped_window(0.5 + 2.4 * i, 0.8, 1.4, 1.6));
  row("4 stepped", host, steps);
}

// The rung on the 12-triangle wall again and again, best of `rounds`: the fixed cost of cutting a
// few openings in a coarse host, which is what most walls of a building are.
void rung_repeated(int rounds) {
  std::printf("the prism rung on a 12-triangle wall, best of %d\n", rounds);
  std::printf("%10s %12s %12s %10s\n", "openings", "best us", "mean us", "tris");
  const Mesh host = as_mesh(box_wall());
  std::vector<voids::CutterKind> steps;
  for (int i = 0; i < 4; ++i) steps.push_back(stepped_window(0.5 + 2.4 * i, 0.8, 1.4, 1.6));
  const std::pair<const char*, std::vector<voids::CutterKind>> sets[] = {
      {"1", windows(1)}, {"4", windows(4)}, {"4 stepped", steps}};
  for (const auto& [name, openings] : sets) {
    double best = 1e30, sum = 0.0;
    std::size_t tris = 0;
    for (int r = 0; r < rounds; ++r) {
      const double t0 = CpuClock::now();
      const auto cut = pc::driver::run(host, openings, 2);
      const double s = seconds_since(t0);
      best = std::min(best, s);
      sum += s;
      tris = cut ? cut->mesh.triangle_count() : 0;
    }
    std::printf("%10s %12.1f %12.1f %10zu\n", name, best * 1e6, sum * 1e6 / rounds, tris);
  }
}

void rung_on_fine_walls() {
  std::printf("the prism rung (cut and finishing) with one box opening in fine walls\n");
  std::printf("%10s %12s %12s\n", "triangles", "ms", "ns/triangle");
  for (int n : {20, 65, 204}) {
    const Mesh host = as_mesh(fine_wall(n));
    const std::vector<voids::CutterKind> one{voids::CutterKind::axis_box(
        voids::OpeningBounds{{4.03, -0.1, 1.01}, {5.02, 0.3, 2.21}, Vec3d{0, 1, 0}})};
    const double t0 = CpuClock::now();
    const auto r = pc::driver::run(host, one, 2);
    const double s = seconds_since(t0);
    std::printf("%10zu %12.2f %12.1f%s\n", host.triangle_count(), s * 1e3, s * 1e9 / double(host.triangle_count()),
                r ? "" : " (declined)");
  }
}

void merging_and_blocking() {
  std::printf("merging and blocking of n prisms (pairs stacked end to end along one axis)\n");
  std::printf("%10s %12s %12s %10s %10s\n", "prisms", "merge ms", "block ms", "after", "blocked");
  for (int n : {1000, 10000}) {
    std::vector<pc::driver::Cand> cands;
    const int side = static_cast<int>(std::sqrt(n / 2.0)) + 1;
    for (int i = 0; i < n; ++i) {
      const int cell = i / 2;
      const double x = 2.0 * (cell % side), y = 2.0 * (cell / side);
      const double z0 = (i % 2 == 0) ? 0.0 : 1.0;
      PrismFrame f;
      f.levels = {z0, z0 + 1.0};
      f.rings = {{{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}}};
      f.areas = {1.0};
      f.interiors = {{x + 0.5, y + 0.5}};
      f.update_bbox();
      cands.push_back({std::move(f), {static_cast<std::size_t>(i)}});
    }
    const double t0 = CpuClock::now();
    pc::driver::merge_candidates(cands);
    const double merge = seconds_since(t0);
    const double t1 = CpuClock::now();
    const auto blocked = pc::driver::blocked_flags(cands, {});
    const double block = seconds_since(t1);
    std::size_t nb = 0;
    for (char b : blocked) nb += b != 0;
    std::printf("%10d %12.2f %12.2f %10zu %10zu\n", n, merge * 1e3, block * 1e3, cands.size(), nb);
  }
}

// Hostile: n small box windows inside one 12-triangle wall, all cut by the prism rung, each cut
// changing the host the next one sees. The host is changed in place, so a cut costs what it
// touches; but every cut re-triangulates the pieces it crosses, whose fans reach across the wall,
// so the cut host grows as about n^1.5 triangles: the figure to watch is time per result triangle.
// (`bench_prism_cut inside N...` runs only this.)
void many_inside(const std::vector<int>& counts) {
  std::printf("n small windows inside one wall, the prism rung alone\n");
  std::printf("%10s %12s %14s %8s %10s %10s %12s\n", "openings", "ms", "us/opening", "cut", "cut tris", "result", "us/cut tri");
  const Mesh host = as_mesh(box_wall());
  for (int n : counts) {
    int cols = 1;
    while (cols * cols < n) ++cols;
    const double w = 10.0 / cols, h = 3.0 / cols;
    std::vector<voids::CutterKind> openings;
    for (int i = 0; i < n; ++i) {
      const double x = (i % cols) * w + 0.25 * w, z = (i / cols) * h + 0.25 * h;
      openings.push_back(voids::CutterKind::axis_box(
          voids::OpeningBounds{{x, -0.1, z}, {x + 0.5 * w, 0.3, z + 0.5 * h}, Vec3d{0, 1, 0}}));
    }
    pc::driver::RunStats stats;
    const double t0 = CpuClock::now();
    const auto r = pc::driver::run(host, openings, 2, &stats);
    const double s = seconds_since(t0);
    std::printf("%10d %12.1f %14.2f %8zu %10zu %10zu %12.2f%s\n", n, s * 1e3, s * 1e6 / n, stats.cut, stats.cut_triangles,
                r ? r->mesh.triangle_count() : 0, s * 1e6 / double(std::max<std::size_t>(stats.cut_triangles, 1)),
                r ? "" : " (declined)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 3 && std::string(argv[1]) == "inside") {
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    many_inside(counts);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "repeat") {
    rung_repeated(std::max(1, std::atoi(argv[2])));
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "dedup") {
    dedup();
    return 0;
  }
  rung();
  rung_on_fine_walls();
  merging_and_blocking();
  walls();
  cap_cdt_seams();
  dedup();
  ring_memory();
  many_inside({100, 1000});
  return 0;
}
