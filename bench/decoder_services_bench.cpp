// Throughput of the zero-copy readers that run once or more per record over whole models: record
// views, coordinate and index lists, the value check and the project quick pass.
#include <benchmark/benchmark.h>

#include <string>

#include "korvo/core/fast_parse.hpp"
#include "korvo/core/project_locator.hpp"
#include "korvo/core/slots.hpp"
#include "korvo/core/step_record.hpp"

namespace {

// Builds a nested list of three-number points. Two points give
// ((0.125,0.5,3.75E-2),(1.125,-1.5,3.75E-2)), so a reader meets plain decimals, negative values
// from the second point on, and an exponent in each point. Zero points give ().
std::string point_list(int points) {
  std::string s = "(";
  for (int k = 0; k < points; ++k) {
    if (k > 0) s += ',';
    s += "(" + std::to_string(k) + ".125," + std::to_string(-k) + ".5,3.75E-2)";
  }
  return s + ")";
}

// Builds overlapping triples counted from 1: two triangles give ((1,2,3),(2,3,4)). The digit count
// grows with k, so later triples are longer.
std::string index_list(int triangles) {
  std::string s = "(";
  for (int k = 0; k < triangles; ++k) {
    if (k > 0) s += ',';
    s += "(" + std::to_string(k + 1) + "," + std::to_string(k + 2) + "," + std::to_string(k + 3) + ")";
  }
  return s + ")";
}

void BM_CoordinatesDirect(benchmark::State& state) {
  // Built before the loop, so the timing leaves out the string's construction.
  const std::string text = point_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(korvo::core::fast_parse::try_parse_coordinates_direct(text));
  // Total bytes over all iterations, from which the library reports a rate comparable between list
  // lengths.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CoordinatesDirect)->Arg(1000)->Arg(100000);

void BM_CoordIndex(benchmark::State& state) {
  const std::string text = index_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(korvo::core::fast_parse::read_coord_index(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CoordIndex)->Arg(100000);

void BM_RecordView(benchmark::State& state) {
  const std::string record = "#123456=IFCPOLYLOOP((#11,#12,#13,#14,#15,#16));";
  // Kept outside the loop so that any capacity it gains carries over between iterations.
  std::vector<std::uint32_t> ids;
  for (auto _ : state) {
    const auto view = korvo::core::StepRecord::parse(record);
    // The view is dereferenced unchecked, so the record above must stay one that parses.
    benchmark::DoNotOptimize(view->id());
    benchmark::DoNotOptimize(view->ref_list_at(0, ids));
  }
}
BENCHMARK(BM_RecordView);

void BM_IsStepValue(benchmark::State& state) {
  // The quoted label holds a comma and parentheses, which are text there and not separators.
  const std::string value = "IFCPROPERTYSINGLEVALUE('Name',$,IFCLABEL('A value, with (parens)'),$)";
  for (auto _ : state) benchmark::DoNotOptimize(korvo::core::is_step_value(value));
}
BENCHMARK(BM_IsStepValue);

void BM_FindSiteIds(benchmark::State& state) {
  std::string file = "DATA;\n";
  for (int k = 0; k < 100000; ++k) file += "#" + std::to_string(k) + "=IFCWALL('x',$,$);\n";
  // The only site comes after 100,000 walls, so a front-to-back search passes them all before
  // finding it.
  file += "#100001=IFCSITE('s',$);\n";
  for (auto _ : state) benchmark::DoNotOptimize(korvo::core::project_locator::find_site_ids(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_FindSiteIds);

}  // namespace
