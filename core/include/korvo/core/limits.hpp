#pragma once

// Rendering limits of nested complex properties. The walker that renders a complex property as one
// line owns a budget, and renders every nesting level and member through these helpers so that the
// text stays bounded in length and depth.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvo::core::limits::complex_property {

// Deepest nesting level the walker renders.
inline constexpr std::size_t kMaxDepth = 8;
// Characters charged per member on top of its name and value.
inline constexpr std::size_t kMemberOverhead = 16;
inline constexpr std::string_view kMemberSeparator = ", ";
inline constexpr std::string_view kNameValueSeparator = ": ";
inline constexpr std::string_view kBudgetMarker = "(truncated: nested properties over the walk budget)";

struct ComplexPropertyBudget {
  std::size_t visited = 0;    // members visited so far (kept by the walker)
  std::size_t remaining = 0;  // UTF-8 bytes still available; never wraps below 0
  std::size_t truncated = 0;  // levels rendered as truncated

  void charge(std::size_t bytes) noexcept { remaining = bytes >= remaining ? 0 : remaining - bytes; }
};

// One member: "name: value" (or the value alone for an empty name); none for an empty value. The
// budget is charged name + value + 16 always, and the returned text's length again.
[[nodiscard]] std::optional<std::string> member_part(ComplexPropertyBudget& budget, std::string_view name,
                                                     std::string_view value);

// One level: the members joined by ", "; when truncated, followed by a blank and the budget marker
// (the marker alone without members). Charges the returned text, except the bare marker.
[[nodiscard]] std::optional<std::string> level_value(ComplexPropertyBudget& budget,
                                                     std::span<const std::string> members, bool truncated);

// "(truncated: nesting deeper than 8 levels)".
[[nodiscard]] std::string complex_property_depth_marker();

}  // namespace korvo::core::limits::complex_property
