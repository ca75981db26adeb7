/*
 * Reads coordinate and index lists straight from record text, without building a tree of values.
 * The coordinate readers share one loop that flattens nested lists, the index reader turns
 * one-based triples into zero-based ones, and coordinate_list_span cuts the list out of a whole
 * record. Malformed text gives an empty optional, never a partial result.
 */
#include "korvo/core/fast_parse.hpp"

#include <cstring>

#include "parser/text_rules.hpp"

namespace korvo::core::fast_parse {

using namespace text_rules;

namespace {

// The list grammar shared by the three coordinate readers.
template <class F, bool kComments>
std::optional<std::vector<F>> parse_list(std::string_view text) {
  // Parentheses are checked for balance but not recorded, so "((1,2),(3,4))" yields 1, 2, 3, 4.
  // Empty text yields an empty list.
  std::vector<F> out;
  out.reserve(text.size() / 8);
  std::size_t depth = 0;
  bool expect_separator = false;
  bool after_comma = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '(':
        if (expect_separator) return std::nullopt;
        ++depth;
        after_comma = false;
        ++i;
        continue;
      case ')':
        // The after_comma test refuses a trailing comma as in "(1,)", while "()" passes.
        if (depth == 0 || after_comma) return std::nullopt;
        --depth;
        expect_separator = true;
        ++i;
        continue;
      case ',':
        if (!expect_separator) return std::nullopt;
        after_comma = true;
        expect_separator = false;
        ++i;
        continue;
      case '/':
        if constexpr (kComments) {
          if (i + 1 < text.size() && text[i + 1] == '*') {
            const auto after = skip_step_comment(text, i);
            if (!after) return std::nullopt;
            i = *after;
            continue;
          }
        }
        return std::nullopt;
      default:
        break;
    }
    // Two numbers need a comma between them, so "1 2" is refused.
    if (expect_separator) return std::nullopt;
    const auto number = parse_step_numeric_as<F>(text.substr(i));
    if (!number) return std::nullopt;
    out.push_back(number->first);
    i += number->second;
    expect_separator = true;
    after_comma = false;
  }
  if (after_comma || depth != 0) return std::nullopt;
  return out;
}

std::optional<std::size_t> skip(std::string_view text, std::size_t pos) { return skip_ws_comments(text, pos); }

}  // namespace

std::optional<std::vector<float>> try_parse_coordinates_direct(std::string_view text) {
  // Without a slash there can be no comment, so the loop without the comment branch gives the same
  // result. The empty test comes first because an empty view may have a null data pointer.
  if (!text.empty() && std::memchr(text.data(), '/', text.size()) != nullptr) return parse_coordinates(text);
  return parse_list<float, false>(text);
}

std::optional<std::vector<float>> parse_coordinates(std::string_view text) { return parse_list<float, true>(text); }

std::optional<std::vector<double>> parse_coordinates_f64(std::string_view text) {
  return parse_list<double, true>(text);
}

