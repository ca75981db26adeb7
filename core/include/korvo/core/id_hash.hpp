// Hashing for standard unordered containers keyed by entity ids. Ids come from the file, so a
// crafted file can choose them: under the standard library's identity hash, ids chosen to fall into
// one bucket turn every lookup into a walk of that bucket and filling the container quadratic. The
// seeded hash of the id maps mixes every key bit with the process's seed, which no file can aim at.
//
// The containers' iteration order therefore differs from run to run: code that builds output from
// one must sort, or iterate something ordered instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "korvo/core/id_map.hpp"

namespace korvo::core {

struct SeededIdHash {
  std::uint64_t seed = id_map_seed();
  [[nodiscard]] std::size_t operator()(std::uint32_t id) const noexcept {
    return static_cast<std::size_t>(seeded_id_hash(id, seed));
  }
};

template <class V>
using IdHashMap = std::unordered_map<std::uint32_t, V, SeededIdHash>;
using IdHashSet = std::unordered_set<std::uint32_t, SeededIdHash>;

}  // namespace korvo::core
