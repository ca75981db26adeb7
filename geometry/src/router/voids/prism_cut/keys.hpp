// Seeded hashes for the prism cut's maps keyed by coordinates or their bit patterns: coordinates
// come from the file, so their keys must not let it aim entries at one chain of a map.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::voids::prism_cut {

template <std::size_t N>
struct WordsHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const std::array<std::uint64_t, N>& k) const noexcept {
    std::uint64_t h = seed;
    for (std::uint64_t w : k) h = detail::mix64(h ^ w);
    return static_cast<std::size_t>(h);
  }
};

template <std::size_t N, class V>
using WordsMap = detail::FlatHashMap<std::array<std::uint64_t, N>, V, WordsHash<N>>;

// The exact bit patterns of a point's coordinates.
[[nodiscard]] inline std::array<std::uint64_t, 3> bits_of(const Vector3& p) noexcept {
  return {std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y), std::bit_cast<std::uint64_t>(p.z)};
}

}  // namespace korvo::geometry::router::voids::prism_cut
