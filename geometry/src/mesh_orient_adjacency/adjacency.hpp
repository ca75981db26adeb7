// Edge incidence for outward orientation: each half-edge (side k of face t, numbered 3t + k) has
// at most one partner, the other half-edge on its undirected edge when exactly two use it.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::mesh_orient_adjacency {

inline constexpr std::uint32_t kNoPartner = std::numeric_limits<std::uint32_t>::max();

struct EdgeKeyHash {
  std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(detail::mix64(k)); }
};

struct EdgeIncidence {
  std::vector<std::uint32_t> partner;  // one slot per half-edge
  // Undirected edge (smaller id << 32 | larger id) -> first half-edge seen, or kNoPartner once
  // the edge is non-manifold.
  detail::FlatHashMap<std::uint64_t, std::uint32_t, EdgeKeyHash> first;

  // Prepares for `faces` faces.
  void prepare(std::size_t faces) {
    partner.assign(3 * faces, kNoPartner);
    first.prepare(2 * faces);
  }

  // Records half-edge h between welded ids a != b: the second half-edge on an edge pairs with
  // the first; a third clears both and marks the edge non-manifold.
  void add(std::uint32_t h, std::uint32_t a, std::uint32_t b) {
    const std::uint64_t key = a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a);
    auto [slot, fresh] = first.try_emplace(key, h);
    if (fresh) return;
    const std::uint32_t h1 = *slot;
    if (h1 == kNoPartner) return;
    if (partner[h1] == kNoPartner) {
      partner[h1] = h;
      partner[h] = h1;
      return;
    }
    partner[partner[h1]] = kNoPartner;
    partner[h1] = kNoPartner;
    *slot = kNoPartner;
  }
};

}  // namespace korvo::geometry::mesh_orient_adjacency
