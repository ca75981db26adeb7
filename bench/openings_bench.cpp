// Opening cutting figures: a 5 x 0.2 x 3 wall with 1 to 129 rectangular windows cut by each rung
// (the box fast path, the parametric rectangle, the 2D profile path, the surface clip of the last
// resort, and the whole ladder as the void program runs it), hostile counts of openings beside and
// inside a wall, the merge of touching boxes, and a slab with 50 round holes through the exact
// tail (each hole alone, batched, and with the coaxial union on and off; the union's switch is read
// once per process, so the "off" figures come from a child process). Prints one line per case:
// microseconds per host, the rung that fired, triangles out. `bench_openings slab` runs only the
// slab; `bench_openings inside N...` only the prism rung inside the wall, with a hash of its output.
// `bench_openings pair FILE...` runs the pipeline on one thread with and without opening cutting;
// `bench_openings runs MODE N FILE` runs one of those modes (cut, skip, or none: no product meshed)
// N times, for a profiler; the pair's ratio in instructions is (cut - none) / (skip - none).
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string_view>
#include <vector>

#include "exact_topology/exact_topology.hpp"
#include "korvo/core/mapped_file.hpp"
#include "korvo/processing/process.hpp"
#include "program/openings/execution.hpp"
#include "rect_fast/rect_fast.hpp"
#include "router/voids/aabb_clip.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/prism_cut/driver.hpp"
#include "router/voids/strategy/exact/tail.hpp"
#include "router/voids/switches.hpp"
#include "router/voids/strategy/strategies.hpp"
#include "router/voids/synthesis/merge.hpp"

namespace {

using namespace korvo::geometry;
using program::openings::CutterKind;
using program::openings::Execution;
using program::openings::VoidContext;

Mesh box_mesh(const Vec3d& lo, const Vec3d& hi) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back(static_cast<float>((i & 1) ? hi[0] : lo[0]));
    m.positions.push_back(static_cast<float>((i & 2) ? hi[1] : lo[1]));
    m.positions.push_back(static_cast<float>((i & 4) ? hi[2] : lo[2]));
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
               2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return m;
}

// n windows on a grid across the wall's face, each through the wall.
std::vector<rect_fast::Box> windows(int n, double x0 = 0.0) {
  std::vector<rect_fast::Box> out;
  int cols = 1;
  while (cols * cols < n) ++cols;
  const double w = 5.0 / cols, h = 3.0 / cols;
  for (int i = 0; i < n; ++i) {
    const double x = x0 + (i % cols) * w + 0.25 * w, z = (i / cols) * h + 0.25 * h;
    out.push_back({{x, -0.1, z}, {x + 0.5 * w, 0.3, z + 0.5 * h}});
  }
  return out;
}

VoidContext context_of(const std::vector<rect_fast::Box>& boxes) {
  VoidContext c;
  std::uint32_t id = 1;
  for (const auto& b : boxes) c.cutters.push_back(CutterKind::axis_box({b.lo, b.hi, Vec3d{0, 1, 0}}, {id++}));
  c.merged = c.cutters;
  return c;
}

template <class F>
double micros(int reps, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
}

// A closed 24-sided prism along z through (cx, cy), wound outward.
Mesh cylinder(double cx, double cy, double r, double z0, double z1) {
  constexpr int k = 24;
  Mesh m;
  for (int zi = 0; zi < 2; ++zi)
    for (int i = 0; i < k; ++i) {
      const double a = 2 * std::numbers::pi * i / k;
      m.positions.push_back(static_cast<float>(cx + r * std::cos(a)));
      m.positions.push_back(static_cast<float>(cy + r * std::sin(a)));
      m.positions.push_back(static_cast<float>(zi == 0 ? z0 : z1));
    }
  const auto u = [](int i) { return static_cast<std::uint32_t>(i); };
  for (int i = 1; i + 1 < k; ++i) {
    m.indices.insert(m.indices.end(), {u(0), u(i + 1), u(i)});
    m.indices.insert(m.indices.end(), {u(k), u(k + i), u(k + i + 1)});
  }
  for (int i = 0; i < k; ++i) {
    const int j = (i + 1) % k;
    m.indices.insert(m.indices.end(), {u(i), u(j), u(k + j)});
    m.indices.insert(m.indices.end(), {u(i), u(k + j), u(k + i)});
  }
  return m;
}

