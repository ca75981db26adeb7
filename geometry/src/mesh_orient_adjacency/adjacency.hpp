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
  // Per larger id, while one bucket is read: the bucket that last met it, how often, and its
  // first two half-edges there.
  std::vector<std::uint32_t> seen_in, count, first, second;

  // Pairs the half-edges of `faces` triangles whose corners carry the welded ids `corner_id`
  // (3 per face, each below `ids`). Sides whose two ends weld together take no part.
  void build(std::span<const std::uint32_t> corner_id, std::size_t faces, std::size_t ids) {
    partner.assign(3 * faces, kNoPartner);
    start.assign(ids + 2, 0);
    const std::uint32_t* id = corner_id.data();
    std::size_t sides = 0;
    auto count_side = [&](std::uint32_t a, std::uint32_t b) {
      if (a == b) return;
      ++start[std::size_t{std::min(a, b)} + 2];
      ++sides;
    };
    for (std::size_t t = 0; t < faces; ++t) {
      const std::uint32_t a = id[3 * t], b = id[3 * t + 1], c = id[3 * t + 2];
      count_side(a, b);
      count_side(b, c);
      count_side(c, a);
    }
    for (std::size_t i = 2; i < start.size(); ++i) start[i] += start[i - 1];
    entries.resize(sides);
    auto place_side = [&](std::uint32_t a, std::uint32_t b, std::size_t h) {
      if (a == b) return;
      entries[start[std::size_t{std::min(a, b)} + 1]++] = std::uint64_t{std::max(a, b)} << 32 | h;
    };
    for (std::size_t t = 0; t < faces; ++t) {
      const std::uint32_t a = id[3 * t], b = id[3 * t + 1], c = id[3 * t + 2];
      place_side(a, b, 3 * t);
      place_side(b, c, 3 * t + 1);
      place_side(c, a, 3 * t + 2);
    }
    // Bucket v is now entries[start[v], start[v + 1]); within it, equal larger ids make one edge.
    seen_in.assign(ids, kNoPartner);
    count.resize(ids);
    first.resize(ids);
    second.resize(ids);
    for (std::size_t v = 0; v < ids; ++v) {
      const std::uint64_t* begin = entries.data() + start[v];
      const std::uint64_t* end = entries.data() + start[v + 1];
      if (end - begin < 2) continue;
      for (const std::uint64_t* e = begin; e != end; ++e) {
        const auto w = static_cast<std::uint32_t>(*e >> 32);
        const auto h = static_cast<std::uint32_t>(*e);
        if (seen_in[w] != v) {
          seen_in[w] = static_cast<std::uint32_t>(v);
          count[w] = 1;
          first[w] = h;
        } else if (++count[w] == 2) {
          second[w] = h;
        }
      }
      for (const std::uint64_t* e = begin; e != end; ++e) {
        const auto w = static_cast<std::uint32_t>(*e >> 32);
        const auto h = static_cast<std::uint32_t>(*e);
        if (count[w] == 2 && first[w] == h) {
          partner[h] = second[w];
          partner[second[w]] = h;
        }
      }
    }
  }
};

}  // namespace korvo::geometry::mesh_orient_adjacency
