// Exact products and differences of integers up to about 126 bits, held in 256-bit two's
// complement. Grid coordinates are 64-bit integers: their differences need 65 bits and the
// products of two differences 130, beyond __int128.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/fixed_int.hpp"

namespace korvo::geometry::kernel {

// The four-limb integer of the fixed-point kernel; its + and - wrap, `mul` is exact for 128-bit
// factors.
using Int256 = fixed_int::FixedInt<4>;

// The exact cross product (p1 - p0) x (p2 - p0) of integer grid points.
[[nodiscard]] inline std::array<Int256, 3> exact_cross(const std::array<std::int64_t, 3>& p0,
                                                        const std::array<std::int64_t, 3>& p1,
                                                        const std::array<std::int64_t, 3>& p2) noexcept {
  __int128 u[3], v[3];
  for (int k = 0; k < 3; ++k) {
    u[k] = static_cast<__int128>(p1[k]) - p0[k];
    v[k] = static_cast<__int128>(p2[k]) - p0[k];
  }
  return {Int256::mul(u[1], v[2]) - Int256::mul(u[2], v[1]), Int256::mul(u[2], v[0]) - Int256::mul(u[0], v[2]),
          Int256::mul(u[0], v[1]) - Int256::mul(u[1], v[0])};
}

// a + b, or none when the exact sum leaves the 256-bit range.
[[nodiscard]] inline std::optional<Int256> checked_add(const Int256& a, const Int256& b) noexcept {
  return fixed_int::checked_add_limbs(a, b);
}

// The exact product a * b, or none when it leaves the 256-bit range (never for |a| < 2^192).
[[nodiscard]] inline std::optional<Int256> mul_i64(const Int256& a, std::int64_t b) noexcept {
  return fixed_int::checked_mul_limbs(a, Int256::from_i64(b));
}

// Decimal text of the value, with a leading '-' when negative.
[[nodiscard]] std::string to_decimal(const Int256& v);

}  // namespace korvo::geometry::kernel
