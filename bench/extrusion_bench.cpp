// Extruded area solids per second: 10^5 IFCEXTRUDEDAREASOLID items of one parametric profile shape
// per run (decoding, profile outline, caps, walls, placement), one run per shape; then the same for
// curve-bounded profiles (polylines, a round void, a composite of trimmed arcs).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <iterator>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/item_mesh.hpp"

namespace {

// Both text generators write this many solids, and both benchmarks decode the same number by
// computed id and divide their rates by it, so the count has to stay shared. The highest id it
// leads to is 1000099, in the curve-bounded model, well within 32 bits.
constexpr std::uint32_t kItems = 100000;

struct Shape {
  const char* name;
  const char* profile;  // the profile record after "IFC...PROFILEDEF(.AREA.,$,#3," with {s} a size factor
};

// The row number is the benchmark's argument, so a new row is picked up by the registration below
// without other changes. Each row needs one {s}, and the "0." after it belongs to the number: the
// generator puts two digits in front of it.
const Shape kShapes[] = {
    {"rectangle", "IFCRECTANGLEPROFILEDEF(.AREA.,$,#3,{s}0.,100.)"},
    {"rounded_rectangle", "IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,#3,{s}0.,100.,10.)"},
    {"rectangle_hollow", "IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,#3,{s}0.,100.,8.,4.,6.)"},
    {"circle", "IFCCIRCLEPROFILEDEF(.AREA.,$,#3,{s}0.)"},
    {"circle_hollow", "IFCCIRCLEHOLLOWPROFILEDEF(.AREA.,$,#3,{s}0.,5.)"},
    {"i_shape", "IFCISHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,300.,7.1,10.7,15.)"},
    {"asymmetric_i", "IFCASYMMETRICISHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,300.,8.,12.,$,150.,10.)"},
    {"l_shape", "IFCLSHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,100.,10.,8.,4.)"},
    {"u_shape", "IFCUSHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,80.,6.,9.,9.,4.5)"},
    {"c_shape", "IFCCSHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,60.,3.,15.)"},
    {"t_shape", "IFCTSHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,150.,10.,14.,8.,4.,3.)"},
    {"z_shape", "IFCZSHAPEPROFILEDEF(.AREA.,$,#3,{s}0.,60.,6.,8.)"},
};

// #1 direction, #2 origin, #3 profile position, #4 solid position; then per item a profile and a
// solid, with sizes 100 to 199 so that no two neighbours are equal.
std::string model(const Shape& shape) {
  // The row is cut once around its {s} and the two halves are pasted around each item's number, so
  // the row is never parsed as a format string. A row without {s} would break this: find would
  // return npos and at + 3 would wrap round to 2.
  const std::string_view profile = shape.profile;
  const auto at = profile.find("{s}");
  const std::string_view head = profile.substr(0, at);
  const std::string_view tail = profile.substr(at + 3);
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out),
                 "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                 "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
                 "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
                 "#3=IFCAXIS2PLACEMENT2D(#5,$);\n#4=IFCAXIS2PLACEMENT3D(#2,$,$);\n#5=IFCCARTESIANPOINT((0.,0.));\n");
  for (std::uint32_t i = 0; i < kItems; ++i) {
    // Profiles take the even ids from 10 and solids the odd id after each, clear of the shared
    // records #1 to #5. The benchmark relies on this when it decodes 11 + 2 * i.
    const std::uint32_t p = 10 + 2 * i;
    // For i = 3 the rectangle row gives #16 with the size 13 followed by "0.", that is 130., and
    // the solid #17 that extrudes #16 by 3000. The sizes repeat after ten items.
    fmt::format_to(std::back_inserter(out), "#{}={}{}{};\n#{}=IFCEXTRUDEDAREASOLID(#{},#4,#1,3000.);\n", p, head,
                   10 + i % 10, tail, p + 1, p);
  }
  fmt::format_to(std::back_inserter(out), "ENDSEC;\nEND-ISO-10303-21;\n");
  return fmt::to_string(out);
}

