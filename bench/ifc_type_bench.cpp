// Type lookups on the hot path of every record: canonical names, mixed-case names, type ids and
// subtype tests.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvo/core/ifc_type.hpp"

namespace {

using korvo::core::IfcType;

// Copies the names into owned strings, in the order of IfcType::ALL, so that building them stays
// outside the timed loop.
std::vector<std::string> canonical_names() {
  std::vector<std::string> out;
  for (const IfcType& t : IfcType::ALL) out.emplace_back(t.as_str());
  return out;
}

void BM_FromCanonicalName(benchmark::State& state) {
  const auto names = canonical_names();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IfcType::from_canonical_name(names[i]));
    // Wraps by comparison, since a modulo by a run-time size would add a division to each timed
    // lookup. With 3 names i runs 0, 1, 2, 0. The list must not be empty, because names[0] is read
    // first.
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromCanonicalName);

void BM_FromStrSchemaName(benchmark::State& state) {
  std::vector<std::string> names;
  // Takes name() where canonical_names() takes as_str(), so from_str gets the schema spelling.
  for (const IfcType& t : IfcType::ALL) names.emplace_back(t.name());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IfcType::from_str(names[i]));
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromStrSchemaName);

void BM_FromStrUnknown(benchmark::State& state) {
  // One fixed literal is asked each time, so the figure covers a single input, with no index step
  // in the loop.
  for (auto _ : state) benchmark::DoNotOptimize(IfcType::from_str("IFCNOTATYPEATALL"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromStrUnknown);

void BM_FromId(benchmark::State& state) {
  std::vector<std::uint32_t> ids;
  // Collected up front, so type_id() is not part of the measured time.
  for (const IfcType& t : IfcType::ALL) ids.push_back(t.type_id());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IfcType::from_id(ids[i]));
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromId);

void BM_IsSubtypeOfObjectDefinition(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // The tested type changes each iteration while the supertype stays fixed.
    benchmark::DoNotOptimize(IfcType::ALL[i].is_subtype_of(IfcType::IfcObjectDefinition));
    i = i + 1 == IfcType::ALL.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IsSubtypeOfObjectDefinition);

}  // namespace
