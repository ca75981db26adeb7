/*
 * Counts ring vertices in 64-bit arithmetic that sticks at the maximum instead of wrapping, so a
 * product too large to represent still exceeds the ceiling.
 */
#include "processors/swept/limits.hpp"

#include <limits>

#include <fmt/format.h>

#include "profiles/profile_processor.hpp"

namespace korvo::geometry::processors::sweep {

std::uint64_t times(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

Result<void> check_ring_vertices(std::uint64_t count, bool several, std::uint32_t id) {
  // Runs first so that its own error wins for sweeps of several rings; a count of exactly 4194304
  // still passes the ceiling below.
  if (auto checked = check_sweep_vertices(count, several, id); !checked) return checked;
  if (count > kRingVertexCeiling) {
    return std::unexpected(Error::geometry(
        fmt::format("Sweep would place {} ring vertices, over {}, at #{}", count, kRingVertexCeiling, id)));
  }
  return {};
}

}  // namespace korvo::geometry::processors::sweep
