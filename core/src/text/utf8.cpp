/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy conversion and trimming on
 * that decoder. utf8_sequence() reports a length of at least 1 even for bad input, so loops that
 * advance by it make progress. On an invalid step, validation fails, the lossy copy writes one
 * U+FFFD, and trimming stops. Character classes come from ICU.
 */
#include "text/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>

namespace korvo::core::text {

Utf8Step utf8_sequence(std::string_view bytes, std::size_t pos) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  const unsigned char b0 = at(pos);
  Utf8Step step;
  if (b0 < 0x80) {
    step.code_point = b0;
    step.valid = true;
    return step;
  }
  std::size_t need = 0;
  // These bounds apply to the first continuation byte. Narrowing them rejects overlong forms (E0
  // before a byte below A0, F0 below 90), surrogates (ED above 9F) and values past U+10FFFF (F4
  // above 8F).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return step;  // a byte that never starts a sequence
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= n) {
      step.length = len;
      step.truncated = true;
      return step;
    }
    const unsigned char b = at(pos + len);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so decoding resumes on it: E2 82 41 gives an invalid
      // step of length 2, then 'A'.
      step.length = len;
      return step;
    }
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  step.code_point = cp;
  step.length = len;
  step.valid = true;
  return step;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  const std::size_t n = bytes.size();
  while (pos < n) {
    // Skip ASCII quickly, eight bytes at a time.
    while (pos + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, bytes.data() + pos, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter. A hit does
      // not tell which byte it was; the code below walks up to it.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto step = utf8_sequence(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// Does not check cp: a surrogate would come out as three bytes that utf8_sequence() rejects.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8_owned(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto step = utf8_sequence(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += step.length;
  }
  return out;
}

bool is_printable(char32_t cp) noexcept {
  // U+0020 is itself a space separator, so it must be accepted before the switch refuses that
  // class.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace korvo::core::text

namespace korvo::core::text {

std::string_view trim_white_space(std::string_view text) noexcept {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto step = utf8_sequence(text, start);
    if (!step.valid || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point))) break;
    start += step.length;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    const auto step = utf8_sequence(text, k);
    // The sequence must end exactly at end. For a space followed by a stray 80 byte, k lands on
    // the space with length 1, and without this test both bytes would be trimmed.
    if (!step.valid || k + step.length != end || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

}  // namespace korvo::core::text