// 50 round holes in a 10 x 5 grid through a 5 x 2.5 x 0.25 slab: apart, or stacked (each hole
// two coaxial pieces overlapping in depth, 25 holes).
std::vector<CutterKind> round_holes(bool stacked) {
  std::vector<CutterKind> out;
  std::uint32_t id = 1;
  for (int i = 0; i < 50; ++i) {
    const int hole = stacked ? i / 2 : i;
    const double cx = 0.25 + 0.5 * (hole % 10), cy = 0.25 + 0.5 * (hole / 10);
    const double z0 = stacked && i % 2 == 1 ? 0.1 : -0.05, z1 = stacked && i % 2 == 0 ? 0.15 : 0.3;
    Mesh m = cylinder(cx, cy, 0.15, z0, z1);
    const auto [lo, hi] = m.bounds();
    out.push_back(CutterKind::mesh_cutter({{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, Vec3d{0, 0, 1}}, std::move(m),
                                          {id++}));
  }
  return out;
}

void slab_holes(const char* label) {
  const Mesh slab = box_mesh({0, 0, 0}, {5, 2.5, 0.25});
  for (const bool stacked : {false, true}) {
    const auto cutters = round_holes(stacked);
    const char* layout = stacked ? "stacked" : "apart";
    Mesh out;
    // Each hole alone (no batch, no union), then all at once (batches and, when on, the union).
    const double single = micros(1, [&] {
      Mesh host = slab;
      for (const CutterKind& c : cutters) {
        Execution ex;
        korvo::geometry::csg::ClippingProcessor processor;
        host = router::voids::strategy::exact::run(ex, std::move(host), {c}, processor, 1).host;
      }
      out = std::move(host);
    });
    std::printf("slab50 %s single %.1f %zu closed=%d volume=%.6f\n", layout, single, out.triangle_count(),
                mesh_check::directed_closed_exact(out) ? 1 : 0, mesh_check::signed_volume(out));
    const double all = micros(1, [&] {
      Execution ex;
      korvo::geometry::csg::ClippingProcessor processor;
      out = router::voids::strategy::exact::run(ex, slab, cutters, processor, 1).host;
    });
    std::printf("slab50 %s batched union=%s %.1f %zu closed=%d volume=%.6f\n", layout, label, all, out.triangle_count(),
                mesh_check::directed_closed_exact(out) ? 1 : 0, mesh_check::signed_volume(out));
  }
}

// FNV-1a over the positions and indices, so that two builds can be compared for equal output.
std::uint64_t mesh_hash(const Mesh& m) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  mix(m.positions.data(), m.positions.size() * sizeof(m.positions[0]));
  mix(m.indices.data(), m.indices.size() * sizeof(m.indices[0]));
  return h;
}

// The prism rung alone on n openings inside one wall, with a hash of its output.
void prism_inside(const Mesh& wall, int n) {
  const VoidContext context = context_of(windows(n));
  router::voids::prism_cut::driver::RunStats stats;
  std::optional<router::voids::prism_cut::driver::PrismCutResult> out;
  const double p = micros(1, [&] { out = router::voids::prism_cut::driver::run(wall, context.merged, 2, &stats); });
  const std::size_t tris = out ? out->mesh.triangle_count() : 0;
  const std::uint64_t hash = out ? mesh_hash(out->mesh) : 0;
  // The acceptance of the result, outside the timing: strictly closed, and its volume against the
  // wall's less the windows' (every window lies inside the wall's face).
  double removed = 0.0;
  for (const auto& b : windows(n)) removed += (b.hi[0] - b.lo[0]) * 0.2 * (b.hi[2] - b.lo[2]);
  const bool strict = out && exact_topology::strict_closed_mesh(out->mesh);
  const double volume = out ? mesh_check::signed_volume(out->mesh) : 0.0;
  std::printf("inside %d prism %.1f us_per_opening %.3f cut %zu cut_triangles %zu triangles_out %zu hash %016llx "
              "strict=%d volume=%.6f expected=%.6f\n",
              n, p, p / n, stats.cut, stats.cut_triangles, tris, static_cast<unsigned long long>(hash), strict ? 1 : 0,
              volume, mesh_check::signed_volume(wall) - removed);
}

