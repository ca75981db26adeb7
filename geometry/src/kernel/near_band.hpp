// The per-axis coordinate scale of two operands, which sizes the tolerance bands of the exact
// kernel's coplanarity and surface tests; and the exact corner positions of a soup.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "korvo/geometry/flat_hash_map.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::near_band {

struct NearBand {
  // The largest absolute x, y and z over every corner of both operands (NaN ignored).
  std::array<double, 3> e{0.0, 0.0, 0.0};

  [[nodiscard]] static NearBand from_operands(std::span<const Triangle3> a, std::span<const Triangle3> b) noexcept;
  // The scale of a and b from each one's own (from_operands(a, {}) and from_operands(b, {})): the
  // same as from_operands(a, b), for drivers that pair one operand with many.
  [[nodiscard]] static NearBand joined(const NearBand& a, const NearBand& b) noexcept;
};

// A corner's exact key: its three coordinates' bit patterns (0.0 and -0.0 differ).
using VertexKey = std::array<std::uint64_t, 3>;
struct VertexKeyHash {
  std::uint64_t seed = detail::key_hash_seed();
  [[nodiscard]] std::uint64_t operator()(const VertexKey& k) const noexcept {
    return detail::mix64(detail::mix64(detail::mix64(k[0] ^ seed) ^ k[1]) ^ k[2]);
  }
};
using VertexSet = detail::FlatHashMap<VertexKey, std::uint8_t, VertexKeyHash>;

[[nodiscard]] VertexKey vertex_key(const Point3& p) noexcept;
// Every corner's key; duplicates collapse.
[[nodiscard]] VertexSet exact_vertex_set(std::span<const Triangle3> soup);

}  // namespace korvo::geometry::kernel::near_band
