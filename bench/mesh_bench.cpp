// Mesh repair and audit throughput: index weld, edge ledger and outward orientation on closed
// meshes of about 10^4 to 10^6 triangles. Complexity fits should come out linear; the allocation
// counter shows that the per-thread scratch of the weld and the orientation is reused once warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/mesh_orient.hpp"
#include "korvo/geometry/mesh_weld.hpp"

// Counting replacement of the global allocation functions; GCC cannot see that the pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvo::geometry::Mesh;

// A closed cube subdivided `levels` times: 12 * 4^levels triangles, shared vertices.
Mesh closed_cube(int levels) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.insert(m.positions.end(), {float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return m.subdivided(static_cast<std::uint32_t>(levels));
}

// The same surface as a triangle soup with flat normals: what a tessellator hands the weld.
Mesh soup(const Mesh& m) {
  Mesh s;
  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    float p[3][3];
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) p[c][k] = m.positions[3 * m.indices[t + c] + k];
    }
    const float u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const float v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& c : n) c /= l;
    for (int c = 0; c < 3; ++c) {
      s.positions.insert(s.positions.end(), p[c], p[c] + 3);
      s.normals.insert(s.normals.end(), n, n + 3);
      s.indices.push_back(static_cast<std::uint32_t>(s.indices.size()));
    }
  }
  return s;
}

// Levels 3..8: 768 .. 786432 triangles; the benchmarks use 5..8 (about 1.2e4 to 7.9e5).
constexpr int kMinLevel = 5;
constexpr int kMaxLevel = 8;

void BM_IndexWeld(benchmark::State& state) {
  const Mesh input = soup(closed_cube(static_cast<int>(state.range(0))));
  Mesh warm = input;
  korvo::geometry::mesh_weld::weld(warm);  // warms the per-thread scratch
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Mesh m = input;
    state.ResumeTiming();
    const std::uint64_t before = g_allocations.load();
    korvo::geometry::mesh_weld::weld(m);
    allocs += g_allocations.load() - before;
    benchmark::DoNotOptimize(m.indices.data());
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(input.triangle_count()));
  state.counters["tris/s"] = benchmark::Counter(double(input.triangle_count()), benchmark::Counter::kIsIterationInvariantRate);
  // The welded output arrays are new (positions, normals, indices); the scratch adds nothing.
  state.counters["allocs/iter"] = double(allocs) / double(state.iterations());
}
BENCHMARK(BM_IndexWeld)->DenseRange(kMinLevel, kMaxLevel)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_EdgeLedger(benchmark::State& state) {
  const Mesh m = closed_cube(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto verdict = korvo::geometry::mesh_check::ClosureVerdict::for_mesh(m);
    benchmark::DoNotOptimize(verdict.has_edges);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(m.triangle_count()));
  state.counters["tris/s"] = benchmark::Counter(double(m.triangle_count()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EdgeLedger)->DenseRange(kMinLevel, kMaxLevel)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_OrientOutward(benchmark::State& state) {
  Mesh m = closed_cube(static_cast<int>(state.range(0)));
  korvo::geometry::orient_mesh_outward_verdict(m);  // warms the per-thread scratch
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load();
    const auto v = korvo::geometry::orient_mesh_outward_verdict(m);
    allocs += g_allocations.load() - before;
    benchmark::DoNotOptimize(v.components);
  }
  state.SetComplexityN(static_cast<benchmark::IterationCount>(m.triangle_count()));
  state.counters["tris/s"] = benchmark::Counter(double(m.triangle_count()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs/iter"] = double(allocs) / double(state.iterations());
}
BENCHMARK(BM_OrientOutward)->DenseRange(kMinLevel, kMaxLevel)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
