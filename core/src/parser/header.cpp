/*
 * Cuts the arguments of a header record out of STEP text and decodes them into strings. For the
 * schema, the text is first narrowed to what precedes the first section marker, then the record's
 * argument text is extracted, split at its top level and decoded item by item. An unset value,
 * written $ or *, travels as nullopt until a caller flattens it to an empty list.
 */
#include <algorithm>

#include "korvo/core/list_items.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core::header {

std::optional<std::string> extract_record_args(std::string_view text, std::string_view keyword) {
  const auto found = find_keyword_then(text, keyword, FollowedBy::Paren);
  if (!found) return std::nullopt;
  const auto closing = close_paren(text, found->second);
  if (!closing) return std::nullopt;
  // Both offsets point at parentheses, which are left out: in FILE_SCHEMA(('IFC4')) they are 11
  // and 20, so 8 bytes are copied, ('IFC4').
  return std::string(text.substr(found->second + 1, *closing - found->second - 1));
}

std::vector<std::string> split_top_level(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& [s, e] : split_top_level_ranges(text)) out.emplace_back(text.substr(s, e - s));
  return out;
}

std::optional<std::string> decode_opt_string(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || t == "$" || t == "*") return std::nullopt;
  // The size test keeps a lone apostrophe, which is both front and back, from making size() - 2
  // wrap; it is returned as plain text.
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    return std::move(decode_step_literal_inner(t.substr(1, t.size() - 2))).into_owned();
  }
  return std::string(t);
}

std::optional<std::vector<std::string>> decode_opt_string_list(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t.empty() || t == "$" || t == "*") return std::nullopt;
  std::vector<std::string> out;
  // A value without enclosing parentheses is read as a list of one.
  if (!(t.front() == '(' && t.back() == ')') || t.size() < 2) {
    if (auto one = decode_opt_string(t)) out.push_back(std::move(*one));
    return out;
  }
  const std::string_view inner = t.substr(1, t.size() - 2);
  const auto ranges = split_top_level_ranges(inner);
  for (const auto& [s, e] : ranges) {
    // Unset items are left out, so positions may shift: ('a',$,'b') gives two strings.
    if (auto value = decode_opt_string(inner.substr(s, e - s))) out.push_back(std::move(*value));
  }
  // A list holding only unset items, such as ($,$), counts as unset itself, while one without
  // items stays an empty list.
  if (!ranges.empty() && out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> decode_string_list(std::string_view text) {
  auto list = decode_opt_string_list(text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::vector<std::string> schema_values_before_section(std::string_view text, std::size_t limit) {
  const auto endsec = find_keyword_then(text, "ENDSEC", FollowedBy::Semicolon);
  const auto data = find_keyword_then(text, "DATA", FollowedBy::Either);
  // The limit matters only when neither marker is found; otherwise the earlier marker decides,
  // even beyond the limit.
  std::size_t end = std::min(limit, text.size());
  if (endsec && data) {
    end = std::min(endsec->first, data->first);
  } else if (endsec) {
    end = endsec->first;
  } else if (data) {
    end = data->first;
  }
  // Cut before converting, because the offsets count raw bytes and replacing malformed ones can
  // change lengths.
  const std::string header = unicode::to_utf8_lossy(text.substr(0, end));
  const auto args = extract_record_args(header, "FILE_SCHEMA");
  if (!args) return {};
  return decode_string_list(*args);
}

std::optional<std::string> declared_schema(std::string_view text) {
  auto names = schema_values_before_section(text, std::min(text.size(), kHeaderWindow));
  if (names.empty()) return std::nullopt;
  return std::move(names.front());
}

}  // namespace korvo::core::header
