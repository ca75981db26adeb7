#pragma once

// Unicode services of the engine, behind one small wrapper (the UTF-8 decoding itself lives in the
// core package's private text helpers; these are its public face). Case mapping and character properties
// come from ICU with the root locale (""), so results never depend on the process locale (a Turkish
// locale would otherwise map i to İ). ASCII input takes fast paths that never reach ICU.
//
// Texts are UTF-8 byte strings. Functions that decode say how they treat invalid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo::core::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// ---- case mapping

// Full language-neutral upper-case mapping (Unicode default, context-free): "ß" -> "SS",
// "ı" (U+0131) -> "I", "ﬁ" -> "FI". ASCII bytes other than a-z are unchanged. Bytes that are not
// valid UTF-8 are copied unchanged.
std::string to_upper(std::string_view text);

// Full language-neutral lower-case mapping (Unicode default; a capital sigma at the end of a word
// becomes "ς"). Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

// Only the ASCII letters a-z upper-cased; every other byte copied.
std::string to_ascii_upper(std::string_view text);

// Equal lengths and equal bytes after mapping A-Z onto a-z.
bool equals_ascii_ignore_case(std::string_view a, std::string_view b) noexcept;

// ---- white space

// The Unicode White_Space property: 25 code points (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) noexcept;

// `text` without leading and/or trailing White_Space characters. Invalid UTF-8 is never trimmed.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// ---- character tests used when quoting text

// Printable: not a control, format, surrogate, private-use or unassigned character, and not a line,
// paragraph or space separator other than U+0020.
bool is_printable(char32_t c) noexcept;

// The Grapheme_Extend property (combining marks and other characters that extend the preceding
// grapheme).
bool is_grapheme_extend(char32_t c) noexcept;

// ---- UTF-8

struct DecodedChar {
  char32_t code_point;  // U+FFFD when invalid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character starting at `pos` (< text.size()). An invalid sequence consumes its maximal
// subpart: the longest prefix of a well-formed sequence, or one byte when even the first byte cannot
// start one.
DecodedChar decode_utf8(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `text` with one U+FFFD per maximal invalid subpart (the standard lossy conversion).
std::string to_utf8_lossy(std::string_view text);

// The lossy conversion without a copy for valid input: returns `text` itself when it is valid UTF-8,
// otherwise fills `storage` and returns a view of it.
std::string_view to_utf8_lossy(std::string_view text, std::string& storage);

// Quoting text for messages (escapes for controls, non-printable and Grapheme_Extend characters) is
// korvo::core::quote_text in korvo/core/error.hpp.

}  // namespace korvo::core::unicode