// ---- the pair: the pipeline on one thread with and without opening cutting ----

class NullSink final : public korvo::processing::ProcessingSink {
 public:
  void on_batch(std::span<const korvo::processing::MeshData>, std::size_t, std::size_t) override {}
};

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct PairRun {
  double cpu = 0;       // the process's CPU seconds over the call
  double geometry = 0;  // the pipeline's own geometry phase (wall clock)
};

// One pipeline run on one thread: every product, none (what the run costs besides meshing), or
// every product with its openings left uncut.
enum class PairMode { Cut, Skip, NoProducts };
PairRun pair_run(std::string_view bytes, PairMode mode) {
  korvo::processing::ProcessingRequest request;
  request.skip_openings = mode == PairMode::Skip;
  if (mode == PairMode::NoProducts) request.filter_ids = std::make_shared<const korvo::processing::IdSet>();
  NullSink sink;
  tbb::task_arena arena(1);
  korvo::processing::ProcessingResult result;
  const double t0 = process_cpu();
  arena.execute([&] { result = korvo::processing::process(bytes, request, sink); });
  return {process_cpu() - t0, double(result.stats.geometry_time_ms) / 1000.0};
}

// Best of `rounds` for each mode, the modes interleaved so that a change of load strikes them
// alike. CPU time is what the machine's load disturbs least; the geometry phase's CPU is the run's
// less the same run meshing no product.
void pair(const std::vector<std::string>& files, int rounds) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  std::printf("%-28s %9s %9s %9s %9s %9s %7s %9s %9s\n", "file", "cpu_cut", "cpu_skip", "cpu_none", "geo_cut",
              "geo_skip", "ratio", "wall_cut", "wall_skip");
  for (const std::string& path : files) {
    auto mapped = korvo::core::MappedFile::open(path);
    if (!mapped) {
      std::printf("%s: cannot open\n", path.c_str());
      continue;
    }
    const std::string_view bytes = mapped->bytes();
    PairRun best[3] = {{1e30, 1e30}, {1e30, 1e30}, {1e30, 1e30}};
    for (int r = 0; r < rounds; ++r) {
      for (const PairMode m : {PairMode::Cut, PairMode::Skip, PairMode::NoProducts}) {
        const PairRun run = pair_run(bytes, m);
        PairRun& b = best[static_cast<int>(m)];
        b.cpu = std::min(b.cpu, run.cpu);
        b.geometry = std::min(b.geometry, run.geometry);
      }
    }
    const double cut = best[0].cpu - best[2].cpu, skip = best[1].cpu - best[2].cpu;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-28s %9.3f %9.3f %9.3f %9.3f %9.3f %7.2f %9.3f %9.3f\n", name.c_str(), best[0].cpu, best[1].cpu,
                best[2].cpu, cut, skip, skip > 0 ? cut / skip : 0.0, best[0].geometry, best[1].geometry);
  }
}

