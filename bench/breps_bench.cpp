// Advanced faces and fills: B-spline surface tessellation (vertices per second), the refusal of an
// oversized surface before any control point is read, the containment test of faces with several
// outer bounds, the worst annotation fill the budgets admit, and the texture index: the search a
// model without texture maps pays for, and many maps sharing one embedded image; and the
// relative-to-centre detection of a railway model.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "image_writers.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/texture_index.hpp"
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
  // Holes on an 8 x 8 grid well inside the outer circle (none reaches 92 from its centre), each
  // nudged off the grid: vertices of far-apart holes lined up exactly give the triangulator
  // zero-area triangles, which the fill refuses.
  for (int h = 0; h < 63; ++h) {
    const int i = h % 8, j = h / 8;
    rings.rings.push_back(circle(-60 + 17 * i + 0.9 * std::sin(1.7 * h), -60 + 17 * j + 0.9 * std::cos(2.3 * h), 5, 30));
  }
  for (auto _ : state) {
    auto mesh = korvo::geometry::router::annotation::evaluate(rings, 1.0);
    if (!mesh) state.SkipWithError(mesh.error().message().c_str());
    benchmark::DoNotOptimize(mesh);
  }
}
BENCHMARK(BM_WorstAnnotationFill)->Unit(benchmark::kMillisecond);

// 200 MB of ordinary records (points, directions, placements: many an X to anchor on) and no texture
// map: the index costs one keyword search.
void BM_TextureIndexWithoutMaps(benchmark::State& state) {
  std::string content = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  constexpr std::size_t kSize = 200'000'000;
  content.reserve(kSize + 256);
  for (std::uint32_t id = 1; content.size() < kSize; id += 4) {
    content += fmt::format(
        "#{}=IFCCARTESIANPOINT((1234.5678,-98.765,{}.25));\n#{}=IFCDIRECTION((0.,0.,1.));\n"
        "#{}=IFCAXIS2PLACEMENT3D(#{},#{},$);\n#{}=IFCLOCALPLACEMENT($,#{});\n",
        id, id % 1000, id + 1, id + 2, id, id + 1, id + 3, id + 2);
  }
  content += "ENDSEC;\nEND-ISO-10303-21;\n";
  korvo::core::EntityDecoder decoder(content);
  for (auto _ : state) {
    auto index = korvo::geometry::texture::build_texture_index(content, decoder);
    if (!index.empty()) state.SkipWithError("maps found");
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_TextureIndexWithoutMaps)->Unit(benchmark::kMillisecond);

// 1000 face sets, each with its own map, all naming one blob texture (a 256 x 256 PNG): the image
// is decoded once and every map holds the same pixels ("images" counts the distinct ones).
void BM_TextureIndexSharedPng(benchmark::State& state) {
  korvo::geometry::testing::PngImage png;
  png.width = 256;
  png.height = 256;
  png.colour = PNG_COLOR_TYPE_RGB;
  png.samples.resize(std::size_t{256} * 256 * 3);
  for (std::size_t i = 0; i < png.samples.size(); ++i) png.samples[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::string data = "#1=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.)));\n"
                     "#2=IFCTEXTUREVERTEXLIST(((0.,0.),(1.,0.),(1.,1.)));\n"
                     "#3=IFCBLOBTEXTURE(.T.,.T.,$,$,$,'PNG'," +
                     korvo::geometry::testing::step_binary(korvo::geometry::testing::write_png(png)) + ");\n";
  constexpr std::uint32_t kMaps = 1000;
  for (std::uint32_t i = 0; i < kMaps; ++i) {
    const std::uint32_t set = 10 + 2 * i;
    data += fmt::format("#{}=IFCTRIANGULATEDFACESET(#1,$,.F.,((1,2,3)),$);\n", set);
    data += fmt::format("#{}=IFCINDEXEDTRIANGLETEXTUREMAP((#3),#{},#2,((1,2,3)));\n", set + 1, set);
  }
  const std::string content =
      "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + data + "ENDSEC;\nEND-ISO-10303-21;\n";
  std::size_t images = 0;
  std::size_t maps = 0;
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(content);
    auto index = korvo::geometry::texture::build_texture_index(content, decoder);
    std::set<const void*> distinct;
    for (std::uint32_t i = 0; i < kMaps; ++i) {
      if (const auto* map = index.find(10 + 2 * i)) distinct.insert(map->attachment().image());
    }
    images = distinct.size();
    maps = index.size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["maps"] = static_cast<double>(maps);
  state.counters["images"] = static_cast<double>(images);
}
BENCHMARK(BM_TextureIndexSharedPng)->Unit(benchmark::kMillisecond);

// The relative-to-centre detection of a far railway model (KORVO_RTC_FILE overrides the file), on
// a fresh decoder whose id index is already built, as the pipeline hands it over.
void BM_RtcDetection(benchmark::State& state) {
  std::filesystem::path path = "ifc/ifc4x3/07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc";
  if (const char* env = std::getenv("KORVO_RTC_FILE")) {
    path = env;
  } else {
    for (const char* root : {KORVO_SOURCE_DIR "/../shared/corpus", KORVO_SOURCE_DIR "/../../shared/corpus"}) {
      if (std::filesystem::exists(std::filesystem::path(root) / path)) {
        path = std::filesystem::path(root) / path;
        break;
      }
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.empty()) {
    state.SkipWithError(fmt::format("cannot read {} (set KORVO_RTC_FILE)", path.string()).c_str());
    return;
  }
  bool needed = false;
  for (auto _ : state) {
    state.PauseTiming();
    korvo::core::EntityDecoder decoder(text);
    decoder.build_index();
    korvo::geometry::GeometryRouter router;
    state.ResumeTiming();
    const auto detected = router.detect_rtc_offset_for_file(text, decoder);
    needed = detected && detected->first;
    benchmark::DoNotOptimize(detected);
  }
  state.counters["far"] = needed ? 1 : 0;
}
BENCHMARK(BM_RtcDetection)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
