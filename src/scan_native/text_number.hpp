#pragma once
// Decimal numbers in point files: an optional sign, digits with an optional fraction and an optional
// exponent ("inf" and "nan" are read too, and count as non-finite where that matters).

#include <cstdint>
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

// `read_number` for the tokens that are not plain decimals (exponents, long digit runs, "inf",
// "nan", a leading '+', not a number at all): as `parse_decimal` has them.
[[nodiscard, gnu::noinline]] inline std::optional<double> read_number_general(const char*& p, const char* end) noexcept {
  const char* first = p;
  bool plain = true;
  if (*first == '+') {
    ++first;
    plain = first != end && !is_space(static_cast<unsigned char>(*first)) && *first != '-' && *first != '+';
  }
  if (plain) {
    double value = 0;
    const auto r = fast_float::from_chars(first, end, value);
    if (r.ec == std::errc() && (r.ptr == end || is_space(static_cast<unsigned char>(*r.ptr)))) {
      p = r.ptr;
      return value;
    }
  }
  while (p != end && !is_space(static_cast<unsigned char>(*p))) ++p;
  return std::nullopt;
}

// Reads the token that begins at `p` (not whitespace) and moves `p` to its end (the next whitespace
// or `end`): what `parse_decimal` gives for that token, without finding the token's end first.
[[nodiscard]] inline std::optional<double> read_number(const char*& p, const char* end) noexcept {
  // Plain decimals such as "-1234.567", nearly every token of a point file, are read here. Their
  // digits (at most 19, so at most 19 after the point) make an integer; while it is at most 2^53 it
  // is an exact double, every power of ten up to 1e19 is one too, and one division of the two is
  // the correctly rounded value, which is what any exact reader gives.
  static constexpr double kPow10[20] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (negative) ++q;
  // m wraps past 20 digits, but then it is not used.
  std::uint64_t m = 0;
  const char* const whole = q;
  while (q != end && static_cast<unsigned>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
  std::ptrdiff_t digits = q - whole;
  std::ptrdiff_t fraction = 0;
  if (q != end && *q == '.') {
    const char* const part = ++q;
    while (q != end && static_cast<unsigned>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    fraction = q - part;
    digits += fraction;
  }
  if (digits >= 1 && digits <= 19 && m <= (std::uint64_t{1} << 53) && (q == end || is_space(static_cast<unsigned char>(*q)))) {
    double v = static_cast<double>(m);
    if (fraction > 0) v /= kPow10[fraction];
    p = q;
    return negative ? -v : v;
  }
  return read_number_general(p, end);
}

}  // namespace ostrel::scan_native
