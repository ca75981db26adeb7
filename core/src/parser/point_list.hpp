#pragma once
// The generic coordinate-list reader behind StepRecord::point_at: two or three numbers of a point
// list that begins just after its '(' at offset 0 of the text, with white space and comments around
// every number.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "parser/text_rules.hpp"

namespace korvo::core::parser {

// read_number(text) -> optional pair (double, end offset). Returns (x, y, z) and the offset just past
// the list's closing ')'; z is 0 for a list of two.
template <class ReadNumber>
std::optional<std::pair<std::array<double, 3>, std::size_t>> parse_point_coordinates_end(std::string_view text,
                                                                                           ReadNumber&& read_number) {
  std::array<double, 3> values{0.0, 0.0, 0.0};
  std::size_t pos = 0;
  const auto coordinate = [&](std::size_t k) -> bool {
    const auto start = text_rules::skip_ws_comments(text, pos);
    if (!start || *start >= text.size()) return false;
    const auto number = read_number(text.substr(*start));
    if (!number) return false;
    const auto end = text_rules::skip_ws_comments(text, *start + number->second);
    if (!end) return false;
    values[k] = number->first;
    pos = *end;
    return true;
  };
  if (!coordinate(0) || pos >= text.size() || text[pos] != ',') return std::nullopt;
  ++pos;
  if (!coordinate(1) || pos >= text.size()) return std::nullopt;
  if (text[pos] == ',') {
    ++pos;
    if (!coordinate(2) || pos >= text.size() || text[pos] != ')') return std::nullopt;
  } else if (text[pos] != ')') {
    return std::nullopt;
  }
  return std::pair{values, pos + 1};
}

}  // namespace korvo::core::parser
