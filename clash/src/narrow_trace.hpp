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

}  // namespace korvo::clash::narrow
