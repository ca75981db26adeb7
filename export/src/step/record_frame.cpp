// Framing of one record line: its head, the ")" closing its arguments and the ";" ending it.
//
// The trailer is read backwards from the end of the line. A comment seen from its end ("*/") has to
// be matched with an opener; two readings exist and the framer tries both: the nearest "/*" that
// begins at least four bytes before the offset (so "/*/" is never a comment), and the first "/*"
// after the previous "*/" of the text. Whatever the backward reading guesses is then checked by
// reading the same stretch forwards.
#include <cstring>

#include "korvo/core/ifc_type.hpp"
#include "korvo/core/schema_helpers.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step.hpp"
#include "step/lexical.hpp"

namespace korvo::exports {

namespace step_record_frame {

namespace {

// Offset of the last "xy" pair starting at or before `last_start`, or npos.
std::size_t rfind_pair(std::string_view text, char x, char y, std::size_t last_start) noexcept {
  if (text.size() < 2) return std::string_view::npos;
  std::size_t i = std::min(last_start, text.size() - 2);
  for (;;) {
    if (text[i] == x && text[i + 1] == y) return i;
    if (i == 0) return std::string_view::npos;
    --i;
  }
}

// Offset of the first "xy" pair starting in [from, last_start], or npos.
std::size_t find_pair(std::string_view text, char x, char y, std::size_t from, std::size_t last_start) noexcept {
  while (from <= last_start && from + 1 < text.size()) {
    const void* hit = std::memchr(text.data() + from, x, last_start - from + 1);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (i + 1 < text.size() && text[i + 1] == y) return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<RecordHead> record_head(std::string_view text) noexcept {
  const std::size_t n = text.size();
  auto pos = lex::skip_trivia(text, 0);
  if (!pos || *pos >= n || text[*pos] != '#') return std::nullopt;
  std::size_t p = *pos + 1;
  const std::size_t digits = p;
  while (p < n && lex::is_digit(text[p])) ++p;
  if (p == digits) return std::nullopt;
  pos = lex::skip_trivia(text, p);
  if (!pos || *pos >= n || text[*pos] != '=') return std::nullopt;
  RecordHead head;
  head.eq = *pos;
  pos = lex::skip_trivia(text, *pos + 1);
  if (!pos || *pos >= n) return std::nullopt;
  head.keyword_start = *pos;
  p = *pos;
  while (p < n && lex::is_keyword_byte(text[p])) ++p;
  if (p == head.keyword_start) return std::nullopt;
  head.keyword_end = p;
  pos = lex::skip_trivia(text, p);
  if (!pos || *pos >= n || text[*pos] != '(') return std::nullopt;
  head.open = *pos;
  return head;
}

std::size_t trivia_back(std::string_view text, std::size_t end, bool earliest_opener) noexcept {
  std::size_t pos = std::min(end, text.size());
  for (;;) {
    if (pos > 0 && lex::is_ws(text[pos - 1])) {
      --pos;
      continue;
    }
    if (pos >= 2 && text[pos - 2] == '*' && text[pos - 1] == '/') {
      // The opener must begin at least four bytes before the offset.
      if (pos < 4) return pos;
      const std::size_t latest = pos - 4;
      std::size_t opener = std::string_view::npos;
      if (!earliest_opener) {
        opener = rfind_pair(text, '/', '*', latest);
      } else {
        std::size_t from = 0;
        if (pos >= 4) {
          // The previous "*/" lies wholly before the one that ends at `pos`.
          const std::size_t prev = pos >= 4 ? rfind_pair(text, '*', '/', pos - 4) : std::string_view::npos;
          if (prev != std::string_view::npos) from = prev + 2;
        }
        opener = find_pair(text, '/', '*', from, latest);
      }
      if (opener == std::string_view::npos) return pos;
      pos = opener;
      continue;
    }
    return pos;
  }
}

std::optional<RecordFrame> frame_with(std::string_view text, const RecordHead& head, bool earliest_opener) noexcept {
  const std::size_t e = trivia_back(text, text.size(), earliest_opener);
  if (e == 0 || text[e - 1] != ';') return std::nullopt;
  const std::size_t semicolon = e - 1;
  const std::size_t c = trivia_back(text, semicolon, earliest_opener);
  if (c == 0 || text[c - 1] != ')') return std::nullopt;
  const std::size_t close = c - 1;
  if (close <= head.open) return std::nullopt;
  // The backward guesses must agree with a forward reading.
  const auto to_semicolon = lex::skip_trivia(text, c);
  if (!to_semicolon || *to_semicolon != semicolon) return std::nullopt;
  const auto to_end = lex::skip_trivia(text, e);
  if (!to_end || *to_end != text.size()) return std::nullopt;
  RecordFrame frame;
  frame.eq = head.eq;
  frame.keyword_start = head.keyword_start;
  frame.keyword_end = head.keyword_end;
  frame.open = head.open;
  frame.close = close;
  frame.semicolon = semicolon;
  return frame;
}

std::optional<RecordFrame> record_frame(std::string_view text) noexcept {
  const auto head = record_head(text);
  if (!head) return std::nullopt;
  if (auto f = frame_with(text, *head, false)) return f;
  return frame_with(text, *head, true);
}

bool opens_record(std::string_view text) noexcept {
  const std::size_t n = text.size();
  const auto pos = lex::skip_trivia(text, 0);
  if (!pos || *pos >= n || text[*pos] != '#') return false;
  std::size_t p = *pos + 1;
  while (p < n && lex::is_digit(text[p])) ++p;
  if (p == *pos + 1 || p >= n) return false;
  const auto after = lex::skip_trivia(text, p);
  return after && *after < n && text[*after] == '=';
}

}  // namespace step_record_frame

namespace rooted_type {

bool is_rooted_type(std::string_view type_name) {
  const std::string upper = core::unicode::to_ascii_upper(type_name);
  if (core::is_exporter_stratum_alias(upper)) return true;
  return core::IfcType::from_str(upper).is_subtype_of(core::IfcType::IfcRoot);
}

}  // namespace rooted_type

}  // namespace korvo::exports
