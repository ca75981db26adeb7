/*
 * Maps case, trims and classifies characters in text that may hold invalid UTF-8, using the text::
 * helpers and ICU. Pure ASCII is mapped without ICU. Other text is cut into valid runs for ICU,
 * and the invalid bytes between them are copied as they are. Some of the thin wrappers add range
 * checks before they call the text:: functions.
 */
#include "korvo/core/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "text/utf8.hpp"

namespace korvo::core::unicode {

namespace {

constexpr bool is_ascii(std::string_view text) noexcept {
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// Bytes outside the letter range pass through, including those of multi-byte sequences, so UTF-8
// text stays intact.
constexpr char ascii_upper(char ch) noexcept { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }
constexpr char ascii_lower(char ch) noexcept { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }

// Upper-cases one run of valid UTF-8 with the root locale.
void append_upper_valid(std::string& out, std::string_view run) {
  if (is_ascii(run)) {
    for (const char ch : run) out.push_back(ascii_upper(ch));
    return;
  }
  // ICU does nothing when the status it receives already holds a failure, so each call starts from
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  // The sink appends, so what earlier runs left in out is kept.
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) out.append(run);  // only on allocation failure inside ICU: keep the text as it is
}

// Lower-cases one run of valid UTF-8 with the root locale (final sigma in context).
void append_lower_valid(std::string& out, std::string_view run) {
  if (is_ascii(run)) {
    for (const char ch : run) out.push_back(ascii_lower(ch));
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) out.append(run);
}

// Maps each valid run of the text and copies invalid bytes unchanged.
template <class MapRun>
std::string map_runs(std::string_view text, MapRun&& map_run) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar d = decode_utf8(text, pos);
    if (!d.valid) {
      // The valid text before the bad bytes goes out as one run, not character by character,
      // because a mapping such as final sigma depends on its neighbours. The run is empty when bad
      // bytes come first or follow each other.
      map_run(out, text.substr(run_start, pos - run_start));
      out.append(text.substr(pos, d.length));
      run_start = pos + d.length;
    }
    pos += d.length;
  }
  // Flushes what follows the last bad byte, which is the whole text when there was none. For AB FF
  // C this maps the C.
  map_run(out, text.substr(run_start));
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
  }
  return map_runs(text, append_lower_valid);
}

// Walks the text just as map_runs() does, with append_upper_valid() as the mapping. The result may
// be longer than the input, as sharp s becomes SS, so the reserved size is only a first guess.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (const char ch : text) out.push_back(ascii_upper(ch));
    return out;
  }
  // Map each valid run through ICU and copy invalid bytes unchanged.
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar d = decode_utf8(text, pos);
    if (!d.valid) {
      append_upper_valid(out, text.substr(run_start, pos - run_start));
      out.append(text.substr(pos, d.length));
      run_start = pos + d.length;
    }
    pos += d.length;
  }
  append_upper_valid(out, text.substr(run_start));
  return out;
}

// Changes a to z only, so the byte length stays the same and other characters keep their case.
std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = ascii_upper(ch);
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) noexcept {
  // ASCII folding does not change the length, so different sizes cannot match. Non-ASCII bytes
  // have to be identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar d = decode_utf8(text, pos);
    // An invalid byte ends the trim and is kept, even with white space behind it.
    if (!d.valid || !is_white_space(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const DecodedChar d = decode_utf8(text, start);
    // A character that does not reach end has stray continuation bytes after it; stopping here
    // keeps them.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_printable(char32_t c) noexcept {
  // 0x7F is the DEL control character, hence the open upper bound.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Tested before the cast to ICU's signed code point type, where very large values would turn
  // negative.
  if (c > 0x10FFFF) return false;
  return text::is_printable(c);
}

bool is_grapheme_extend(char32_t c) noexcept {
  if (c < 0x300 || c > 0x10FFFF) return false;  // nothing below U+0300 extends a grapheme
  return text::is_grapheme_extend(c);
}

DecodedChar decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const text::Utf8Step step = text::utf8_sequence(text, pos);
  return {step.valid ? step.code_point : kReplacementCharacter, step.length, step.valid};
}

bool is_valid_utf8(std::string_view text) noexcept { return text::is_valid_utf8(text); }

void append_utf8(std::string& out, char32_t c) {
  // text::append_utf8() encodes whatever it is given, so surrogates and values past U+10FFFF are
  // replaced first.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  text::append_utf8(out, c);
}

std::string to_utf8_lossy(std::string_view text) { return text::lossy_utf8_owned(text); }

// Valid text is returned as it is, without a copy, and storage is left untouched. Otherwise the
// view points into storage, so the caller must keep both the original bytes and storage alive and
// unchanged while using the result.
std::string_view to_utf8_lossy(std::string_view text, std::string& storage) {
  if (text::is_valid_utf8(text)) return text;
  storage = text::lossy_utf8_owned(text);
  return storage;
}

}  // namespace korvo::core::unicode
