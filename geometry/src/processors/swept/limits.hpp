// Ring-vertex limits of every sweep, checked from counts alone before anything is reserved.
#pragma once

#include <cstdint>

#include "korvo/geometry/error.hpp"

namespace korvo::geometry::processors::sweep {

// Sweeps of several rings stop at this many ring vertices (the profile front end's check).
inline constexpr std::uint64_t kSeveralRingsLimit = 131072;
// Every sweep, a single ring or a tube included, stops here: beyond it one small file could ask for
// gigabytes, and 32-bit indices would wrap long before the positions stop fitting.
inline constexpr std::uint64_t kRingVertexCeiling = 4194304;

// a × b, saturating at the largest 64-bit value.
[[nodiscard]] std::uint64_t times(std::uint64_t a, std::uint64_t b) noexcept;
// a + b, saturating.
[[nodiscard]] std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept;

// "Sweep would place {} ring vertices, over {}, at #{}" with 131072 when `several` and the count
// exceeds it, with 4194304 when any count exceeds that.
[[nodiscard]] Result<void> check_ring_vertices(std::uint64_t count, bool several, std::uint32_t id);

}  // namespace korvo::geometry::processors::sweep
