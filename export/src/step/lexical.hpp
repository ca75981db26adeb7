// Byte-level helpers of the STEP writers: white space, comments, digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "korvo/core/entity_scanner.hpp"

namespace korvo::exports::lex {

inline bool is_ws(char c) noexcept { return (c >= 9 && c <= 13) || c == ' '; }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_keyword_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_';
}

// Just past the complete comment opening at `at` ("/*" with at least two bytes after it), or none.
inline std::optional<std::size_t> skip_comment(std::string_view text, std::size_t at) noexcept {
  return core::lexical::skip_step_comment(text, at);
}

// Past white space and complete comments from `pos`; none at a comment that does not close.
// A "/" that does not open a comment stops the walk.
inline std::optional<std::size_t> skip_trivia(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  for (;;) {
    while (pos < n && is_ws(text[pos])) ++pos;
    if (pos + 1 < n && text[pos] == '/' && text[pos + 1] == '*') {
      const auto after = skip_comment(text, pos);
      if (!after) return std::nullopt;
      pos = *after;
      continue;
    }
    return pos;
  }
}

// An unsigned 32-bit decimal number with at least one digit and nothing else.
inline std::optional<std::uint32_t> parse_u32(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A plain reference: "#" and digits that fit in 32 bits, nothing else.
inline std::optional<std::uint32_t> parse_ref(std::string_view text) noexcept {
  if (text.size() < 2 || text[0] != '#') return std::nullopt;
  return parse_u32(text.substr(1));
}

inline std::string_view trim_ws(std::string_view t) noexcept {
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace korvo::exports::lex

namespace korvo::exports::step_index {
// The keyword of a record's text as written (empty when it has none), as the index offers it.
[[nodiscard]] std::string_view record_keyword(std::string_view record) noexcept;
}  // namespace korvo::exports::step_index
