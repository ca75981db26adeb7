// Swept items per second beside the plain extruded rectangle: 10^5 items of each kind per run
// (decoding, profile or directrix, mesh), through the registry as the router reaches them:
//   rectangle  IFCEXTRUDEDAREASOLID of a rectangle (the yardstick)
//   tapered    IFCEXTRUDEDAREASOLIDTAPERED, a square lofted to a 24-point circle
//   swept_disk IFCSWEPTDISKSOLID along a 3-point polyline (rebar models hold these by the 10^5)
//   revolved   IFCREVOLVEDAREASOLID, a quarter turn of a rectangle
//   surface    IFCSURFACEOFLINEAREXTRUSION of a 3-point open polyline
// Then the horizontal sectioned solids of a railway model (KORVO_SECTIONED_FILE, or the corpus's
// San Martino - Tufara track), all of them on one thread with one decoder, so that their shared
// directrix is parsed once: the time, the failures and the open meshes are reported.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/item_mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"

namespace {

constexpr std::uint32_t kItems = 100000;

// Shared records: #1 +z, #2 origin, #3 2D placement, #4 3D placement, #5 2D origin, #6 +x,
// #7 an axis along y through (-1, 0, 0) for the revolutions, #8 a 24-point circle of radius 60 as a
// closed polyline (#100..#123 its points) and #9 its profile.
std::string header() {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out),
                 "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                 "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
                 "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
                 "#3=IFCAXIS2PLACEMENT2D(#5,$);\n#4=IFCAXIS2PLACEMENT3D(#2,$,$);\n#5=IFCCARTESIANPOINT((0.,0.));\n"
                 "#6=IFCDIRECTION((1.,0.,0.));\n#7=IFCAXIS1PLACEMENT(#10,#11);\n"
                 "#10=IFCCARTESIANPOINT((-200.,0.,0.));\n#11=IFCDIRECTION((0.,1.,0.));\n");
  std::string points;
  for (int k = 0; k < 24; ++k) {
    const double a = 2.0 * M_PI * k / 24.0;
    fmt::format_to(std::back_inserter(out), "#{}=IFCCARTESIANPOINT(({:.6f},{:.6f}));\n", 100 + k, 60.0 * std::cos(a),
                   60.0 * std::sin(a));
    points += fmt::format("#{},", 100 + k);
  }
  fmt::format_to(std::back_inserter(out), "#8=IFCPOLYLINE(({}#100));\n#9=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#8);\n",
                 points);
  return fmt::to_string(out);
}

struct Kind {
  const char* name;
  // The item's records; {p} is its first id (the item itself is {p}+9), {s} a size from 100 to 199
  // so that no two neighbours are equal.
  const char* records;
};

const Kind kKinds[] = {
    {"rectangle",
     "#{p}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,{s}.,100.);\n#{p9}=IFCEXTRUDEDAREASOLID(#{p},#4,#1,3000.);\n"},
    {"tapered",
     "#{p}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,{s}.,{s}.);\n"
     "#{p9}=IFCEXTRUDEDAREASOLIDTAPERED(#{p},#4,#1,3000.,#9);\n"},
    {"swept_disk",
     "#{p}=IFCCARTESIANPOINT((0.,0.,0.));\n#{p1}=IFCCARTESIANPOINT(({s}0.,0.,0.));\n"
     "#{p2}=IFCCARTESIANPOINT(({s}0.,{s}0.,500.));\n#{p3}=IFCPOLYLINE((#{p},#{p1},#{p2}));\n"
     "#{p9}=IFCSWEPTDISKSOLID(#{p3},8.,$,$,$);\n"},
    {"revolved",
     "#{p}=IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,{s}.,100.);\n"
     "#{p9}=IFCREVOLVEDAREASOLID(#{p},#4,#7,1.5707963267948966);\n"},
    {"surface",
     "#{p}=IFCCARTESIANPOINT((0.,0.));\n#{p1}=IFCCARTESIANPOINT(({s}0.,0.));\n"
     "#{p2}=IFCCARTESIANPOINT(({s}0.,{s}0.));\n#{p3}=IFCPOLYLINE((#{p},#{p1},#{p2}));\n"
     "#{p4}=IFCARBITRARYOPENPROFILEDEF(.CURVE.,$,#{p3});\n"
     "#{p9}=IFCSURFACEOFLINEAREXTRUSION(#{p4},#4,#1,3000.);\n"},
};

