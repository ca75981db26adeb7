// Numbers in the engine's messages: plain decimal notation with the fewest digits that read back
// to the same double, never an exponent; "NaN", "inf" and "-inf" for the special values.
// 200.0 prints "200", 0.1 prints "0.1", 1e21 prints "1000000000000000000000", -0.0 prints "-0".
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvo::geometry {

[[nodiscard]] std::string decimal_text(double value);

// Wraps a double so that fmt prints it as decimal_text does: fmt::format("{}", Decimal{v}).
struct Decimal {
  double value;
};

}  // namespace korvo::geometry

template <>
struct fmt::formatter<korvo::geometry::Decimal> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(korvo::geometry::Decimal d, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(korvo::geometry::decimal_text(d.value), ctx);
  }
};
