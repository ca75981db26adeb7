// The narrow phase with a record of its walk, for checking the walk against a loop over all
// triangle pairs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "korvo/clash/clash.hpp"

namespace korvo::clash::narrow {

struct WalkTrace {
  // (triangle of mesh A, triangle of mesh B) of every crossing pair, in walk order.
  std::vector<std::array<std::uint32_t, 2>> crossings;
  double least = 0.0;
  std::size_t touches = 0;
};

[[nodiscard]] std::optional<PairHit> test_pair_traced(const Aabb& box_a, TriMesh& mesh_a, const Aabb& box_b,
                                                      TriMesh& mesh_b, const Settings& settings, Work* work,
                                                      WalkTrace* trace);

// The crossing test with the separating-axis bound, as the walk asks it of a pair of triangles
// with finite corners (a the walked one, b its candidate): 0 crossing, 1 apart beyond `bound`, 2
// to be measured, with the hint the walk keeps between candidates. Past the hinted axis the others
// are looked at all at once, or with `together` false one by one.
[[nodiscard]] std::uint8_t classify_pair(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b, double bound,
                                         std::uint8_t& hint, bool together);

}  // namespace korvo::clash::narrow
