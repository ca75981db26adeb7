#pragma once

// The resolved units of one file, and the display symbol of a conversion-based unit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::core {

class EntityDecoder;

struct UnitScales {
  std::optional<std::uint32_t> project_id;
  // The IfcMeasureWithUnit whose length factor is unusable; the caller refuses the model's geometry.
  std::optional<std::uint32_t> unusable_length_factor;
  double length_unit_scale = 1.0;       // metres per project length unit (+inf: factor overflowed)
  double plane_angle_to_radians = 1.0;  // radians per project plane-angle unit

  // Answers from the caller's decoder when the quick readers settle both scales; otherwise indexes
  // the whole content once more and reads the full variants on a decoder of its own.
  [[nodiscard]] static UnitScales resolve(std::string_view content, std::optional<std::uint32_t> project_id,
                                          EntityDecoder& decoder);

  friend bool operator==(const UnitScales&, const UnitScales&) = default;
};

// "ft" for FOOT, "°" for DEGREE, ...; any other name comes back without apostrophes and trimmed.
[[nodiscard]] std::string conversion_unit_symbol(std::string_view name);

}  // namespace korvo::core
