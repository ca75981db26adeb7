/*
 * Turns the text of STEP string and binary literals into UTF-8 and bytes. A quoted token loses its
 * outer quotes, is repaired if it is not valid UTF-8, has doubled quotes collapsed, and then has
 * its backslash directives decoded. Results are CowStr values that borrow the input when nothing
 * had to change, so the caller's text must outlive a borrowed result. Directives that cannot be
 * decoded are kept as text and do not fail the string.
 */
#include <cstring>

#include "decoder/step_codepages.hpp"
#include "korvo/core/step_string.hpp"
#include "parser/byte_search.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

namespace {

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_scalar(std::uint32_t cp) noexcept { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

inline void append_scalar_or_replacement(std::string& out, std::uint32_t cp) {
  unicode::append_utf8(out, is_scalar(cp) ? static_cast<char32_t>(cp) : U'\uFFFD');
}

// Decodes the digits between "\X2\" (width 4) or "\X4\" (width 8) and "\X0\"; false when they are
// empty, not a multiple of the width, or not all hexadecimal.
bool decode_hex_section(std::string_view digits, std::size_t width, std::string& out) {
  // All checks come before the first append, so false leaves out untouched and group never sees
  // the -1 of a bad digit.
  if (digits.empty() || digits.size() % width != 0) return false;
  for (char c : digits) {
    if (hex_value(c) < 0) return false;
  }
  const auto group = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v = (v << 4) | static_cast<std::uint32_t>(hex_value(digits[at + k]));
    return v;
  };
  const std::size_t count = digits.size() / width;
  if (width == 8) {
    for (std::size_t g = 0; g < count; ++g) append_scalar_or_replacement(out, group(g * 8));
    return true;
  }
  // UTF-16 within this one section; unpaired surrogates become U+FFFD.
  for (std::size_t g = 0; g < count; ++g) {
    const std::uint32_t u = group(g * 4);
    // A high surrogate is joined only with a low one directly after it in the same section. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Without a partner it becomes U+FFFD and
    // the next unit is read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && g + 1 < count) {
      const std::uint32_t lo = group((g + 1) * 4);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        unicode::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        ++g;
        continue;
      }
    }
    append_scalar_or_replacement(out, u);
  }
  return true;
}

}  // namespace

// Remembers the last hit, or that none is left, so a string full of unclosed sections is not
// searched to its end for each one. This holds only if every call passes the same haystack and a
// from that never decreases.
std::optional<std::size_t> X0Search::next_from(std::string_view haystack, std::size_t from) {
  if (state_ == State::None) return std::nullopt;
  if (state_ == State::Found && found_ >= from) return found_;
  if (from <= haystack.size()) {
    const std::size_t at = haystack.find("\\X0\\", from);
    if (at != std::string_view::npos) {
      state_ = State::Found;
      found_ = at;
      return at;
    }
  }
  state_ = State::None;
  return std::nullopt;
}

