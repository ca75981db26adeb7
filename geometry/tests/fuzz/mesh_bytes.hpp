// A small mesh read from fuzz bytes: one byte of vertex count (up to 64), then that many corners,
// each three coordinates of one byte (a small grid value, with a few bytes standing for NaN,
// infinity, a value beyond the grid and a sub-grid offset), then one byte per index (taken
// modulo the vertex count plus one, so an index may name a vertex that does not exist).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::fuzz {

inline float coordinate_of(std::uint8_t b) {
  switch (b) {
    case 255: return std::numeric_limits<float>::quiet_NaN();
    case 254: return std::numeric_limits<float>::infinity();
    case 253: return 3.0e14F;            // beyond the 2^47 grid
    case 252: return 1.0F / 131072.0F;   // half a grid step
    case 251: return -0.0F;
    default: return static_cast<float>(b % 16) * 0.25F - 1.0F;
  }
}

inline Mesh mesh_from_bytes(const std::uint8_t* data, std::size_t size) {
  Mesh m;
  if (size == 0) return m;
  const std::size_t vertices = std::size_t{data[0]} % 65;
  std::size_t at = 1;
  for (std::size_t v = 0; v < vertices && at + 3 <= size; ++v, at += 3) {
    for (int k = 0; k < 3; ++k) m.positions.push_back(coordinate_of(data[at + static_cast<std::size_t>(k)]));
  }
  const std::size_t n = m.vertex_count() + 1;
  for (; at < size; ++at) m.indices.push_back(static_cast<std::uint32_t>(data[at] % n));
  return m;
}

}  // namespace korvo::geometry::fuzz
