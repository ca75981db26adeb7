#pragma once

// Unit names as text: the SI prefix table, the conversion-based length names, and the reading of
// free-text unit labels such as the map unit of a coordinate reference system.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::core::unit_labels {

struct SiPrefix {
  std::string_view name;    // the enumeration text, e.g. "MILLI"
  std::string_view symbol;  // display symbol, e.g. "m"
  double factor;
};

// The US survey foot in metres: 1200/3937.
inline constexpr double kUsSurveyFoot = 1200.0 / 3937.0;

// The row of the SI prefix table whose name equals the text byte for byte, or nullptr.
[[nodiscard]] const SiPrefix* si_prefix(std::string_view name) noexcept;
// All 16 rows, ATTO to EXA.
[[nodiscard]] std::span<const SiPrefix> si_prefixes() noexcept;

// Metres per unit of a conversion-based length unit known by name (FOOT, FEET, INCH, YARD, MILE, also
// quoted), after full Unicode upper-casing; no trimming.
[[nodiscard]] std::optional<double> get_conversion_based_unit_factor(std::string_view name);

// Upper-case ASCII tokens of a label: cut at every byte that is not an ASCII letter or digit.
[[nodiscard]] std::vector<std::string> unit_label_tokens(std::string_view label);

// Exactly one foot token (FT, FOOT, FEET) and, around it, US; USSURVEY; US SURVEY; or SURVEY US.
[[nodiscard]] bool is_us_survey_foot_tokens(std::span<const std::string> tokens) noexcept;

// An upper-case label without separators: the US survey foot spellings, conversion-based names, and
// METRE/METER with an optional SI prefix name before it.
[[nodiscard]] std::optional<double> resolve_exact_unit_label(std::string_view label);

// Metres per unit of a free-text label ("Millimetres" 0.001, "US survey foot", "feet", "inches"...).
[[nodiscard]] std::optional<double> infer_map_unit_scale(std::string_view label);

}  // namespace korvo::core::unit_labels
