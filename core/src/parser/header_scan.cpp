/*
 * Locates keywords and matching parentheses in raw STEP text and, from both, the offset where the
 * data section's records begin. The two scanners go byte by byte but jump over quoted strings and
 * comments, so nothing inside those can match or change the depth. A string or comment that never
 * closes ends the search without a result.
 */
#include <algorithm>

#include "korvo/core/step_header.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"

namespace korvo::core {

using lexical_impl::is_ident;

namespace {

inline char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// Returns the offset of the keyword and that of the '(' or ';' after it, with white space and
// comments allowed between: "DATA ;" gives 0 and 5.
std::optional<std::pair<std::size_t, std::size_t>> find_keyword_then(std::string_view text,
                                                                     std::string_view keyword,
                                                                     FollowedBy mode) noexcept {
  const std::size_t n = text.size();
  const std::size_t m = keyword.size();
  // An empty keyword must stop here, as its first byte is read next.
  if (m == 0 || m > n) return std::nullopt;
  const char first = fold(keyword[0]);
  std::size_t i = 0;
  while (i + m <= n) {
    const char c = text[i];
    if (c == '\'') {
      const auto q = lexical_impl::closing_quote(text, i);
      if (!q) return std::nullopt;
      i = *q + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto after = lexical_impl::skip_comment(text, i);
      if (!after) return std::nullopt;
      i = *after;
      continue;
    }
    // Requires a whole word, so DATA is not found in METADATA or DATA_1. A keyword at the very end
    // of the text is skipped too, having no room for the mark that must follow.
    if (fold(c) == first && (i == 0 || !is_ident(text[i - 1])) && i + m < n && !is_ident(text[i + m])) {
      bool match = true;
      for (std::size_t k = 1; k < m; ++k) {
        if (fold(text[i + k]) != fold(keyword[k])) {
          match = false;
          break;
        }
      }
      if (match) {
        const auto k = lexical_impl::skip_ws_comments(text, i + m);
        if (!k) return std::nullopt;
        if (*k < n) {
          if (text[*k] == '(' && mode != FollowedBy::Semicolon) return std::pair{i, *k};
          if (text[*k] == ';' && mode != FollowedBy::Paren) return std::pair{i, *k};
        }
      }
    }
    ++i;
  }
  return std::nullopt;
}

// Expects `open` at a '('. For "(a,(b),c)" the depth runs 1, 2, 1, 0 and the result is 8.
std::optional<std::size_t> close_paren(std::string_view text, std::size_t open) noexcept {
  const std::size_t n = text.size();
  std::uint64_t depth = 0;
  std::size_t i = open;
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      const auto q = lexical_impl::closing_quote(text, i);
      if (!q) return std::nullopt;
      i = *q + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto after = lexical_impl::skip_comment(text, i);
      if (!after) return std::nullopt;
      i = *after;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) return i;
    }
    ++i;
  }
  return std::nullopt;
}

// Returns 0 when no complete opening lies within the header window; a real result is at least 5,
// as for "DATA;". The window starts at offset 0, so its offsets hold for the full text as well.
std::uint64_t data_section_start(std::string_view text) noexcept {
  const std::string_view window = text.substr(0, std::min(text.size(), kHeaderWindow));
  const auto found = find_keyword_then(window, "DATA", FollowedBy::Either);
  if (!found) return 0;
  if (window[found->second] == ';') return found->second + 1;
  // The form with arguments, DATA(...), still needs its ';' after the closing parenthesis.
  const auto closing = close_paren(window, found->second);
  if (!closing) return 0;
  const auto k = lexical_impl::skip_ws_comments(window, *closing + 1);
  if (!k || *k >= window.size() || window[*k] != ';') return 0;
  return *k + 1;
}

}  // namespace korvo::core
