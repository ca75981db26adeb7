// Fuzz target: polygon triangulation on arbitrary rings. The input is read as a header byte (a
// scale exponent) and then rings: a count byte followed by that many points of two signed 16-bit
// coordinates each. Every entry point runs; every triangle index must name a point of its result.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/safe_earcut.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using korvo::geometry::cdt::Point;
using korvo::geometry::cdt::Ring;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A first byte of 200 or more scales the rings by 2^-588 to 2^567 (steps of 21): rings far from 1.
  const int exponent = data[0] < 200 ? 0 : (static_cast<int>(data[0]) - 228) * 21;
  std::vector<Ring> rings;
  std::size_t at = 1;
  std::size_t total = 0;
  // Up to 40 rings: past 16 holes the ear clipper bridges them through its grid.
  while (at < size && rings.size() < 40) {
    const std::size_t count = data[at++];
    Ring ring;
    for (std::size_t k = 0; k < count && at + 4 <= size && total < 3000; ++k, ++total) {
      std::int16_t x, y;
      std::memcpy(&x, data + at, 2);
      std::memcpy(&y, data + at + 2, 2);
      at += 4;
      ring.push_back({std::ldexp(static_cast<double>(x), exponent), std::ldexp(static_cast<double>(y), exponent)});
    }
    rings.push_back(std::move(ring));
  }
  if (rings.empty()) return 0;
  const std::span<const Ring> holes = std::span<const Ring>(rings).subspan(1);

  namespace cdt = korvo::geometry::cdt;
  for (const bool refined : {false, true}) {
    const auto t = refined ? cdt::triangulate_refined(rings[0], holes) : cdt::triangulate_constrained(rings[0], holes);
    if (!t) continue;
    check(t->indices.size() % 3 == 0);
    for (const std::uint64_t i : t->indices) check(i < t->points.size());
  }
  const cdt::Pslg graph = cdt::rings_to_pslg(rings);
  if (const auto t = cdt::triangulate_pslg(graph.points, graph.segments)) {
    for (const std::uint64_t i : t->indices) check(i < t->points.size());
  }

  std::vector<double> flat;
  std::vector<std::size_t> starts;
  std::size_t points = 0;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (r > 0) starts.push_back(points);
    for (const Point& p : rings[r]) {
      flat.push_back(p.x);
      flat.push_back(p.y);
      ++points;
    }
  }
  if (const auto t = korvo::geometry::triangulation::safe_earcut(flat, starts)) {
    for (const std::size_t i : *t) check(i < points);
  }
  if (const auto t = korvo::geometry::triangulation::triangulate_polygon_with_holes(rings[0], holes)) {
    for (const std::size_t i : *t) check(i < points);
  }
  return 0;
}
