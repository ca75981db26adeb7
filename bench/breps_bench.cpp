// Advanced faces and fills: B-spline surface tessellation (vertices per second), the refusal of an
// oversized surface before any control point is read, the containment test of faces with several
// outer bounds, and the worst annotation fill the budgets admit.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "processors/advanced_face/bspline.hpp"
#include "processors/advanced_face/face_bounds.hpp"
#include "router/annotation.hpp"

namespace {

namespace af = korvo::geometry::advanced_face;
using korvo::geometry::Point3;

// A 64 x 64 degree-3 surface at level 4.
void BM_BSplineSurface64(benchmark::State& state) {
  const std::size_t n = 64;
  std::vector<std::vector<Point3>> grid(n, std::vector<Point3>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) grid[r][c] = {double(r), double(c), std::sin(0.1 * double(r * c))};
  std::vector<double> knots;
  std::vector<std::int64_t> mult;
  for (std::size_t k = 0; k <= n - 3; ++k) {
    knots.push_back(double(k));
    mult.push_back(k == 0 || k == n - 3 ? 4 : 1);
  }
  const auto expanded = af::bspline_parse::expand_knots(knots, mult);
  const std::size_t samples = 96;  // 24 scaled by 4
  std::size_t vertices = 0;
  for (auto _ : state) {
    auto out = af::bspline::tessellate_bspline_surface(3, 3, grid, expanded, expanded, std::nullopt, samples, samples);
    vertices += out->positions.size() / 3;
    benchmark::DoNotOptimize(out);
  }
  state.counters["vertices/s"] = benchmark::Counter(double(vertices), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BSplineSurface64);

// A 1000 x 1000 grid of references to points that do not exist: refused on its size alone.
void BM_OversizedSurfaceRefused(benchmark::State& state) {
  std::string row = "(#9";
  for (int i = 1; i < 1000; ++i) row += ",#9";
  row += ")";
  std::string grid = "(" + row;
  for (int i = 1; i < 1000; ++i) grid += "," + row;
  grid += ")";
  const std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n#1=IFCBSPLINESURFACEWITHKNOTS(3,3," +
                           grid + ",.UNSPECIFIED.,.F.,.F.,.F.,(4,4),(4,4),(0.,1.),(0.,1.),.UNSPECIFIED.);\nENDSEC;\nEND-ISO-10303-21;\n";
  korvo::core::EntityDecoder decoder(text);
  const auto surface = decoder.decode_by_id(1).value();
  for (auto _ : state) {
    auto plan = af::bspline_plan::lower_bspline(surface, decoder, std::nullopt, {}, {});
    if (plan) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_OversizedSurfaceRefused);

// Two coplanar outer loops of 100,000 points each: bounded work, then the single-region rule.
void BM_NestedOuterBounds(benchmark::State& state) {
  std::vector<af::bounds::LoopRecord> loops(2);
  for (int k = 0; k < 2; ++k) {
    const double r = k == 0 ? 10.0 : 5.0;
    for (int i = 0; i < 100'000; ++i) {
      const double a = 2 * std::numbers::pi * i / 100'000;
      loops[k].ring.push_back({r * std::cos(a), r * std::sin(a), 0.0});
    }
    loops[k].outer = true;
  }
  for (auto _ : state) benchmark::DoNotOptimize(af::bounds::choose_regions(loops));
}
BENCHMARK(BM_NestedOuterBounds)->Unit(benchmark::kMillisecond);

// The worst fill the budgets admit: 64 rings, 2048 points.
void BM_WorstAnnotationFill(benchmark::State& state) {
  korvo::geometry::program::detail::AnnotationRings rings;
  const auto circle = [](double cx, double cy, double r, int n) {
    std::vector<Point3> ring;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a), 0.0});
    }
    return ring;
  };
  rings.rings.push_back(circle(0, 0, 100, 2048 - 63 * 31 - 1));
  for (int h = 0; h < 63; ++h) rings.rings.push_back(circle(-70 + 18 * (h % 8), -70 + 18 * (h / 8), 5, 30));
  for (auto _ : state) {
    auto mesh = korvo::geometry::router::annotation::evaluate(rings, 1.0);
    if (!mesh) state.SkipWithError(mesh.error().message().c_str());
    benchmark::DoNotOptimize(mesh);
  }
}
BENCHMARK(BM_WorstAnnotationFill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