CowStr decode_ifc_string(std::string_view text) {
  std::size_t i = bytes::find1(text, 0, '\\');
  if (i == bytes::npos) return CowStr::borrowed(text);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  out.append(text.substr(0, i));
  // The 8859 part chosen by "\Px\" stays in force until the next such directive or the end of the
  // string. It starts at 1, where adding 0x80 already gives the right code point.
  int part = 1;
  X0Search x0;
  while (i < n) {
    if (text[i] != '\\') {
      // Copy the run up to the next backslash whole.
      std::size_t next = bytes::find1(text, i, '\\');
      if (next == bytes::npos) next = n;
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    // "\S\c"
    if (i + 3 < n && text[i + 1] == 'S' && text[i + 2] == '\\') {
      const auto c = unicode::decode_utf8(text, i + 3);
      std::uint32_t cp = static_cast<std::uint32_t>(c.code_point) + 0x80;
      // Characters 0x20 to 0x7F stand for bytes 0xA0 to 0xFF. In part 2, 'D' (0x44) looks up
      // kPages[0][0x24], the entry for byte 0xC4. A zero entry keeps the plain sum.
      if (part >= 2 && c.code_point >= 0x20 && c.code_point <= 0x7F) {
        const std::uint16_t mapped = step_codepages::kPages[part - 2][c.code_point - 0x20];
        if (mapped != 0) cp = mapped;
      }
      append_scalar_or_replacement(out, cp);
      i += 3 + c.length;
      continue;
    }
    // "\Px\"
    if (i + 3 < n && text[i + 1] == 'P' && text[i + 3] == '\\') {
      const char letter = text[i + 2];
      // 'A' selects part 1 and 'I' part 9, which keeps part - 2 within the eight pages. Another
      // letter is consumed without changing the part.
      if (letter >= 'A' && letter <= 'I') part = letter - 'A' + 1;
      i += 4;
      continue;
    }
    // "\X\hh"
    if (i + 4 < n && text[i + 1] == 'X' && text[i + 2] == '\\' && hex_value(text[i + 3]) >= 0 &&
        hex_value(text[i + 4]) >= 0) {
      // The byte is taken as the code point itself, whatever part is selected: "\X\E9" gives 14 *
      // 16 + 9 = 233, which is U+00E9.
      unicode::append_utf8(out, static_cast<char32_t>(hex_value(text[i + 3]) * 16 + hex_value(text[i + 4])));
      i += 5;
      continue;
    }
    // "\X2\...\X0\" and "\X4\...\X0\"
    if (i + 4 <= n && text[i + 1] == 'X' && (text[i + 2] == '2' || text[i + 2] == '4') && text[i + 3] == '\\') {
      const std::size_t width = text[i + 2] == '2' ? 4 : 8;
      if (const auto end = x0.next_from(text, i + 4)) {
        const std::size_t mark = out.size();
        if (decode_hex_section(text.substr(i + 4, *end - (i + 4)), width, out)) {
          // Steps over the four characters of the closing "\X0\". If the section is unclosed or
          // malformed, control falls through and its backslash is handled as plain text.
          i = *end + 4;
          continue;
        }
        out.resize(mark);
      }
    }
    if (i + 1 < n && text[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // No directive matched, so the backslash stays and reading resumes at the next character.
    out.push_back('\\');
    i += 1;
  }
  return CowStr::owned(std::move(out));
}

CowStr decode_step_literal_inner(std::string_view bytes) {
  std::string lossy;
  std::string_view text = bytes;
  const bool valid = unicode::is_valid_utf8(bytes);
  if (!valid) {
    lossy = unicode::to_utf8_lossy(bytes);
    text = lossy;
  }
  if (bytes::find1(text, 0, '\'') == bytes::npos) {
    if (valid) return decode_ifc_string(text);
    CowStr decoded = decode_ifc_string(text);
    // A borrowed result would point into the local lossy. Borrowed also means that nothing was
    // decoded, so lossy itself is the answer and can be moved out.
    if (decoded.is_borrowed()) return CowStr::owned(std::move(lossy));
    return decoded;
  }
  std::string undoubled;
  undoubled.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    undoubled.push_back(text[i]);
    // Quotes are collapsed before the directives are decoded, because a directive may take a quote
    // as its operand: "\S\''" must first become "\S\'" to give the single character 0x27 + 0x80 =
    // 0xA7.
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  CowStr decoded = decode_ifc_string(undoubled);
  if (decoded.is_borrowed()) return CowStr::owned(std::move(undoubled));
  return decoded;
}

std::optional<CowStr> decode_step_literal(std::string_view token) {
  // The length test stops a lone quote from counting as both the opening and the closing one.
  if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') return std::nullopt;
  return decode_step_literal_inner(token.substr(1, token.size() - 2));
}

std::optional<std::vector<std::uint8_t>> decode_step_binary(std::string_view text) {
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // The leading digit counts unused bits, and only 0, meaning whole bytes, is accepted. With the
  // digit pairs after it the length is odd: "0FF00" gives FF and 00, and "0" gives an empty
  // vector.
  if (text.empty() || text.size() % 2 == 0 || text[0] != '0') return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string_view> optional_text(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  const auto blank = [](char c) { return (c >= 9 && c <= 13) || c == ' '; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  // Blank text and the null marker "$" both count as no text. Otherwise the result is a trimmed
  // view into the caller's string.
  if (t.empty() || t == "$") return std::nullopt;
  return t;
}

}  // namespace korvo::core
