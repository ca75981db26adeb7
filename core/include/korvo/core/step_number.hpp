// STEP INTEGER and REAL literals (ISO 10303-21), read by three readers that share one literal
// scanner. A literal is: optional sign, digits with an optional point and fraction (at least one
// digit in all), an optional exponent (E or e, optional sign, at least one digit); it must be
// followed by the end of the text, white space (bytes 9-13, 32), ')' or ',' or a comment opener
// "/*". None of the readers allocates; a text they do not accept gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace korvo::core {

// The number read by read_step_number.
struct StepNumber {
  struct Integer {
    std::int64_t value;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Real {
    double value;  // finite
    friend bool operator==(const Real&, const Real&) = default;
  };
  // A real literal whose nearest double is infinite: the literal's text, sign included.
  struct RealOutOfRange {
    std::string_view text;
    friend bool operator==(const RealOutOfRange&, const RealOutOfRange&) = default;
  };
  std::variant<Integer, Real, RealOutOfRange> value;
};

// One number at the start of the bytes (no blank skipped) with the offset just past the literal.
// Integers outside the signed 64-bit range give none.
[[nodiscard]] std::optional<std::pair<StepNumber, std::size_t>> read_step_number(std::string_view bytes) noexcept;

// One number at the start of the bytes as a double (float for the 32-bit instance), with the end
// offset. Integers become their nearest float; a value beyond the type's range gives none.
template <class Float>
[[nodiscard]] std::optional<std::pair<Float, std::size_t>> parse_step_numeric_as(std::string_view bytes) noexcept;

[[nodiscard]] inline std::optional<std::pair<double, std::size_t>> parse_step_numeric(std::string_view bytes) noexcept {
  return parse_step_numeric_as<double>(bytes);
}

// The whole text, blanks (bytes 9-13, 32) around it allowed, as one double.
[[nodiscard]] std::optional<double> parse_step_real(std::string_view bytes) noexcept;

}  // namespace korvo::core
