#include <cstdint>

#include "korvo/core/id_map.hpp"
#include "korvo/core/text_hash.hpp"

namespace korvo::core {

std::uint64_t id_map_seed() noexcept {
  // Derived from the process's one random key, which the text hashes use as well, so that there is
  // one place that draws from the system's random source.
  static const std::uint64_t seed = [] {
    const std::uint64_t s = seeded_text_hash("id map seed", text_hash_key());
    return s == 0 ? 0x2545F4914F6CDD1DULL : s;
  }();
  return seed;
}

}  // namespace korvo::core
