#include "korvo/geometry/decimal.hpp"

#include <charconv>
#include <cmath>

namespace korvo::geometry {

std::string decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision gives the shortest digits that round-trip. The longest
  // such text (the smallest subnormal) has 327 characters.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace korvo::geometry
