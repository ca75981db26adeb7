// Character classes of the names an edit log writes into records: keywords, enumerations and the
// IFC entity names a log may give a created or retyped entity.
#pragma once

#include <algorithm>
#include <string_view>

#include "korvo/core/unicode.hpp"

namespace korvo::exports::step_log::names {

[[nodiscard]] constexpr bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
[[nodiscard]] constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_word(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_'; }

// "IFC" in any case, a letter, then letters, digits and underscores ("IfcWall", "IFCWALL").
[[nodiscard]] inline bool is_entity_name(std::string_view t) noexcept {
  if (t.size() < 4 || !core::unicode::equals_ascii_ignore_case(t.substr(0, 3), "IFC") || !is_letter(t[3])) {
    return false;
  }
  return std::all_of(t.begin() + 4, t.end(), is_word);
}

}  // namespace korvo::exports::step_log::names