// N runs of one mode on one file, with the best and mean CPU seconds: a profile of one mode alone.
void runs(std::string_view mode, int n, const std::string& path) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  auto mapped = korvo::core::MappedFile::open(path);
  if (!mapped) {
    std::printf("%s: cannot open\n", path.c_str());
    return;
  }
  const PairMode m = mode == "skip" ? PairMode::Skip : mode == "none" ? PairMode::NoProducts : PairMode::Cut;
  double best = 1e30, sum = 0.0;
  for (int r = 0; r < n; ++r) {
    const double cpu = pair_run(mapped->bytes(), m).cpu;
    best = std::min(best, cpu);
    sum += cpu;
  }
  const char* label = m == PairMode::Skip ? "skip" : m == PairMode::NoProducts ? "none" : "cut";
  std::printf("%s %s runs %d best %.4f mean %.4f\n", path.substr(path.find_last_of('/') + 1).c_str(), label, n, best,
              n > 0 ? sum / n : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool slab_only = argc > 1 && std::string_view(argv[1]) == "slab";
  if (argc > 2 && std::string_view(argv[1]) == "pair") {
    pair(std::vector<std::string>(argv + 2, argv + argc), 5);
    return 0;
  }
  if (argc > 4 && std::string_view(argv[1]) == "runs") {
    runs(argv[2], std::max(1, std::atoi(argv[3])), argv[4]);
    return 0;
  }
  const Mesh wall = box_mesh({0, 0, 0}, {5, 0.2, 3});
  // `bench_openings inside N...`: only the prism rung on N openings inside the wall.
  if (argc > 1 && std::string_view(argv[1]) == "inside") {
    for (int a = 2; a < argc; ++a) prism_inside(wall, std::atoi(argv[a]));
    return 0;
  }
  std::printf("case openings rung us_per_host triangles_out\n");
  for (int n : {1, 8, 32, 128, 129}) {
    if (slab_only) break;
    const auto boxes = windows(n);
    std::size_t tris = 0;
    const double fast = micros(20, [&] {
      rect_fast::RectFastStats stats{};
      auto out = rect_fast::subtract_rect_openings(wall, boxes, stats);
      tris = out ? out->mesh.triangle_count() : 0;
    });
    std::printf("wall %d rect_fast %.1f %zu\n", n, fast, tris);
    const double clip = micros(5, [&] {
      Mesh m = wall;
      for (const auto& b : boxes) m = router::voids::aabb_clip::cut_rectangular_opening(m, b.lo, b.hi);
      tris = m.triangle_count();
    });
    std::printf("wall %d box_clip %.1f %zu\n", n, clip, tris);
    {
      // The same windows as parametric rectangles of a rectangle-profile wall, and as footprints
      // of the wall's elevation profile extruded through its thickness.
      VoidContext rect;
      std::vector<program::openings::RectParam> params;
      std::uint32_t id = 1;
      for (const auto& b : boxes) {
        program::openings::RectParam p;
        p.axes = {Vec3d{1, 0, 0}, Vec3d{0, 0, 1}, Vec3d{0, 1, 0}};
        p.centre = {(b.lo[0] + b.hi[0]) / 2, 0.1, (b.lo[2] + b.hi[2]) / 2};
        p.half = {(b.hi[0] - b.lo[0]) / 2, (b.hi[2] - b.lo[2]) / 2, 0.2};
        p.opening = id++;
        params.push_back(p);
      }
      program::openings::RectParam host;
      host.axes = {Vec3d{1, 0, 0}, Vec3d{0, 1, 0}, Vec3d{0, 0, 1}};
      host.centre = {2.5, 0.1, 1.5};
      host.half = {2.5, 0.1, 1.5};
      rect.rect.emplace(std::move(params), host);
      bool fired = false;
      const double param = micros(5, [&] {
        Execution ex;
        auto out = router::voids::strategy::param_rect::try_cut(ex, wall, rect, 1);
        fired = out.has_value();
        tris = out ? out->mesh.triangle_count() : 0;
      });
      std::printf("wall %d param_rect %.1f %zu%s\n", n, param, tris, fired ? "" : " declined");
      VoidContext planar;
      program::openings::Bool2dCut cut;
      cut.profile = Profile2D({{0, 0}, {5, 0}, {5, 3}, {0, 3}});
      for (const auto& b : boxes) cut.footprints.push_back({{b.lo[0], b.lo[2]}, {b.hi[0], b.lo[2]}, {b.hi[0], b.hi[2]}, {b.lo[0], b.hi[2]}});
      cut.depth = 0.2;
      // Profile x, y to model x, z; the extrusion along -y from the wall's far face.
      cut.transform = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0.2, 0, 1};
      planar.bool2d = std::move(cut);
      const double flat = micros(5, [&] {
        Execution ex;
        auto out = router::voids::strategy::bool2d::try_cut(ex, wall, planar, 1);
        fired = out.has_value();
        tris = out ? out->mesh.triangle_count() : 0;
      });
      std::printf("wall %d bool2d %.1f %zu%s\n", n, flat, tris, fired ? "" : " declined");
    }
    const VoidContext context = context_of(boxes);
    const double ladder = micros(5, [&] {
      Execution ex;
      Mesh out = ex.apply_void_context(wall, context, 1);
      tris = out.triangle_count();
    });
    std::printf("wall %d ladder %.1f %zu\n", n, ladder, tris);
  }
  // Hostile: openings beside the wall (none meets it) and inside one wall.
  for (int n : {5000, 50000}) {
    if (slab_only) break;
    const auto boxes = windows(n, 100.0);
    const VoidContext context = context_of(boxes);
    const double t = micros(1, [&] {
      Execution ex;
      (void)ex.apply_void_context(wall, context, 1);
    });
    std::printf("beside %d ladder %.1f us_per_opening %.3f\n", n, t, t / n);
  }
  // Inside one wall at three sizes: the whole ladder, and the prism rung alone (its cuts change the
  // host one opening after another), with whether its host came out strictly closed. Each cut
  // re-triangulates the host triangles it crosses, and their pieces fan out over the wall, so the
  // cut host grows faster than the openings (about n^1.5 triangles) and so does the time; 10,000
  // openings take far too long to be a figure.
  for (int n : {100, 300, 1000}) {
    if (slab_only) break;
    const auto boxes = windows(n);
    const VoidContext context = context_of(boxes);
    std::size_t tris = 0;
    const double t = micros(1, [&] {
      Execution ex;
      tris = ex.apply_void_context(wall, context, 1).triangle_count();
    });
    std::printf("inside %d ladder %.1f us_per_opening %.3f triangles_out %zu\n", n, t, t / n, tris);
    router::voids::prism_cut::driver::RunStats stats;
    bool closed = false;
    const double p = micros(1, [&] {
      auto out = router::voids::prism_cut::driver::run(wall, context.merged, 2, &stats);
      tris = out ? out->mesh.triangle_count() : 0;
      closed = out && exact_topology::strict_closed_mesh(out->mesh);
    });
    std::printf("inside %d prism %.1f us_per_opening %.3f cut %zu triangles_out %zu%s\n", n, p, p / n, stats.cut, tris,
                tris == 0 ? " declined" : closed ? " strictly_closed" : " open");
  }
  // Merging: boxes in a row with equal extents on two axes, apart (nothing merges) and touching
  // (all merge into one).
  for (int n : {5000, 50000}) {
    if (slab_only) break;
    for (const bool touching : {false, true}) {
      std::vector<CutterKind> row;
      for (int i = 0; i < n; ++i) {
        const double x = touching ? i : 2.0 * i;
        row.push_back(CutterKind::axis_box({{x, 0, 0}, {x + 1, 1, 1}, Vec3d{0, 1, 0}}, {static_cast<std::uint32_t>(i + 1)}));
      }
      std::size_t left = 0;
      const double t = micros(1, [&] { left = router::voids::synthesis::merge_rectangular_openings(row).size(); });
      std::printf("merge %d %s %.1f us_per_box %.3f boxes_left %zu\n", n, touching ? "touching" : "apart", t, t / n, left);
    }
  }
  // The exact tail on round holes, the union switched off in a child process first.
  if (const pid_t child = fork(); child == 0) {
    setenv("KORVO_VOID_UNION", "0", 1);
    slab_holes("off");
    std::_Exit(0);
  } else if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  slab_holes(router::voids::switches::union_enabled() ? "on" : "off");
  return 0;
}
