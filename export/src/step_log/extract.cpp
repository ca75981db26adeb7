// The forgiving STEP text reader: one record line into its keyword, id and script-like values.
//
// Every search for the end of a comment goes through a cache of the last "*/" found, and strings
// are scanned once, so a crafted line of many unclosed openers stays linear. Nested values re-read
// their own text once per level, and levels are capped at 100.
#include <cmath>
#include <cstring>

#include "korvo/core/step_number.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

// Reads a record from the outside in. extract_entity checks the "#id=KEYWORD(" head,
// balanced_params finds the parenthesis that closes it, parse_list_items cuts the text between at
// top-level commas, and parse_value reads each item, going back to parse_list_items for nested
// lists. Both scanners step over strings and closed comments, so commas and parentheses inside
// them do not count. A bad head gives no entity, while an odd value becomes null or plain text.
// is_unrepresentable_numeric is a separate test on values already read.
constexpr int kMaxDepth = 100;

bool is_word(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii_blanks(std::string_view t) noexcept {
  while (!t.empty() && is_ascii_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ascii_blank(t.back())) t.remove_suffix(1);
  return t;
}

// The next "*/" at or after a position, remembering the last answer: searches move forward, so
// each byte is looked at a bounded number of times.
class CloserSearch {
 public:
  explicit CloserSearch(std::string_view text) : text_(text) {}
  std::size_t from(std::size_t pos) {
    // A search that found nothing from some point answers for later points too. A hit answers for
    // positions between its start and itself: after a search from 10 that found 40, from(25)
    // returns 40 and from(41) searches again.
    if (searched_ && (found_ == std::string_view::npos ? pos >= searched_from_ : (found_ >= pos && searched_from_ <= pos))) {
      return found_;
    }
    searched_ = true;
    searched_from_ = pos;
    found_ = text_.find("*/", pos);
    return found_;
  }

 private:
  std::string_view text_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// Where the string whose opening quote is just before `pos` ends: the index of its closing quote,
// or npos. A quote after "\S\" is an escaped character, a doubled quote one quote of the text.
std::size_t string_end(std::string_view t, std::size_t pos) {
  while (true) {
    const std::size_t q = t.find('\'', pos);
    if (q == std::string_view::npos) return q;
    // Tested before the doubled quote: in '\S\'' the first inner quote is data and the next one
    // closes the string. Pairing them would let the string run on.
    if (q >= 3 && t[q - 3] == '\\' && t[q - 2] == 'S' && t[q - 1] == '\\') {
      pos = q + 1;
      continue;
    }
    // In 'it''s' the quote at index 3 is followed by another, so the search resumes at 5 and
    // returns 6.
    if (q + 1 < t.size() && t[q + 1] == '\'') {
      pos = q + 2;
      continue;
    }
    return q;
  }
}

}  // namespace

std::string_view skip_trivia(std::string_view text) noexcept {
  while (true) {
    text = core::unicode::trim_start(text);
    if (text.size() < 2 || text[0] != '/' || text[1] != '*') return text;
    const std::size_t close = text.find("*/", 2);
    if (close == std::string_view::npos) return text;
    text.remove_prefix(close + 2);
  }
}

std::optional<std::string_view> balanced_params(std::string_view text) noexcept {
  CloserSearch closers(text);
  // The text begins just after the opening parenthesis, so one level is already open. For
  // "1,(2,3));" the result is "1,(2,3)", and what follows the closing parenthesis is ignored.
  std::size_t depth = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t end = string_end(text, i + 1);
      // A string that reaches the end of the text leaves no room for the closing parenthesis.
      if (end == std::string_view::npos || end + 1 >= text.size()) return std::nullopt;
      i = end + 1;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return text.substr(0, i);
      --depth;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = closers.from(i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    ++i;
  }
  return std::nullopt;
}

std::vector<JsVal> parse_list_items(std::string_view text, int depth) {
  std::vector<JsVal> items;
  if (core::unicode::trim(text).empty()) return items;
  CloserSearch closers(text);
  std::string current;
  int nesting = 0;
  auto finish = [&](bool at_comma) {
    const std::string_view item = core::unicode::trim(current);
    if (item.empty()) {
      // An empty item keeps its place only among the record's own arguments. At depth 0 "1,,2"
      // gives 1, null, 2, and in a nested list it gives 1, 2. Nothing is added after a trailing
      // comma at either depth.
      if (at_comma && depth == 0) items.push_back(JsVal::null());
    } else {
      items.push_back(parse_value(item, depth));
    }
    current.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      std::size_t end = string_end(text, i + 1);
      // An unclosed string takes the rest of the text into the current item.
      end = end == std::string_view::npos ? text.size() : end + 1;
      current.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') {
      ++nesting;
    } else if (c == ')') {
      --nesting;
    } else if (c == ',' && nesting <= 0) {
      finish(true);
      ++i;
      continue;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = closers.from(i + 2);
      if (close != std::string_view::npos) {
        current.push_back(' ');
        i = close + 2;
        continue;
      }
    }
    current.push_back(c);
    ++i;
  }
  if (!core::unicode::trim(current).empty()) finish(false);
  return items;
}

