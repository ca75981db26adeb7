// The answer of an exact predicate, one byte: 0 negative, 1 zero, 2 positive; 255 undecided where
// a sign is optional. Read as an order of two points: negative before, zero same, positive after.
#pragma once

#include <cstdint>

namespace korvo::geometry::kernel {

enum class Sign : std::uint8_t {
  Negative = 0,
  Zero = 1,
  Positive = 2,
  Undecided = 255,
};

// Negative and positive swap, zero (and undecided) stay.
[[nodiscard]] constexpr Sign opposite(Sign s) noexcept {
  return s == Sign::Negative ? Sign::Positive : s == Sign::Positive ? Sign::Negative : s;
}

// The sign of a value times the sign of a denominator: undecided when either is, zero when the
// denominator is zero, flipped when it is negative. Chained over several denominators the result
// does not depend on their order.
[[nodiscard]] constexpr Sign with_denominator(Sign s, Sign d) noexcept {
  if (s == Sign::Undecided || d == Sign::Undecided) return Sign::Undecided;
  if (d == Sign::Zero) return Sign::Zero;
  return d == Sign::Negative ? opposite(s) : s;
}

// The sign of a predicate value: negative, positive, anything else (zero, NaN) zero.
[[nodiscard]] constexpr Sign sign_of_value(double v) noexcept {
  return v < 0.0 ? Sign::Negative : v > 0.0 ? Sign::Positive : Sign::Zero;
}

}  // namespace korvo::geometry::kernel
