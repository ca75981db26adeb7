#include "native_model/seeded_hash.hpp"

#include <xxhash.h>

#include <chrono>
#include <random>

namespace ostrel::model_data {

namespace {
const char device_fallback_anchor = 0;
}  // namespace

std::uint64_t hash_seed() noexcept {
  static const std::uint64_t seed = []() -> std::uint64_t {
    try {
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy source: the clock and an address still differ from run to run.
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<std::uintptr_t>(&device_fallback_anchor);
    }
  }();
  return seed;
}

std::uint64_t seeded_bytes_hash(std::string_view bytes) noexcept {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), hash_seed());
}

}  // namespace ostrel::model_data
