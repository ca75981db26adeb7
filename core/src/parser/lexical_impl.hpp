// Inline lexical helpers shared by the raw-text readers of the parser (white space, comments,
// escaped quotes). The rules are those documented in entity_scanner.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "parser/byte_search.hpp"

namespace korvo::core::lexical_impl {

inline bool is_ws(char c) noexcept { return (c >= 9 && c <= 13) || c == ' '; }

inline bool is_ident(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An apostrophe preceded by '\', 'S', '\'.
inline bool is_escaped_quote(std::string_view text, std::size_t q) noexcept {
  return q >= 3 && text[q - 3] == '\\' && text[q - 2] == 'S' && text[q - 1] == '\\';
}

// From an opening quote at `open`: the offset of the first quote after it that is neither escaped
// nor doubled, or none when the string never closes.
inline std::optional<std::size_t> closing_quote(std::string_view text, std::size_t open) noexcept {
  std::size_t from = open + 1;
  for (;;) {
    const std::size_t q = bytes::find1(text, from, '\'');
    if (q == bytes::npos) return std::nullopt;
    if (is_escaped_quote(text, q)) {
      from = q + 1;
      continue;
    }
    if (q + 1 < text.size() && text[q + 1] == '\'') {
      from = q + 2;
      continue;
    }
    return q;
  }
}

// Offset just past the complete comment opening at `off`, or none.
inline std::optional<std::size_t> skip_comment(std::string_view text, std::size_t off) noexcept {
  const std::size_t n = text.size();
  if (off + 4 > n || text[off] != '/' || text[off + 1] != '*') return std::nullopt;
  std::size_t from = off + 2;
  for (;;) {
    const std::size_t s = bytes::find1(text, from, '*');
    if (s == bytes::npos || s + 1 >= n) return std::nullopt;
    if (text[s + 1] == '/') return s + 2;
    from = s + 1;
  }
}

// Skips white space and complete comments; none at an unterminated comment.
inline std::optional<std::size_t> skip_ws_comments(std::string_view text, std::size_t pos) noexcept {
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

}  // namespace korvo::core::lexical_impl