// Tries the forms in a fixed order: typed value, reference, list, string, number. Text that fits
// none is returned as it stands.
JsVal parse_value(std::string_view text, int depth) {
  if (depth > kMaxDepth) return JsVal::null();
  const std::string_view t = core::unicode::trim(text);
  if (t.empty() || t == "$") return JsVal::null();
  // A typed value: KEYWORD(value).
  if ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) {
    std::size_t run = 1;
    while (run < t.size() && is_word(t[run])) ++run;
    if (run < t.size()) {
      const std::string_view rest = skip_trivia(t.substr(run));
      // IFCLABEL('x') becomes the list of "IFCLABEL" and "x". The length test leaves out a keyword
      // with empty parentheses, which is not read as a typed value.
      if (rest.size() >= 3 && rest.front() == '(' && rest.back() == ')') {
        return JsVal::list({JsVal::str(std::string(t.substr(0, run))),
                            parse_value(core::unicode::trim(rest.substr(1, rest.size() - 2)), depth + 1)});
      }
    }
  }
  if (t[0] == '#') {
    std::size_t end = 1;
    std::uint64_t id = 0;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
      id = id * 10 + static_cast<std::uint64_t>(t[end] - '0');
      // Checked at each digit, so the 64-bit total cannot overflow. 4294967295 is the largest id
      // accepted.
      if (id > 0xFFFFFFFFull) return JsVal::null();
      ++end;
    }
    if (end == 1) return JsVal::null();
    // A reference comes back as a plain number, so #12 and 12 give the same value.
    return JsVal::num(static_cast<double>(id));
  }
  if (t.front() == '(' && t.back() == ')') {
    const std::string_view inner = core::unicode::trim(t.substr(1, t.size() - 2));
    if (inner.empty()) return JsVal::list({});
    return JsVal::list(parse_list_items(inner, depth + 1));
  }
  // A lone quote is both front and back, hence the length test. A literal that does not decode
  // goes on to the number test and may end as raw text with its quotes.
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    if (auto decoded = core::decode_step_literal(t)) return JsVal::str(std::move(*decoded).into_owned());
  }
  const std::string_view blank_trimmed = trim_ascii_blanks(t);
  // The number has to use up the whole item, otherwise the item stays text.
  if (const auto number = core::parse_step_numeric(blank_trimmed); number && number->second == blank_trimmed.size()) {
    return JsVal::num(number->first);
  }
  return JsVal::str(std::string(t));
}

std::optional<ExtractedEntity> extract_entity(std::string_view line) {
  std::string_view t = core::unicode::trim_start(line);
  if (t.empty() || t[0] != '#') return std::nullopt;
  std::size_t i = 1;
  std::uint64_t id = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    id = id * 10 + static_cast<std::uint64_t>(t[i] - '0');
    if (id > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  if (i == 1) return std::nullopt;
  // Only blanks are skipped around '=', so a comment there gives no entity; after the keyword
  // comments are skipped as well.
  t = core::unicode::trim_start(t.substr(i));
  if (t.empty() || t[0] != '=') return std::nullopt;
  t = core::unicode::trim_start(t.substr(1));
  std::size_t run = 0;
  while (run < t.size() && is_word(t[run])) ++run;
  if (run == 0) return std::nullopt;
  ExtractedEntity entity;
  entity.type_name = std::string(t.substr(0, run));
  entity.id = static_cast<std::uint32_t>(id);
  t = skip_trivia(t.substr(run));
  if (t.empty() || t[0] != '(') return std::nullopt;
  const auto inner = balanced_params(t.substr(1));
  if (!inner) return std::nullopt;
  entity.args = parse_list_items(*inner, 0);
  return entity;
}

// True for numbers that are not finite and for text that starts like a number without being one:
// "12abc" and "-Infinity" are, "12", "abc" and blank text are not.
bool is_unrepresentable_numeric(const JsVal& value) {
  if (value.kind == JsVal::Kind::Number) return !std::isfinite(value.number);
  if (value.kind != JsVal::Kind::String) return false;
  const std::string_view t = js_trim(value.text);
  if (t.empty()) return false;
  std::string_view u = t;
  if (u.front() == '+' || u.front() == '-') u.remove_prefix(1);
  if (u.empty()) return false;
  const bool numeric_start = (u[0] >= '0' && u[0] <= '9') || (u.size() > 1 && u[0] == '.' && u[1] >= '0' && u[1] <= '9');
  if (numeric_start) {
    // Parses the trimmed text with its sign; u served only to look past the sign.
    const auto number = core::parse_step_numeric(t);
    return !(number && number->second == t.size());
  }
  return u.size() >= 8 && u.substr(0, 8) == "Infinity";
}

}  // namespace korvo::exports::step_log
