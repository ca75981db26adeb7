// Script-like values: conversions between the web application's numbers and texts and STEP tokens.
//
// The number text follows ECMAScript's Number::toString (radix 10): the shortest round-trip digits
// (taken from std::to_chars, which gives the shortest, nearest rendering, unless a short decimal
// is found directly), placed by the position of the decimal point.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_js_space(char32_t c) noexcept { return c == 0xFEFF || core::unicode::is_white_space(c); }

// The decimal grammar of the script language's StringToNumber (sign, digits, point, exponent):
// the correctly rounded value, or NaN.
double decimal_to_number(std::string_view t) {
  bool negative = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::size_t body = i;
  std::size_t int_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return kNaN;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return kNaN;
  }
  if (i != t.size()) return kNaN;
  const std::string_view digits = t.substr(body);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity for a huge value, zero for a tiny one. Which one is told by
    // the decimal exponent of the first significant digit.
    std::int64_t exponent = 0;
    const std::size_t e_at = digits.find_first_of("eE");
    if (e_at != std::string_view::npos) {
      std::size_t j = e_at + 1;
      bool exp_negative = false;
      if (j < digits.size() && (digits[j] == '+' || digits[j] == '-')) exp_negative = digits[j++] == '-';
      for (; j < digits.size(); ++j) {
        exponent = std::min<std::int64_t>(exponent * 10 + (digits[j] - '0'), std::int64_t{1} << 40);
      }
      if (exp_negative) exponent = -exponent;
    }
    const std::string_view mantissa = digits.substr(0, e_at);
    const std::size_t point = mantissa.find('.');
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) {
      value = 0;
    } else {
      const std::int64_t point_at = static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
      const std::int64_t at = static_cast<std::int64_t>(first);
      const std::int64_t magnitude = exponent + (at < point_at ? point_at - at - 1 : point_at - at);
      value = magnitude > 0 ? kInf : 0.0;
    }
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return kNaN;
  }
  return negative ? -value : value;
}

// "0x"/"0o"/"0b" integers: an unsigned 64-bit value in the radix, or NaN.
double radix_to_number(std::string_view rest, unsigned radix) {
  if (rest.empty() || rest == "+" || rest == "-") return kNaN;
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return kNaN;
  std::uint64_t value = 0;
  for (const char c : rest) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return kNaN;
    }
    if (digit >= radix) return kNaN;
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) return kNaN;
    value = value * radix + digit;
  }
  return static_cast<double>(value);
}

double string_to_number(std::string_view text) {
  const std::string_view t = js_trim(text);
  if (t.empty()) return 0;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = t[1];
    if (p == 'x' || p == 'X') return radix_to_number(t.substr(2), 16);
    if (p == 'o' || p == 'O') return radix_to_number(t.substr(2), 8);
    if (p == 'b' || p == 'B') return radix_to_number(t.substr(2), 2);
  }
  if (t == "Infinity" || t == "+Infinity") return kInf;
  if (t == "-Infinity") return -kInf;
  for (const char c : t) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return kNaN;
  }
  return decimal_to_number(t);
}

void append_js_string(std::string& out, const Json& value);

void append_array(std::string& out, const Json& array) {
  bool first = true;
  for (const Json& item : array) {
    if (!first) out.push_back(',');
    first = false;
    if (!item.is_null()) append_js_string(out, item);
  }
}

void append_js_string(std::string& out, const Json& value) {
  if (const auto n = json_number(value)) {
    append_js_number(out, *n);
  } else if (value.is_null()) {
    out += "null";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    append_array(out, value);
  } else {
    out += "[object Object]";
  }
}

void append_jsval(std::string& out, const JsVal& value, bool top) {
  switch (value.kind) {
    case JsVal::Kind::Null:
      if (top) out += "null";
      break;
    case JsVal::Kind::Number:
      append_js_number(out, value.number);
      break;
    case JsVal::Kind::String:
      out += value.text;
      break;
    case JsVal::Kind::List: {
      bool first = true;
      for (const JsVal& item : value.items) {
        if (!first) out.push_back(',');
        first = false;
        append_jsval(out, item, false);
      }
      break;
    }
  }
}

}  // namespace

std::string_view js_trim(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const core::unicode::DecodedChar d = core::unicode::decode_utf8(text, start);
    if (!d.valid || !is_js_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t from = end - 1;
    while (from > start && end - from < 4 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    const core::unicode::DecodedChar d = core::unicode::decode_utf8(text, from);
    if (!d.valid || from + d.length != end || !is_js_space(d.code_point)) break;
    end = from;
  }
  return text.substr(start, end - start);
}

std::optional<double> json_number(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  if (value.is_object()) {
    const auto it = value.find("__nonFiniteNumber");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s == "NaN") return kNaN;
    if (s == "Infinity") return kInf;
    if (s == "-Infinity") return -kInf;
  }
  return std::nullopt;
}

double js_to_number(const Json& value) {
  if (const auto n = json_number(value)) return *n;
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return string_to_number(value.get_ref<const std::string&>());
  if (value.is_array()) {
    if (value.empty()) return 0;
    if (value.size() == 1) return string_to_number(json_to_js_string(value[0]));
    return kNaN;
  }
  return kNaN;
}

