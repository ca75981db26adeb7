// Polygon triangulation: time per entry point on rings of 10^3 to 10^5 points (a noisy circle)
// and on comb-shaped polygons (long thin teeth, the worst case for ear clipping). The ear-clipping
// entry point also runs on circles, zigzag bands and spirals up to 10^6 points: time per point
// (items_per_second) stays about flat while the work grows about linearly; so does a plate with
// a grid of up to 250,000 holes. Points given twice (each copy on a vertex) and the refined
// build grow about linearly too. A ring that gets no triangulation is reported as an error, not
// timed. Tiny rings (a wall face's rectangle, a face with one window, as opening cuts triangulate
// them by the hundred) show the fixed cost of one call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/safe_earcut.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace {

using korvo::geometry::cdt::Point;
using korvo::geometry::cdt::Ring;
namespace cdt = korvo::geometry::cdt;
namespace tri = korvo::geometry::triangulation;

Ring noisy_circle(std::size_t n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> r(0.95, 1.05);
  Ring ring;
  ring.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * double(i) / double(n);
    const double rad = 1000.0 * r(rng);
    ring.push_back({rad * std::cos(a), rad * std::sin(a)});
  }
  return ring;
}

// A comb of n points: n/4 - 1 teeth of width 1 and height 50 on a spine.
Ring comb(std::size_t n) {
  const std::size_t teeth = n / 4 - 1;
  Ring ring{{0, 0}};
  for (std::size_t i = 0; i < teeth; ++i) {
    const double x = 2.0 * double(i);
    ring.push_back({x + 0.5, 0});
    ring.push_back({x + 0.5, 50});
    ring.push_back({x + 1.5, 50});
    ring.push_back({x + 1.5, 0});
  }
  ring.push_back({2.0 * double(teeth), 0});
  ring.push_back({2.0 * double(teeth), -5});
  ring.push_back({0, -5});
  return ring;
}

Ring circle(std::size_t n) {
  Ring ring;
  ring.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * double(i) / double(n);
    ring.push_back({1000.0 * std::cos(a), 1000.0 * std::sin(a)});
  }
  return ring;
}

// A band of height 3 whose long sides zigzag by 1: after the teeth, ears fan across the band.
Ring zigzag(std::size_t n) {
  const std::size_t k = n / 2;
  Ring ring;
  ring.reserve(2 * k);
  for (std::size_t i = 0; i < k; ++i) ring.push_back({double(i), i % 2 == 1 ? 1.0 : 0.0});
  for (std::size_t i = k; i-- > 0;) ring.push_back({double(i), (i % 2 == 1 ? 1.0 : 0.0) - 3.0});
  return ring;
}

// A band of width 3 wound 20 times around the centre (arms 2 pi - 3 apart).
Ring spiral(std::size_t n) {
  const std::size_t k = n / 2;
  const double turns = 20.0 * 6.283185307179586;
  Ring ring;
  ring.reserve(2 * k);
  for (std::size_t i = 0; i < k; ++i) {
    const double t = double(i) / double(k) * turns;
    ring.push_back({(10.0 + t) * std::cos(t), (10.0 + t) * std::sin(t)});
  }
  for (std::size_t i = k; i-- > 0;) {
    const double t = double(i) / double(k) * turns;
    ring.push_back({(13.0 + t) * std::cos(t), (13.0 + t) * std::sin(t)});
  }
  return ring;
}

using Shape = Ring (*)(std::size_t);

template <Shape shape>
void BM_TriangulateConstrained(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)));
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_constrained(ring, {});
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["points"] = double(ring.size());
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(ring.size()));
}

template <Shape shape>
void BM_TriangulateRefined(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)));
  std::size_t triangles = 0, points = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_refined(ring, {});
    triangles = t ? t->indices.size() / 3 : 0;
    points = t ? t->points.size() : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["points"] = double(points);
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(ring.size()));
}

template <Shape shape>
void BM_TriangulatePslg(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)));
  const cdt::Pslg graph = cdt::rings_to_pslg(std::vector<Ring>{ring});
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_pslg(graph.points, graph.segments);
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(ring.size()));
}

// The shape's points, each given twice and without segments: every copy lands on a vertex, where
// the build picks among the triangles around it.
template <Shape shape>
void BM_TriangulatePointsTwice(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)) / 2);
  std::vector<Point> points;
  points.reserve(2 * ring.size());
  for (const Point& p : ring) points.insert(points.end(), {p, p});
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_pslg(points, {});
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(points.size()));
}

template <Shape shape>
void BM_TriangulatePolygon(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)));
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = tri::triangulate_polygon(ring);
    triangles = t ? t->size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(ring.size()));
}

