// Edge incidence for outward orientation: each half-edge (side k of face t, numbered 3t + k) has
// at most one partner, the other half-edge on its undirected edge when exactly two use it. An edge
// used once is a border; one used three times or more is non-manifold and pairs nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace korvo::geometry::mesh_orient_adjacency {

inline constexpr std::uint32_t kNoPartner = std::numeric_limits<std::uint32_t>::max();

struct EdgeIncidence {
  std::vector<std::uint32_t> partner;  // one slot per half-edge
  // The half-edges bucketed by the smaller welded id of their edge (counting sort, so no hashing
  // and no probing): `start` delimits the buckets, an entry is larger id << 32 | half-edge.
  std::vector<std::uint32_t> start;
  std::vector<std::uint64_t> entries;

  // Pairs the half-edges of `faces` triangles whose corners carry the welded ids `corner_id`
  // (3 per face, each below `ids`). Sides whose two ends weld together take no part.
  void build(std::span<const std::uint32_t> corner_id, std::size_t faces, std::size_t ids) {
    partner.assign(3 * faces, kNoPartner);
    start.assign(ids + 2, 0);
    std::size_t sides = 0;
    for (std::size_t c = 0; c < 3 * faces; ++c) {
      const std::uint32_t a = corner_id[c], b = corner_id[c - c % 3 + (c % 3 + 1) % 3];
      if (a == b) continue;
      ++start[std::size_t{std::min(a, b)} + 2];
      ++sides;
    }
    for (std::size_t i = 2; i < start.size(); ++i) start[i] += start[i - 1];
    entries.resize(sides);
    for (std::size_t c = 0; c < 3 * faces; ++c) {
      const std::uint32_t a = corner_id[c], b = corner_id[c - c % 3 + (c % 3 + 1) % 3];
      if (a == b) continue;
      entries[start[std::size_t{std::min(a, b)} + 1]++] = std::uint64_t{std::max(a, b)} << 32 | c;
    }
    // Bucket v is now entries[start[v], start[v + 1]); within it, equal larger ids make one edge.
    for (std::size_t v = 0; v < ids; ++v) {
      std::uint64_t* first = entries.data() + start[v];
      std::uint64_t* last = entries.data() + start[v + 1];
      if (last - first < 2) continue;
      if (last - first <= 16) {
        for (std::uint64_t* i = first + 1; i != last; ++i) {
          const std::uint64_t x = *i;
          std::uint64_t* j = i;
          for (; j != first && *(j - 1) > x; --j) *j = *(j - 1);
          *j = x;
        }
      } else {
        std::sort(first, last);
      }
      for (std::uint64_t* run = first; run != last;) {
        std::uint64_t* end = run + 1;
        while (end != last && (*end >> 32) == (*run >> 32)) ++end;
        if (end - run == 2) {
          const auto h0 = static_cast<std::uint32_t>(run[0]), h1 = static_cast<std::uint32_t>(run[1]);
          partner[h0] = h1;
          partner[h1] = h0;
        }
        run = end;
      }
    }
  }
};

}  // namespace korvo::geometry::mesh_orient_adjacency
