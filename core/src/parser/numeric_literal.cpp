/*
 * Reads STEP numbers from the front of a text. One scanner checks the syntax and gathers sign,
 * digits and exponent in a single pass, and the public readers build on its result. Integers are
 * computed exactly in 64 bits; reals take a short exact route when their digits and scale allow,
 * and otherwise go to fast_float. Two readers return the end offset so the caller can go on from
 * there, while parse_step_real demands that the text hold one number and nothing else but outer
 * white space.
 */
#include <fast_float/fast_float.h>

#include <cmath>
#include <limits>

#include "korvo/core/step_number.hpp"

namespace korvo::core {

namespace {

// Each power up to 1e22 is exactly representable as a double, which the short route in
// read_step_number depends on.
constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// What the literal scanner learnt about one literal.
struct Literal {
  std::size_t end = 0;
  bool negative = false;
  bool has_sign = false;
  bool is_real = false;
  std::size_t digits = 0;      // integer and fraction digits together
  std::uint64_t mantissa = 0;  // the digits as one integer, meaningful while digits <= 19
  std::int64_t fraction = 0;   // fraction digits
  std::int64_t exponent = 0;   // exponent value, magnitude capped at 1048576
};

inline bool is_delimiter_at(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return true;
  const char c = s[i];
  if ((c >= 9 && c <= 13) || c == ' ' || c == ')' || c == ',') return true;
  return c == '/' && i + 1 < s.size() && s[i + 1] == '*';
}

std::optional<Literal> scan_literal(std::string_view s) noexcept {
  Literal lit;
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    lit.negative = s[i] == '-';
    lit.has_sign = true;
    ++i;
  }
  for (; i < n && is_digit(s[i]); ++i) {
    // Nineteen digits always fit in 64 unsigned bits. Later ones are counted but not added, and
    // leading zeros count too.
    if (++lit.digits <= 19) lit.mantissa = lit.mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (i < n && s[i] == '.') {
    lit.is_real = true;
    ++i;
    for (; i < n && is_digit(s[i]); ++i) {
      if (++lit.digits <= 19) lit.mantissa = lit.mantissa * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++lit.fraction;
    }
  }
  // Refuses a lone sign or point, yet lets both ".5" and "5." through.
  if (lit.digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'E' || s[i] == 'e')) {
    lit.is_real = true;
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= n || !is_digit(s[i])) return std::nullopt;
    std::int64_t e = 0;
    for (; i < n && is_digit(s[i]); ++i) {
      // Capping keeps an exponent of any length from overflowing: 9999999 is cut to 1048576 and
      // further digits leave it there.
      if (e < 1048576) e = e * 10 + (s[i] - '0');
      if (e > 1048576) e = 1048576;
    }
    lit.exponent = exp_negative ? -e : e;
  }
  if (!is_delimiter_at(s, i)) return std::nullopt;
  lit.end = i;
  return lit;
}

// Correctly rounded conversion of the literal's bytes; the platform parser refuses a leading '+',
// which adds nothing to the value.
template <class Float>
std::optional<Float> convert(std::string_view literal) noexcept {
  if (!literal.empty() && literal.front() == '+') literal.remove_prefix(1);
  Float value{};
  const char* first = literal.data();
  const char* last = first + literal.size();
  const auto result = fast_float::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::pair<StepNumber, std::size_t>> read_step_number(std::string_view bytes) noexcept {
  const auto lit = scan_literal(bytes);
  if (!lit) return std::nullopt;
  const std::string_view text = bytes.substr(0, lit->end);
  if (!lit->is_real) {
    // Up to 18 digits stay below the 64-bit limit, so neither the cast nor the negation can
    // overflow.
    if (lit->digits <= 18) {
      const auto m = static_cast<std::int64_t>(lit->mantissa);
      return std::pair{StepNumber{StepNumber::Integer{lit->negative ? -m : m}}, lit->end};
    }
    // Accumulate towards the negative side so that the smallest 64-bit value is representable.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    for (std::size_t i = lit->has_sign ? 1 : 0; i < lit->end; ++i) {
      const int d = text[i] - '0';
      // Tests before multiplying. The limit ends in 8, so after 922337203685477580 a last digit of
      // 8 still fits and 9 is refused.
      if (acc < kMin / 10 || (acc == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
      acc = acc * 10 - d;
    }
    if (!lit->negative) {
      // 9223372036854775808 has a 64-bit form only with a minus sign.
      if (acc == kMin) return std::nullopt;
      acc = -acc;
    }
    return std::pair{StepNumber{StepNumber::Integer{acc}}, lit->end};
  }
  // For 12.5E3 the mantissa is 125, the fraction 1 and the exponent 3, so the scale is 2 and the
  // value 125 * 100.
  const std::int64_t scale = lit->exponent - lit->fraction;
  double value;
  // Mantissa and power are both exact here, so the single multiplication or division rounds once
  // and the result is correctly rounded. Negative scales divide because 0.1 and its powers are not
  // exact.
  if (lit->digits <= 19 && lit->mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    value = static_cast<double>(lit->mantissa);
    value = scale >= 0 ? value * kPow10[scale] : value / kPow10[-scale];
    // Negating last keeps the sign of "-0.0".
    if (lit->negative) value = -value;
  } else {
    // Works from the text, as the mantissa lacks any digits past the nineteenth.
    const auto converted = convert<double>(text);
    if (!converted) return std::nullopt;
    value = *converted;
  }
  if (std::isinf(value)) return std::pair{StepNumber{StepNumber::RealOutOfRange{text}}, lit->end};
  return std::pair{StepNumber{StepNumber::Real{value}}, lit->end};
}

template <class Float>
std::optional<std::pair<Float, std::size_t>> parse_step_numeric_as(std::string_view bytes) noexcept {
  const auto lit = scan_literal(bytes);
  if (!lit) return std::nullopt;
  // Converts straight to the target type; going through double would round a float twice.
  const auto value = convert<Float>(bytes.substr(0, lit->end));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return std::pair{*value, lit->end};
}

// The template body is visible only here, so these two instantiations are what other sources can
// link against.
template std::optional<std::pair<double, std::size_t>> parse_step_numeric_as<double>(std::string_view) noexcept;
template std::optional<std::pair<float, std::size_t>> parse_step_numeric_as<float>(std::string_view) noexcept;

std::optional<double> parse_step_real(std::string_view bytes) noexcept {
  const auto blank = [](char c) { return (c >= 9 && c <= 13) || c == ' '; };
  while (!bytes.empty() && blank(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && blank(bytes.back())) bytes.remove_suffix(1);
  if (bytes.empty()) return std::nullopt;
  const auto lit = scan_literal(bytes);
  if (!lit || lit->end != bytes.size()) return std::nullopt;
  const auto value = convert<double>(bytes);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

}  // namespace korvo::core