// Each inner list adds exactly three outputs, whatever its length: "((1,2,3),(4,5))" gives 0, 1, 2
// and then kInvalidIndex three times.
std::optional<std::vector<std::uint32_t>> read_coord_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 4);
  auto pos = skip(text, 0);
  if (!pos || *pos >= text.size() || text[*pos] != '(') return std::nullopt;
  pos = skip(text, *pos + 1);
  if (!pos || *pos >= text.size()) return std::nullopt;
  const auto tail_is_blank = [&](std::size_t from) {
    const auto end = skip(text, from);
    return end && *end == text.size();
  };
  if (text[*pos] == ')') {
    if (!tail_is_blank(*pos + 1)) return std::nullopt;
    return out;
  }
  for (;;) {
    // An inner list.
    if (text[*pos] != '(') return std::nullopt;
    pos = skip(text, *pos + 1);
    if (!pos || *pos >= text.size()) return std::nullopt;
    std::uint64_t entries[3] = {0, 0, 0};
    std::size_t count = 0;
    if (text[*pos] != ')') {
      for (;;) {
        std::size_t i = *pos;
        if (i >= text.size() || !is_digit(text[i])) return std::nullopt;
        std::uint64_t value = 0;
        while (i < text.size() && is_digit(text[i])) {
          const auto digit = static_cast<std::uint64_t>(text[i] - '0');
          // Tests before multiplying, so value cannot pass 9223372036854775807. At
          // 922337203685477580 a next digit 7 is accepted and 8 is refused.
          if (value > (0x7FFFFFFFFFFFFFFFULL - digit) / 10) return std::nullopt;
          value = value * 10 + digit;
          ++i;
        }
        // Extra entries are counted but not stored; the count then invalidates the whole triple.
        if (count < 3) entries[count] = value;
        ++count;
        pos = skip(text, i);
        if (!pos || *pos >= text.size()) return std::nullopt;
        if (text[*pos] == ')') break;
        if (text[*pos] != ',') return std::nullopt;
        // The position may now be the end of the text; the loop head checks for that and also
        // refuses a ')' after the comma.
        pos = skip(text, *pos + 1);
        if (!pos) return std::nullopt;
      }
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint64_t v = entries[k];
      // Zero must be excluded or v - 1 would wrap. A bad value spoils only its own slot, so
      // "(0,2,3)" gives kInvalidIndex, 1, 2, but a wrong count spoils all three.
      const bool usable = count == 3 && v >= 1 && v <= 0xFFFFFFFFULL;
      out.push_back(usable ? static_cast<std::uint32_t>(v - 1) : kInvalidIndex);
    }
    // After the inner list's ')'.
    pos = skip(text, *pos + 1);
    if (!pos || *pos >= text.size()) return std::nullopt;
    if (text[*pos] == ')') {
      if (!tail_is_blank(*pos + 1)) return std::nullopt;
      return out;
    }
    if (text[*pos] != ',') return std::nullopt;
    pos = skip(text, *pos + 1);
    if (!pos || *pos >= text.size()) return std::nullopt;
  }
}

// Returns the list that opens directly inside the record's first parenthesis, with its own
// parentheses: "X((1.,2.));" gives "(1.,2.)".
std::optional<std::string_view> coordinate_list_span(std::string_view record) {
  if (record.empty()) return std::nullopt;
  std::size_t i = 0;
  for (;;) {
    if (i >= record.size()) return std::nullopt;
    if (record[i] == '(') break;
    if (opens_comment(record, i)) {
      const auto after = skip_step_comment(record, i);
      if (!after) return std::nullopt;
      i = *after;
    } else {
      ++i;
    }
  }
  const auto open = skip(record, i + 1);
  if (!open || *open >= record.size() || record[*open] != '(') return std::nullopt;
  // Counts from the inner parenthesis, so zero is reached at its partner and not at the record's
  // end.
  std::size_t depth = 1;
  std::size_t k = *open + 1;
  while (k < record.size()) {
    const char* base = record.data() + k;
    const std::size_t left = record.size() - k;
    const char* hit = static_cast<const char*>(std::memchr(base, '(', left));
    std::size_t limit = hit ? static_cast<std::size_t>(hit - base) : left;
    // Each hit shortens the range for the next search, leaving limit at the nearest of the three
    // characters.
    for (const char c : {')', '/'}) {
      const char* h = static_cast<const char*>(std::memchr(base, c, limit));
      if (h) limit = static_cast<std::size_t>(h - base);
    }
    if (limit == left) return std::nullopt;
    k += limit;
    const char c = record[k];
    if (c == '(') {
      ++depth;
      ++k;
    } else if (c == ')') {
      if (--depth == 0) return record.substr(*open, k - *open + 1);
      ++k;
    } else if (opens_comment(record, k)) {
      const auto after = skip_step_comment(record, k);
      if (!after) return std::nullopt;
      k = *after;
    } else {
      // A slash that opens no comment is passed over.
      ++k;
    }
  }
  return std::nullopt;
}

}  // namespace korvo::core::fast_parse
