// The prism cut's figures, printed: one box opening through finely triangulated walls (time per
// host triangle, and how many triangles reach the per-face work), the cap triangulation with many
// seams, vertex snapping of a million vertices, and peak memory for a 120-point ring through the
// largest wall. Each near-linear step should take at most about 15x the time for 10x the input.
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/prism_cut/cap_cdt.hpp"
#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace {

using namespace korvo::geometry;
namespace pc = router::voids::prism_cut;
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
  std::printf("vertex snapping\n");
  std::printf("%10s %12s %12s\n", "vertices", "ms", "ns/vertex");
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
    const double t0 = CpuClock::now();
    const Mesh out = pc::vertex_dedup::dedup_cut_vertices_within(m, host, false);
    const double s = seconds_since(t0);
    std::printf("%10zu %12.2f %12.1f\n", n, s * 1e3, s * 1e9 / double(n));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  walls();
  cap_cdt_seams();
  dedup();
  ring_memory();
  return 0;
}
