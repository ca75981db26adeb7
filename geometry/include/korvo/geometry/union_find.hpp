// Disjoint sets over 32-bit element numbers, with path halving and without union by rank: the
// second set always goes under the first set's root. Elements must be below the count given at
// creation.
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

namespace korvo::geometry {

struct UnionFind {
  std::vector<std::uint32_t> parent;

  UnionFind() = default;
  // n singleton sets.
  explicit UnionFind(std::uint32_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::uint32_t{0}); }

  // The root of x's set, halving the path on the way.
  [[nodiscard]] std::uint32_t find(std::uint32_t x) {
    while (x != parent[x]) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }

  // Joins the sets of a and b (b's root goes under a's); true when they were different.
  bool unite(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = find(a);
    const std::uint32_t rb = find(b);
    if (ra == rb) return false;
    parent[rb] = ra;
    return true;
  }
};

}  // namespace korvo::geometry