std::string json_to_js_string(const Json& value) {
  std::string out;
  append_js_string(out, value);
  return out;
}

namespace {

// The shortest round-trip digits of a positive x that few decimals write exactly (1.5, 0.25,
// 12.375, 2400), found without the general algorithm: logs hold such numbers by the hundred
// thousand. For k = 0, 1, ... the decimals with k places next to x * 10^k are tried; the first that
// reads back as x is the answer. While 10^k times x's spacing is at most 1/4 and x * 10^k stays
// below 2^50, every decimal of k places that reads back as x lies within 3/8 of the computed
// x * 10^k, so it is one of the three tried, and no two of them can read back as x: the first
// found is the only one with the fewest places, which are the fewest digits. False (`digits`
// untouched) once those bounds are left without an answer.
bool short_decimal(double x, char* digits, int& count, int& exponent) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  if (!(x > 0) || x >= kLimit) return false;
  // The distance to the next double up: x is positive and finite, so one more in its bits.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  ++bits;
  double next = 0;
  std::memcpy(&next, &bits, sizeof next);
  const double spacing = next - x;
  for (int places = 0; places < static_cast<int>(std::size(kPow10)); ++places) {
    const double scale = kPow10[places];
    if (spacing * scale > 0.25) return false;
    const double product = x * scale;
    if (product >= kLimit) return false;
    const auto nearest = static_cast<std::int64_t>(std::nearbyint(product));
    for (std::int64_t candidate = nearest - 1; candidate <= nearest + 1; ++candidate) {
      if (candidate <= 0 || static_cast<double>(candidate) / scale != x) continue;
      char text[24];
      const auto written = std::to_chars(text, text + sizeof text, candidate);
      int length = static_cast<int>(written.ptr - text);
      exponent = length - 1 - places;
      while (length > 1 && text[length - 1] == '0') --length;
      std::memcpy(digits, text, static_cast<std::size_t>(length));
      count = length;
      return true;
    }
  }
  return false;
}

}  // namespace

void append_js_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (x == 0) {
    out.push_back('0');
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Put together on the stack and appended once: numbers are written by the hundred thousand.
  char text[64];
  std::size_t n_out = 0;
  if (x < 0) {
    text[n_out++] = '-';
    x = -x;
  }
  // The shortest round-trip digits (no point, no trailing zeros) and the exponent of the first.
  char digits[32];
  int k = 0;
  int exponent = 0;
  if (!short_decimal(x, digits, k, exponent)) {
    // Shortest round-trip rendering "d[.ddd]e±x".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const char* const end = result.ptr;
    const char* p = buffer;
    for (; p != end && *p != 'e'; ++p) {
      if (*p != '.') digits[k++] = *p;
    }
    // The exponent: 'e', a sign, then digits.
    bool negative_exponent = false;
    if (p != end) ++p;
    if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
  }
  const int n = exponent + 1;
  const auto put = [&](const char* from, int count) {
    std::memcpy(text + n_out, from, static_cast<std::size_t>(count));
    n_out += static_cast<std::size_t>(count);
  };
  const auto zeros = [&](int count) {
    std::memset(text + n_out, '0', static_cast<std::size_t>(count));
    n_out += static_cast<std::size_t>(count);
  };
  if (k <= n && n <= 21) {
    put(digits, k);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put(digits, n);
    text[n_out++] = '.';
    put(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    text[n_out++] = '0';
    text[n_out++] = '.';
    zeros(-n);
    put(digits, k);
  } else {
    text[n_out++] = digits[0];
    if (k > 1) {
      text[n_out++] = '.';
      put(digits + 1, k - 1);
    }
    text[n_out++] = 'e';
    text[n_out++] = exponent >= 0 ? '+' : '-';
    const auto written = std::to_chars(text + n_out, text + sizeof text, exponent >= 0 ? exponent : -exponent);
    n_out = static_cast<std::size_t>(written.ptr - text);
  }
  out.append(text, n_out);
}

std::string js_number_to_string(double x) {
  std::string out;
  append_js_number(out, x);
  return out;
}

void append_step_real(std::string& out, double x) {
  const std::size_t start = out.size();
  append_js_number(out, x);
  const std::size_t e_at = out.find('e', start);
  if (e_at != std::string::npos) {
    out[e_at] = 'E';
    if (out.find('.', start) > e_at) out.insert(e_at, 1, '.');
    return;
  }
  if (out.find('.', start) == std::string::npos) out.push_back('.');
}

std::string format_step_real(double x) {
  std::string out;
  append_step_real(out, x);
  return out;
}

std::expected<std::string, Unwritable> to_step_real(double x) {
  if (!std::isfinite(x)) {
    return std::unexpected(
        Unwritable{"Cannot write " + js_number_to_string(x) + " as a STEP REAL: it has no finite value"});
  }
  return format_step_real(x);
}

std::string integral_token(double x) {
  if (std::fabs(x) < 1e21) return js_number_to_string(x);
  return format_step_real(x);
}

std::string JsVal::js_string() const {
  std::string out;
  append_jsval(out, *this, true);
  return out;
}

std::uint8_t type_code(double value) noexcept {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 255) return 255;
  return static_cast<std::uint8_t>(value);
}

}  // namespace korvo::exports::step_log
