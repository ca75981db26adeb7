// Per-record type classification: the table lookup the scan does for every record keyword, against
// computing the answer with subtype walks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_helpers.hpp"

namespace {

using korvo::core::IfcType;

// Copies the names into strings up front, so that the timed loops only index a vector and do not
// pay for the conversion.
std::vector<std::string> canonical_names() {
  std::vector<std::string> out;
  for (const IfcType& t : IfcType::ALL) out.emplace_back(t.as_str());
  return out;
}

void BM_HasGeometryByName(benchmark::State& state) {
  const auto names = canonical_names();
  (void)korvo::core::classifications();  // built outside the timed loop
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvo::core::has_geometry_by_name(names[i]));
    // Steps through the names and wraps to 0 after the last, with a compare instead of a division:
    // three names give 0, 1, 2, 0. The list must not be empty, since names[0] is read first.
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  // One lookup per iteration, so the items rate reads as lookups per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HasGeometryByName);

// Uses the same names in the same order as the table benchmark, so the two rates compare directly.
void BM_ComputeHasGeometry(benchmark::State& state) {
  const auto names = canonical_names();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvo::core::compute_has_geometry(names[i]));
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComputeHasGeometry);

void BM_HasGeometryByMixedCaseName(benchmark::State& state) {
  std::vector<std::string> names;
  // Takes the spelling from name() instead of as_str(); the lookup called is the same.
  for (const IfcType& t : IfcType::ALL) names.emplace_back(t.name());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvo::core::has_geometry_by_name(names[i]));
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HasGeometryByMixedCaseName);

}  // namespace
