// The lambda of a point in fixed-point integers: numerators X, Y, Z and a denominator D of one
// width, the point being (X, Y, Z) / (D G) for the instance's grid scale G (2^16 or 2^36).
#pragma once

#include <array>
#include <cstddef>

#include "kernel/fixed_int.hpp"

namespace korvo::geometry::kernel::fixed {

template <std::size_t N>
struct FixedLambda {
  std::array<fixed_int::FixedInt<N>, 3> num;
  fixed_int::FixedInt<N> den;

  friend constexpr bool operator==(const FixedLambda&, const FixedLambda&) = default;
};

// The lambda the engine caches per interned point: 512 bits on the 2^16 grid, its denominator
// positive and 1 whenever it divides all three numerators.
using CachedLambda = FixedLambda<8>;

}  // namespace korvo::geometry::kernel::fixed
