// Small numeric helpers shared by the geometry engine.
//
// Conversions from floating point to integers go through these functions: a plain cast of an
// out-of-range value is undefined behaviour in C++, while the engine's keys and grids want a
// saturating answer with NaN mapped to zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvo::geometry {

// 2^63 as a double: the first value that no longer fits a signed 64-bit integer.
inline constexpr double kTwoPow63 = 9223372036854775808.0;
// 2^31 as a double.
inline constexpr double kTwoPow31 = 2147483648.0;

// Converts to a signed 64-bit integer, truncating toward zero. NaN gives 0, values at or above 2^63
// give the largest value, values below -2^63 give the smallest. Never undefined behaviour.
[[nodiscard]] constexpr std::int64_t saturate_to_i64(double v) noexcept {
  if (v != v) return 0;
  if (v >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Converts to a signed 32-bit integer, truncating toward zero, saturating; NaN gives 0.
[[nodiscard]] constexpr std::int32_t saturate_to_i32(double v) noexcept {
  if (v != v) return 0;
  if (v >= kTwoPow31) return std::numeric_limits<std::int32_t>::max();
  if (v < -kTwoPow31) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Converts to an unsigned 64-bit integer, truncating toward zero; NaN and negatives give 0,
// values at or above 2^64 give the largest value.
[[nodiscard]] constexpr std::uint64_t saturate_to_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 2.0 * kTwoPow63) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// 2^52 as a double: below it in magnitude a double's truncation and its fraction are exact.
inline constexpr double kTwoPow52 = 4503599627370496.0;

// Rounds half away from zero, then converts with saturation (NaN gives 0). The same as
// std::round, without the library call that the welds and grid keys would make per coordinate:
// below 2^52 the truncation and the remaining fraction are exact, so comparing the fraction with
// one half decides exactly as std::round does.
[[nodiscard]] inline std::int64_t round_to_i64(double v) noexcept {
  if (!(std::fabs(v) < kTwoPow52)) return saturate_to_i64(std::round(v));
  const auto i = static_cast<std::int64_t>(v);
  const double fraction = v - static_cast<double>(i);
  // Added as flags rather than taken as branches: for coordinates the two ways are equally likely.
  return i + static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
}
[[nodiscard]] inline std::int32_t round_to_i32(double v) noexcept {
  if (!(std::fabs(v) < kTwoPow52)) return saturate_to_i32(std::round(v));
  const std::int64_t i = round_to_i64(v);
  return i > std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
         : i < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                         : static_cast<std::int32_t>(i);
}
// The same with the rounding done in single precision (for keys formed from 32-bit products): a
// float's nearest integer, half away from zero, is the same number whether found in single or in
// double precision.
[[nodiscard]] inline std::int32_t round_to_i32(float v) noexcept { return round_to_i32(static_cast<double>(v)); }

// Snaps a coordinate onto the 2^-16 grid: times 65536, rounded half away from zero, divided by
// 65536, stored as a 32-bit float. Repairs that move or create vertices put them there.
[[nodiscard]] inline float snap_to_grid16(double v) noexcept {
  return static_cast<float>(std::round(v * 65536.0) / 65536.0);
}
// The same, staying in double precision.
[[nodiscard]] inline double snap_to_grid16_f64(double v) noexcept { return std::round(v * 65536.0) / 65536.0; }

// Minimum and maximum that ignore a NaN operand (a NaN never replaces a number).
[[nodiscard]] inline double nan_min(double a, double b) noexcept { return std::fmin(a, b); }
[[nodiscard]] inline double nan_max(double a, double b) noexcept { return std::fmax(a, b); }
[[nodiscard]] inline float nan_min(float a, float b) noexcept { return std::fmin(a, b); }
[[nodiscard]] inline float nan_max(float a, float b) noexcept { return std::fmax(a, b); }

}  // namespace korvo::geometry
