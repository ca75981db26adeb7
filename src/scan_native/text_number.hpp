#pragma once
// Decimal numbers in point files: an optional sign, digits with an optional fraction and an optional
// exponent ("inf" and "nan" are read too, and count as non-finite where that matters).

#include <optional>
#include <string_view>

#include <fast_float/fast_float.h>

namespace ostrel::scan_native {

[[nodiscard]] inline std::optional<double> parse_decimal(std::string_view token) noexcept {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  // A leading '+' is allowed, but only in front of a number that carries no sign of its own.
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  double value = 0;
  const auto r = fast_float::from_chars(first, last, value);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return value;
}

// Whitespace of point files: tab, line feed, vertical tab, form feed, carriage return and space.
[[nodiscard]] constexpr bool is_space(unsigned char c) noexcept { return c == 32 || (c >= 9 && c <= 13); }

}  // namespace ostrel::scan_native
