/*
 * Builds the display text of nested properties while charging the work to a budget shared through
 * the reference passed in. Single members are turned into text first, then the members of one
 * level are joined, with a marker where the level was cut short.
 */
#include "korvo/core/limits.hpp"

#include <fmt/format.h>

namespace korvo::core::limits::complex_property {
namespace {

std::string join(std::span<const std::string> members) {
  std::string out;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k > 0) out.append(kMemberSeparator);
    out.append(members[k]);
  }
  return out;
}

}  // namespace

std::optional<std::string> member_part(ComplexPropertyBudget& budget, std::string_view name,
                                       std::string_view value) {
  // Charged before the empty check, so members without a value use up budget too.
  budget.charge(name.size() + value.size() + kMemberOverhead);
  if (value.empty()) return std::nullopt;
  std::string text;
  if (name.empty()) {
    text = value;
  } else {
    text.reserve(name.size() + kNameValueSeparator.size() + value.size());
    text.append(name).append(kNameValueSeparator).append(value);
  }
  budget.charge(text.size());
  return text;
}

// For a complete level without members there is no value, but a truncated one always yields at
// least the marker, so the loss stays visible.
std::optional<std::string> level_value(ComplexPropertyBudget& budget, std::span<const std::string> members,
                                       bool truncated) {
  if (truncated) {
    ++budget.truncated;
    if (members.empty()) return std::string(kBudgetMarker);
    std::string text = join(members);
    text.push_back(' ');
    text.append(kBudgetMarker);
    budget.charge(text.size());
    return text;
  }
  if (members.empty()) return std::nullopt;
  std::string text = join(members);
  budget.charge(text.size());
  return text;
}

std::string complex_property_depth_marker() {
  return fmt::format("(truncated: nesting deeper than {} levels)", kMaxDepth);
}

}  // namespace korvo::core::limits::complex_property