template <Shape shape>
void BM_RefinedImpl(benchmark::State& state) {
  const Ring ring = shape(static_cast<std::size_t>(state.range(0)));
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = tri::refined_impl(ring, {}, 4096);
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * std::int64_t(ring.size()));
}

// A square plate with a grid of g x g holes of `corners` corners (every hole turned alike, so
// their points line up in rows and columns), for triangulate_polygon_with_holes.
template <int corners>
void BM_TriangulatePolygonWithHoles(benchmark::State& state) {
  const auto g = static_cast<std::size_t>(state.range(0));
  const double side = 3.0 * double(g) + 1.0;
  const Ring outer{{0, 0}, {side, 0}, {side, side}, {0, side}};
  std::vector<Ring> holes;
  holes.reserve(g * g);
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = 0; j < g; ++j) {
      Ring hole;
      for (int k = 0; k < corners; ++k) {
        const double a = 6.283185307179586 * k / corners + 0.3;
        hole.push_back({2.0 + 3.0 * double(i) + std::cos(a), 2.0 + 3.0 * double(j) + std::sin(a)});
      }
      holes.push_back(std::move(hole));
    }
  }
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = tri::triangulate_polygon_with_holes(outer, holes);
    triangles = t ? t->size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  const auto points = std::int64_t(4 + g * g * corners);
  state.counters["holes"] = double(g * g);
  state.counters["points"] = double(points);
  state.counters["triangles"] = double(triangles);
  state.SetItemsProcessed(state.iterations() * points);
}

// Tiny inputs as opening cuts meet them, in model coordinates far from any power-of-two grid: a
// wall face (4 points, refined) and a face with a window (8 points and 8 segments, plain graph).
void BM_TinyRefinedRectangle(benchmark::State& state) {
  const Ring ring{{10.137, 3.21}, {15.3271, 3.21}, {15.3271, 6.0113}, {10.137, 6.0113}};
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_refined(ring, {});
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_TinyRefinedRectangle);

void BM_TinyPslgWindow(benchmark::State& state) {
  const Ring outer{{10.137, 3.21}, {15.3271, 3.21}, {15.3271, 6.0113}, {10.137, 6.0113}};
  const Ring hole{{11.02, 4.0}, {12.23, 4.0}, {12.23, 5.3}, {11.02, 5.3}};
  const cdt::Pslg graph = cdt::rings_to_pslg(std::vector<Ring>{outer, hole});
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto t = cdt::triangulate_pslg(graph.points, graph.segments);
    triangles = t ? t->indices.size() / 3 : 0;
    benchmark::DoNotOptimize(t);
  }
  if (triangles == 0) return state.SkipWithError("refused: no triangulation");
  state.counters["triangles"] = double(triangles);
}
BENCHMARK(BM_TinyPslgWindow);

// About 10^4, 10^5 and 10^6 points.
BENCHMARK(BM_TriangulatePolygonWithHoles<4>)
    ->Name("BM_TriangulatePolygonWithHoles/squares")
    ->Arg(50)
    ->Arg(158)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangulatePolygonWithHoles<16>)
    ->Name("BM_TriangulatePolygonWithHoles/16-gons")
    ->Arg(25)
    ->Arg(79)
    ->Arg(250)
    ->Unit(benchmark::kMillisecond);

#define KORVO_TRI_BENCH(fn, shape) \
  BENCHMARK(fn<shape>)->Name(#fn "/" #shape)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)

KORVO_TRI_BENCH(BM_TriangulateConstrained, noisy_circle);
KORVO_TRI_BENCH(BM_TriangulateConstrained, comb);
KORVO_TRI_BENCH(BM_TriangulateRefined, noisy_circle);
KORVO_TRI_BENCH(BM_TriangulateRefined, comb);
KORVO_TRI_BENCH(BM_TriangulatePslg, noisy_circle);
KORVO_TRI_BENCH(BM_TriangulatePslg, comb);
KORVO_TRI_BENCH(BM_TriangulatePointsTwice, noisy_circle);
#define KORVO_EAR_BENCH(shape)                                                                      \
  BENCHMARK(BM_TriangulatePolygon<shape>)                                                        \
      ->Name("BM_TriangulatePolygon/" #shape)                                                    \
      ->RangeMultiplier(10)                                                                      \
      ->Range(10000, 1000000)                                                                    \
      ->Unit(benchmark::kMillisecond)

KORVO_EAR_BENCH(noisy_circle);
KORVO_EAR_BENCH(comb);
KORVO_EAR_BENCH(circle);
KORVO_EAR_BENCH(zigzag);
KORVO_EAR_BENCH(spiral);
KORVO_TRI_BENCH(BM_RefinedImpl, noisy_circle);
KORVO_TRI_BENCH(BM_RefinedImpl, comb);

}  // namespace

BENCHMARK_MAIN();
