#pragma once
// Byte classes and lexical rules shared by the zero-copy record readers (record views, list items,
// slots and the value check): white space, comment skipping, identifier bytes, apostrophe strings.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/step_number.hpp"
#include "korvo/core/tokenizer.hpp"
#include "parser/lexical_impl.hpp"

namespace korvo::core::text_rules {

using lexical::skip_step_comment;
using lexical_impl::is_ident;
using lexical_impl::is_ws;
using lexical_impl::skip_ws_comments;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool opens_comment(std::string_view text, std::size_t at) noexcept {
  return at + 1 < text.size() && text[at] == '/' && text[at + 1] == '*';
}

// The closing apostrophe of the string that opens at `open`: escaped quotes (preceded by \S\) and
// doubled quotes are passed over. None when the string is unterminated.
inline std::optional<std::size_t> string_close(std::string_view text, std::size_t open) noexcept {
  std::size_t from = open + 1;
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, '\'', text.size() - from);
    if (hit == nullptr) return std::nullopt;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (q >= 3 && text[q - 3] == '\\' && text[q - 2] == 'S' && text[q - 1] == '\\') {
      from = q + 1;
    } else if (q + 1 < text.size() && text[q + 1] == '\'') {
      from = q + 2;
    } else {
      return q;
    }
  }
  return std::nullopt;
}

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  }
  return true;
}

// "#" followed directly by digits at `at`: the id (when it fits 32 bits) and the offset after the
// digits. None when no digit follows or the value does not fit.
struct RefRead {
  std::uint32_t id;
  std::size_t end;
};
inline std::optional<RefRead> read_ref(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || text[at] != '#') return std::nullopt;
  const auto [consumed, id] = parse_express_id_prefix(text.substr(at + 1));
  if (consumed == 0 || !id) return std::nullopt;
  return RefRead{*id, at + 1 + consumed};
}

}  // namespace korvo::core::text_rules