std::string model(const Kind& kind) {
  fmt::memory_buffer out;
  const std::string head = header();
  out.append(head.data(), head.data() + head.size());
  for (std::uint32_t i = 0; i < kItems; ++i) {
    const std::uint32_t p = 1000 + 10 * i;
    fmt::format_to(std::back_inserter(out), fmt::runtime(kind.records), fmt::arg("p", p), fmt::arg("p1", p + 1),
                   fmt::arg("p2", p + 2), fmt::arg("p3", p + 3), fmt::arg("p4", p + 4), fmt::arg("p9", p + 9),
                   fmt::arg("s", 100 + i % 100));
  }
  fmt::format_to(std::back_inserter(out), "ENDSEC;\nEND-ISO-10303-21;\n");
  return fmt::to_string(out);
}

void BM_SweptItems(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.name);
  const std::string text = model(kind);
  std::uint64_t triangles = 0;
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      auto item = decoder.decode_by_id(1009 + 10 * i);
      if (!item) {
        state.SkipWithError(korvo::geometry::Error(item.error()).message().c_str());
        return;
      }
      auto mesh = korvo::geometry::mesh_representation_item(*item, decoder, korvo::geometry::TessellationQuality());
      if (!mesh) {
        state.SkipWithError(mesh.error().message().c_str());
        return;
      }
      triangles += mesh->indices.size() / 3;
      benchmark::DoNotOptimize(mesh->positions.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
  state.counters["triangles_per_item"] =
      static_cast<double>(triangles) / (static_cast<double>(state.iterations()) * kItems);
}
BENCHMARK(BM_SweptItems)->DenseRange(0, std::size(kKinds) - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

std::filesystem::path sectioned_file() {
  if (const char* env = std::getenv("KORVO_SECTIONED_FILE")) return env;
  const std::filesystem::path name = "ifc/ifc4x3/07_-_ACCA_-_RFI_-_Track_-_San_Martino_-_Tufara.ifc";
  for (const char* root : {KORVO_SOURCE_DIR "/../shared/corpus", KORVO_SOURCE_DIR "/../../shared/corpus"}) {
    if (std::filesystem::exists(std::filesystem::path(root) / name)) return std::filesystem::path(root) / name;
  }
  return std::filesystem::path(KORVO_SOURCE_DIR "/../shared/corpus") / name;
}

// Every IFCSECTIONEDSOLIDHORIZONTAL of the file, meshed at level 2 with one decoder on this thread.
void BM_SectionedSolidsOfAFile(benchmark::State& state) {
  const auto path = sectioned_file();
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.empty()) {
    state.SkipWithError(fmt::format("cannot read {} (set KORVO_SECTIONED_FILE)", path.string()).c_str());
    return;
  }
  std::uint64_t solids = 0, failed = 0, open = 0, triangles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korvo::core::EntityDecoder decoder(text);
    decoder.build_index();
    std::vector<std::uint32_t> ids;
    std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const auto&) {
      if (decoder.record_is(id, "IFCSECTIONEDSOLIDHORIZONTAL")) ids.push_back(id);
    });
    std::vector<korvo::geometry::Mesh> meshes;
    meshes.reserve(ids.size());
    state.ResumeTiming();
    for (const std::uint32_t id : ids) {
      auto item = decoder.decode_by_id(id);
      auto mesh = item ? korvo::geometry::mesh_representation_item(*item, decoder, korvo::geometry::TessellationQuality())
                       : korvo::geometry::Result<korvo::geometry::Mesh>(
                             std::unexpected(korvo::geometry::Error(item.error())));
      if (!mesh) {
        if (failed++ == 0) fmt::print(stderr, "#{}: {}\n", id, mesh.error().message());
        continue;
      }
      meshes.push_back(std::move(*mesh));
    }
    state.PauseTiming();
    solids += ids.size();
    for (const auto& m : meshes) {
      triangles += m.indices.size() / 3;
      if (!korvo::geometry::mesh_check::ClosureVerdict::for_mesh(m).closed()) ++open;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(solids));
  state.counters["solids"] = static_cast<double>(solids) / static_cast<double>(state.iterations());
  state.counters["failed"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
  state.counters["open"] = static_cast<double>(open) / static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(triangles) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SectionedSolidsOfAFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