void BM_ExtrudedProfiles(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  // The text is built before the timed loop, so generating it does not count; the decoder is
  // constructed inside the loop, so its setup does.
  const std::string text = model(shape);
  std::uint64_t triangles = 0;
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      auto item = decoder.decode_by_id(11 + 2 * i);
      if (!item) {
        // An item that fails ends the whole run with its message, so no rate is reported over a
        // partly meshed model.
        state.SkipWithError(item.error().message().c_str());
        return;
      }
      auto mesh = korvo::geometry::mesh_representation_item(*item, decoder, korvo::geometry::TessellationQuality());
      if (!mesh) {
        state.SkipWithError(mesh.error().message().c_str());
        return;
      }
      triangles += mesh->indices.size() / 3;
      // Keeps the compiler from dropping mesh work whose result is otherwise hardly read.
      benchmark::DoNotOptimize(mesh->positions.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
  // The triangle sum runs over all iterations, hence the division by iterations times items.
  state.counters["triangles_per_item"] =
      static_cast<double>(triangles) / (static_cast<double>(state.iterations()) * kItems);
}
// DenseRange includes its upper end, hence the size less one. One iteration is already a pass over
// 100000 items.
BENCHMARK(BM_ExtrudedProfiles)->DenseRange(0, std::size(kShapes) - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Curve-bounded profiles beside the rectangle: per item an outer curve record, a profile and a
// solid. {s} is the item's size, {p} the item's first id; ids {p}+1.. are the item's own records.
struct Arbitrary {
  const char* name;
  const char* records;  // the item's curve records and its profile, the profile last at id {p}+9
};

// The polylines run (0,0), (100,0), (100,s), (0,s) and back to #5, which closes them. The arcs are
// two trims of one circle, the second starting at the parameter where the first ends.
const Arbitrary kArbitrary[] = {
    {"polyline_rectangle",
     "#{p1}=IFCCARTESIANPOINT((0.,{s}.));\n#{p2}=IFCCARTESIANPOINT((100.,{s}.));\n"
     "#{p3}=IFCPOLYLINE((#5,#6,#{p2},#{p1},#5));\n"
     "#{p9}=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{p3});\n"},
    {"polyline_with_round_void",
     "#{p1}=IFCCARTESIANPOINT((0.,{s}.));\n#{p2}=IFCCARTESIANPOINT((100.,{s}.));\n"
     "#{p3}=IFCPOLYLINE((#5,#6,#{p2},#{p1},#5));\n#{p4}=IFCCIRCLE(#7,{r}.);\n"
     "#{p9}=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#{p3},(#{p4}));\n"},
    {"composite_of_arcs",
     "#{p1}=IFCCIRCLE(#7,{r}.);\n"
     "#{p2}=IFCTRIMMEDCURVE(#{p1},(IFCPARAMETERVALUE(0.)),(IFCPARAMETERVALUE(3.141592653589793)),.T.,.PARAMETER.);\n"
     "#{p3}=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{p2});\n"
     "#{p4}=IFCTRIMMEDCURVE(#{p1},(IFCPARAMETERVALUE(3.141592653589793)),(IFCPARAMETERVALUE(0.)),.T.,.PARAMETER.);\n"
     "#{p5}=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{p4});\n#{p6}=IFCCOMPOSITECURVE((#{p3},#{p5}),.F.);\n"
     "#{p9}=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#{p6});\n"},
};

std::string arbitrary_model(const Arbitrary& shape) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out),
                 "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
                 "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
                 "#1=IFCDIRECTION((0.,0.,1.));\n#2=IFCCARTESIANPOINT((0.,0.,0.));\n"
                 "#4=IFCAXIS2PLACEMENT3D(#2,$,$);\n#5=IFCCARTESIANPOINT((0.,0.));\n#6=IFCCARTESIANPOINT((100.,0.));\n"
                 "#8=IFCCARTESIANPOINT((50.,50.));\n#7=IFCAXIS2PLACEMENT2D(#8,$);\n");
  for (std::uint32_t i = 0; i < kItems; ++i) {
    // Each item owns a block of ten ids: the solid takes the first, the curves those after it and
    // the profile the last. Item 2 has its solid at #120 and its profile at #129.
    const std::uint32_t p = 100 + 10 * i;
    const std::uint32_t s = 100 + i % 100;
    // Radii of 10 to 29 about the centre (50,50) reach from 21 to 79 at most, so the void stays
    // inside an outline 100 wide and at least 100 high.
    const std::uint32_t r = 10 + i % 20;
    // The template is picked at run time, so fmt::runtime is needed to pass it. Arguments a
    // template does not name are ignored, as r is for the plain polyline, but a placeholder
    // without an argument here would throw.
    fmt::format_to(std::back_inserter(out), fmt::runtime(shape.records), fmt::arg("p1", p + 1), fmt::arg("p2", p + 2),
                   fmt::arg("p3", p + 3), fmt::arg("p4", p + 4), fmt::arg("p5", p + 5), fmt::arg("p6", p + 6),
                   fmt::arg("p9", p + 9), fmt::arg("s", s), fmt::arg("r", r));
    fmt::format_to(std::back_inserter(out), "#{}=IFCEXTRUDEDAREASOLID(#{},#4,#1,3000.);\n", p, p + 9);
  }
  fmt::format_to(std::back_inserter(out), "ENDSEC;\nEND-ISO-10303-21;\n");
  return fmt::to_string(out);
}

void BM_ArbitraryProfiles(benchmark::State& state) {
  const Arbitrary& shape = kArbitrary[state.range(0)];
  state.SetLabel(shape.name);
  const std::string text = arbitrary_model(shape);
  std::uint64_t triangles = 0;
  for (auto _ : state) {
    korvo::core::EntityDecoder decoder(text);
    for (std::uint32_t i = 0; i < kItems; ++i) {
      // The solid has the first id of its block, so this must follow the id formula of
      // arbitrary_model.
      auto item = decoder.decode_by_id(100 + 10 * i);
      if (!item) {
        state.SkipWithError(item.error().message().c_str());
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
BENCHMARK(BM_ArbitraryProfiles)
    ->DenseRange(0, std::size(kArbitrary) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
