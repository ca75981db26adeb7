// Real numbers written the way the web application writes them, so that an edit made on the page
// and the same value generated here produce the same file bytes.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::jsval {

namespace {

// Number::toString for a finite, non-zero, positive number.
std::string ecmascript_text(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // d[.ddd]e±xx
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits x 10^n
  std::string out;
  if (k <= n && n <= 21) {
    out = digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

}  // namespace

std::string format_step_real(double value) {
  if (!std::isfinite(value) || value == 0.0) return "0.";
  std::string text = ecmascript_text(std::fabs(value));
  if (value < 0) text.insert(text.begin(), '-');
  const std::size_t e = text.find('e');
  if (e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    if (mantissa.find('.') == std::string::npos) mantissa.push_back('.');
    return mantissa + "E" + text.substr(e + 1);
  }
  if (text.find('.') == std::string::npos) text.push_back('.');
  return text;
}

}  // namespace korvo::exports::step_log::jsval
