/*
 * Splits the argument text of a STEP record at its top-level commas and checks each piece against
 * the grammar of a value, without building tokens. split_step_slots cuts first, passing over
 * strings, comments and nested parentheses, then hands each non-blank piece to is_step_value. That
 * check tracks nesting with a counter instead of recursion and leaves the plain values to
 * read_scalar. The slots are views into the caller's text, which must outlive them.
 */
#include "korvo/core/slots.hpp"

#include <cstring>

#include "parser/text_rules.hpp"

namespace korvo::core {

using namespace text_rules;

namespace {

// Counts parentheses open at once: the 256th is accepted and the 257th refused, as in the record
// parser, whose arguments start at depth 0.
constexpr std::size_t kMaxDepth = 256;

constexpr bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

constexpr bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::optional<std::size_t> find_byte(std::string_view text, std::size_t from, char byte) noexcept {
  if (from >= text.size()) return std::nullopt;
  const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Reads one value that is not a list or typed value at `pos`; the offset after it, or none.
std::optional<std::size_t> read_scalar(std::string_view text, std::size_t pos) noexcept {
  const char c = text[pos];
  switch (c) {
    case '$':
    case '*':
      return pos + 1;
    case '#': {
      const auto ref = read_ref(text, pos);
      if (!ref) return std::nullopt;
      return ref->end;
    }
    case '\'': {
      const auto close = string_close(text, pos);
      if (!close) return std::nullopt;
      return *close + 1;
    }
    case '"': {
      const auto close = find_byte(text, pos + 1, '"');
      // At least one digit is needed between the quotes, which also makes the read of the lead
      // digit below a digit of this literal.
      if (!close || *close == pos + 1) return std::nullopt;
      const char lead = text[pos + 1];
      if (lead < '0' || lead > '3') return std::nullopt;
      for (std::size_t k = pos + 2; k < *close; ++k) {
        if (!is_hex(text[k])) return std::nullopt;
      }
      return *close + 1;
    }
    default:
      break;
  }
  // A dot directly before a digit goes to the number reader; any other dot must open an
  // enumeration such as .T. with its closing dot.
  const bool dot_digit = c == '.' && pos + 1 < text.size() && is_digit(text[pos + 1]);
  if (c == '.' && !dot_digit) {
    std::size_t end = pos + 1;
    while (end < text.size() && is_ident(text[end])) ++end;
    if (end == pos + 1 || end >= text.size() || text[end] != '.') return std::nullopt;
    return end + 1;
  }
  if (c == '+' || c == '-' || is_digit(c) || dot_digit) {
    const auto number = read_step_number(text.substr(pos));
    if (!number) return std::nullopt;
    return pos + number->second;
  }
  return std::nullopt;
}

}  // namespace

// True when the text is exactly one value with optional white space and comments around it. For
// "(1,$)" the parenthesis raises depth to 1, the two scalars are read around the comma, ")" brings
// depth back to 0, and the end of the text is accepted.
bool is_step_value(std::string_view text) noexcept {
  std::size_t depth = 0;
  auto pos = skip_ws_comments(text, 0);
  if (!pos) return false;
  bool expect_value = true;
  for (;;) {
    if (expect_value) {
      if (*pos >= text.size()) return false;
      const char c = text[*pos];
      std::size_t open = 0;
      bool opens = false;
      if (c == '(') {
        open = *pos;
        opens = true;
      } else if (is_letter(c) || c == '_') {
        std::size_t end = *pos + 1;
        while (end < text.size() && is_ident(text[end])) ++end;
        const auto paren = skip_ws_comments(text, end);
        if (!paren || *paren >= text.size() || text[*paren] != '(') return false;
        open = *paren;
        opens = true;
      }
      if (opens) {
        if (++depth > kMaxDepth) return false;
        pos = skip_ws_comments(text, open + 1);
        if (!pos) return false;
        // An empty list has to be closed here, because after "(" the loop expects a value. A ")"
        // after a comma, as in "(1,)", therefore fails in read_scalar.
        if (*pos < text.size() && text[*pos] == ')') {
          --depth;
          pos = skip_ws_comments(text, *pos + 1);
          if (!pos) return false;
          expect_value = false;
        }
        continue;
      }
      const auto end = read_scalar(text, *pos);
      if (!end) return false;
      pos = skip_ws_comments(text, *end);
      if (!pos) return false;
      expect_value = false;
      continue;
    }
    // A separator is expected.
    if (depth == 0) return *pos == text.size();
    if (*pos >= text.size()) return false;
    const char c = text[*pos];
    if (c == ',') {
      pos = skip_ws_comments(text, *pos + 1);
      if (!pos) return false;
      expect_value = true;
    } else if (c == ')') {
      // Depth is at least 1 here, as depth 0 has already returned, so the subtraction cannot wrap.
      --depth;
      pos = skip_ws_comments(text, *pos + 1);
      if (!pos) return false;
    } else {
      return false;
    }
  }
}

// Blank arguments give an empty vector, malformed ones give none. Empty places are kept: "1,,2"
// yields three slots, the middle one empty.
std::optional<std::vector<std::string_view>> split_step_slots(std::string_view args) {
  std::vector<std::string_view> slots;
  bool blank = true;
  for (const char c : args) {
    if (!is_ws(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return slots;

  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < args.size()) {
    const char c = args[i];
    if (c == '"') {
      const auto close = find_byte(args, i + 1, '"');
      if (!close) return std::nullopt;
      i = *close + 1;
    } else if (c == '\'') {
      const auto close = string_close(args, i);
      if (!close) return std::nullopt;
      i = *close + 1;
    } else if (opens_comment(args, i)) {
      const auto after = skip_step_comment(args, i);
      if (!after) return std::nullopt;
      i = *after;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      --depth;
      ++i;
    } else if (c == ',' && depth == 0) {
      // In "1,(2,3),$" only the commas at offsets 1 and 7 cut; the one at 4 is met at depth 1.
      slots.push_back(args.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  if (depth > 0) return std::nullopt;
  slots.push_back(args.substr(start));
  for (const auto slot : slots) {
    bool has_content = false;
    for (const char c : slot) {
      if (!is_ws(c)) {
        has_content = true;
        break;
      }
    }
    // A slot holding only a comment is not blank and is refused, since no value follows the
    // comment.
    if (has_content && !is_step_value(slot)) return std::nullopt;
  }
  return slots;
}

}  // namespace korvo::core
