/*
 * Builds 22-character identifiers from 128-bit values and finds or replaces the identifier inside
 * a record's text. Text is hashed to 128 bits, which are then written as six-bit digits, so equal
 * texts give equal identifiers; placeholders send a number through the same encoder. The lookup
 * functions take the quoted string after the first parenthesis and return a view into the caller's
 * text, which must outlive it. No state is kept between calls.
 */
#include "korvo/core/guid.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace korvo::core::guid {
namespace {

// Next code point of a UTF-8 text; an invalid or cut-off sequence reads as one U+FFFD per maximal
// invalid prefix, as lossy UTF-8 conversions do.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  // The caller's loop ends only because each step moves i forward by the length of the sequence
  // just read.
  const text::Utf8Step step = text::utf8_sequence(text, i);
  i += step.length;
  return step.code_point;
}

constexpr std::uint32_t rotr7(std::uint32_t x, std::uint32_t y) noexcept { return (x >> 7) | (y << 25); }

// The six bits of the 128-bit value that start at bit `shift`.
constexpr unsigned digit_at(std::uint64_t low, std::uint64_t high, unsigned shift) noexcept {
  if (shift >= 64) return static_cast<unsigned>((high >> (shift - 64)) & 63U);
  // A digit starting at bits 59 to 63 straddles both halves: at shift 60, four bits come from low
  // and two from high. Smaller shifts must not come here, as shift 0 would move high by 64 bits,
  // which is undefined.
  if (shift > 58) return static_cast<unsigned>(((low >> shift) | (high << (64 - shift))) & 63U);
  return static_cast<unsigned>((low >> shift) & 63U);
}

}  // namespace

std::string encode(std::uint64_t low, std::uint64_t high) {
  std::string out(kLength, '0');
  // 128 bits are 2 + 21 * 6, so the first digit carries only the top two bits and is one of the
  // alphabet's first four characters. The others follow from shift 120 down to 0.
  out[0] = kAlphabet[high >> 62];
  for (unsigned k = 0; k < 21; ++k) {
    out[1 + k] = kAlphabet[digit_at(low, high, 120 - 6 * k)];
  }
  return out;
}

// Identifiers made by deterministic depend on each constant, shift and step here; changing one
// changes the identifiers derived from the same texts. The 32-bit arithmetic wraps on purpose of
// the mixing. Invalid bytes are read as U+FFFD, so different broken texts can share a value.
Value128 hash128(std::string_view text) noexcept {
  std::uint32_t h1 = 0xB5297A4DU;
  std::uint32_t h2 = 0x6C078965U;
  std::uint32_t h3 = 0x9E3779B9U;
  std::uint32_t h4 = 0x811C9DC5U;
  const auto mix = [&](std::uint32_t u) {
    h4 = (h4 ^ u) * 0x01000193U;
    h3 = ((h3 >> 11) ^ h3 ^ u) * 0x85EBCA6BU;
    h2 = (h2 + (h2 >> 7) + u) * 0xC2B2AE35U;
    h1 = ((h1 >> 13) ^ h1 ^ ((u << 3) | (u >> 5))) * 0x27D4EB2FU;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // Characters beyond the 16-bit range are mixed as a UTF-16 surrogate pair: U+1F600 leaves v
      // = 0xF600 and feeds 0xD83D, then 0xDE00.
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000U;
      mix(0xD800U + (v >> 10));
      mix(0xDC00U + (v & 0x3FFU));
    } else {
      mix(static_cast<std::uint32_t>(cp));
    }
  }
  // The final words depend on one another: d and e feed c and f, and all of them feed g and h, so
  // this order must stay.
  const std::uint32_t a = rotr7(h4, h2) + (h2 ^ h4);
  const std::uint32_t b = rotr7(h3, h1) + (h1 ^ h3);
  const std::uint32_t d = a * 0x85EBCA6BU;
  const std::uint32_t e = b * 0x85EBCA6BU;
  const std::uint32_t c = (e << 25) | (h2 >> 7);
  const std::uint32_t f = (d << 25) | (h1 >> 7);
  const std::uint32_t g = ((h2 ^ e) + c) * 0x85EBCA6BU;
  const std::uint32_t h = ((h1 ^ d) + f) * 0x85EBCA6BU;
  return Value128{(static_cast<std::uint64_t>(g) << 32) | h, (static_cast<std::uint64_t>(d) << 32) | e};
}

std::string deterministic(std::string_view text) { return encode(hash128(text)); }

// Widening before the addition prevents wrap-around: 0 becomes 268435456 and 4294967295 becomes
// 4563402751, so different numbers keep different values.
std::string placeholder(std::uint32_t n) { return encode(static_cast<std::uint64_t>(n) + (1ULL << 28), 0); }

// Tests length and characters only; it does not check that the first character is one encode could
// produce.
bool is_global_id_shaped(std::string_view text) noexcept {
  if (text.size() != kLength) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const bool upper = ch >= 'A' && ch <= 'Z';
    const bool lower = ch >= 'a' && ch <= 'z';
    const bool digit = ch >= '0' && ch <= '9';
    return upper || lower || digit || ch == '$' || ch == '_';
  });
}

// The strict lookup: only white space may stand between the parenthesis and the quote, so a record
// whose first attribute is not a string gives nothing.
std::optional<std::string_view> leading_global_id(std::string_view record) noexcept {
  // Limits the search to 128 bytes, however long the record; an identifier whose closing quote
  // lies beyond that is not found.
  const std::string_view window = record.substr(0, std::min<std::size_t>(record.size(), 128));
  const std::size_t open = window.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t i = open + 1;
  while (i < window.size() &&
         (window[i] == '\t' || window[i] == '\n' || window[i] == '\f' || window[i] == '\r' || window[i] == ' ')) {
    ++i;
  }
  if (i >= window.size() || window[i] != '\'') return std::nullopt;
  const std::size_t close = window.find('\'', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = window.substr(i + 1, close - i - 1);
  if (!text::is_valid_utf8(inner) || !is_global_id_shaped(inner)) return std::nullopt;
  return inner;
}

// The looser lookup: it skips whatever stands between the parenthesis and the first quote and
// searches the whole text, so the string it finds may belong to a later attribute.
std::optional<std::string_view> read_leading_global_id(std::string_view text) noexcept {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t first = text.find('\'', open + 1);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view inner = text.substr(first + 1, second - first - 1);
  if (!is_global_id_shaped(inner)) return std::nullopt;
  return inner;
}

// Text without a parenthesis followed by a quoted string comes back unchanged. The new identifier
// is inserted as given, with no shape check or escaping.
std::string replace_rendered_global_id(std::string_view rendered, std::string_view new_id) {
  const std::size_t open = rendered.find('(');
  if (open == std::string_view::npos) return std::string(rendered);
  const std::size_t first = rendered.find('\'', open + 1);
  if (first == std::string_view::npos) return std::string(rendered);
  const std::size_t second = rendered.find('\'', first + 1);
  if (second == std::string_view::npos) return std::string(rendered);
  std::string out;
  // The exact final size: a 50-byte text whose 22-byte identifier is replaced by another of 22
  // stays at 50.
  out.reserve(rendered.size() - (second - first - 1) + new_id.size());
  out.append(rendered.substr(0, first + 1));
  out.append(new_id);
  out.append(rendered.substr(second));
  return out;
}

}  // namespace korvo::core::guid
