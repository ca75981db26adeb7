// The DATA-section finder and the STEP header reader. Both work on raw text with keyword and
// parenthesis searches that step over strings and comments; they never tokenize, never fail and
// never report. They look at the header window, the first 262,144 bytes of a file, only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::core {

inline constexpr std::size_t kHeaderWindow = 262144;

// Offset just past the ';' completing the DATA section opening ("DATA;" or "DATA(...);"), or 0
// when none is found within the header window.
[[nodiscard]] std::uint64_t data_section_start(std::string_view text) noexcept;

// What must follow a keyword found by find_keyword_then.
enum class FollowedBy { Paren, Semicolon, Either };

// The first occurrence of `keyword` outside strings and comments, as a whole identifier (ASCII case
// ignored), followed (after white space and comments) by '(' or ';' as the mode asks: the offsets of
// the keyword and of that byte.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find_keyword_then(std::string_view text,
                                                                                   std::string_view keyword,
                                                                                   FollowedBy mode) noexcept;

// Offset of the parenthesis matching the '(' at `open`, strings and comments stepped over.
[[nodiscard]] std::optional<std::size_t> close_paren(std::string_view text, std::size_t open) noexcept;

namespace header {

// Copy of the text between the outer parentheses of the first record with that keyword.
[[nodiscard]] std::optional<std::string> extract_record_args(std::string_view text, std::string_view keyword);
// Copies of the text's top-level comma-separated items (trimmed).
[[nodiscard]] std::vector<std::string> split_top_level(std::string_view text);
// A quoted STEP string decoded; "$", "*" or blank give none; anything else unchanged after trimming.
[[nodiscard]] std::optional<std::string> decode_opt_string(std::string_view text);
// A parenthesised list of optional strings (or one value as a list of one).
[[nodiscard]] std::optional<std::vector<std::string>> decode_opt_string_list(std::string_view text);
[[nodiscard]] std::vector<std::string> decode_string_list(std::string_view text);
// The names of the header's FILE_SCHEMA record, looking before ENDSEC/DATA (or `limit` bytes).
[[nodiscard]] std::vector<std::string> schema_values_before_section(std::string_view text, std::size_t limit);
// The first declared schema name.
[[nodiscard]] std::optional<std::string> declared_schema(std::string_view text);

// The recogniser's value for the first FILE_SCHEMA name (in the header window) that it accepts.
template <class Recogniser>
[[nodiscard]] auto first_declared_schema(std::string_view text, Recogniser&& recognise)
    -> decltype(recognise(std::string_view{})) {
  const std::size_t w = text.size() < kHeaderWindow ? text.size() : kHeaderWindow;
  for (const std::string& name : schema_values_before_section(text.substr(0, w), w)) {
    if (auto value = recognise(std::string_view(name))) return value;
  }
  return {};
}

}  // namespace header

}  // namespace korvo::core
