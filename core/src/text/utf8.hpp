// UTF-8 helpers private to the core package: sequence decoding with the standard "maximal subpart"
// rule, lossy conversion (one U+FFFD per maximal invalid subsequence) and the character tests used
// when texts are quoted into messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::core::text {

struct Utf8Step {
  char32_t code_point = 0xFFFD;  // U+FFFD when not valid
  std::size_t length = 1;        // bytes taken: the sequence, or its maximal invalid subpart
  bool valid = false;
  bool truncated = false;  // the text ends inside an otherwise valid prefix
};

// Decodes the sequence that starts at pos (pos < bytes.size()).
[[nodiscard]] Utf8Step utf8_sequence(std::string_view bytes, std::size_t pos) noexcept;

// True when the bytes are valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8_owned(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Printable as the debug quoting understands it: not a control, format, surrogate, private-use,
// unassigned, line or paragraph separator, and not a space separator other than U+0020.
[[nodiscard]] bool is_printable(char32_t cp) noexcept;
// Characters with the Grapheme_Extend property (combining marks and the like).
[[nodiscard]] bool is_grapheme_extend(char32_t cp) noexcept;

}  // namespace korvo::core::text

namespace korvo::core::text {
// Trims characters with the Unicode White_Space property at both ends (invalid bytes are kept).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;
}  // namespace korvo::core::text
