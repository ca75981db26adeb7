#include <chrono>
#include <cstdint>
#include <random>

#include "korvo/core/id_map.hpp"

namespace korvo::core {

std::uint64_t id_map_seed() noexcept {
  // Drawn once; the random device is mixed with the clock and an address so that a device that
  // cannot be opened still gives a seed that differs between runs.
  static const std::uint64_t seed = [] {
    std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s ^= reinterpret_cast<std::uintptr_t>(&s) * 0x9E3779B97F4A7C15ULL;
    try {
      std::random_device device;
      s ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
    }
    s = seeded_id_hash(static_cast<std::uint32_t>(s >> 32), s);
    return s == 0 ? 0x2545F4914F6CDD1DULL : s;
  }();
  return seed;
}

}  // namespace korvo::core
