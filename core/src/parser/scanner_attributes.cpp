/*
 * Splits comma-separated text into its top-level items, treating commas inside parentheses, quoted
 * strings and comments as part of an item. Two routes do this: split_top_level_ranges collects the
 * items of bare text in one pass, while StepListItems walks a parenthesised list lazily, one item
 * per next() call. The walker's state tells its caller whether the list reached its closing
 * parenthesis or the text gave out first, and nth_attribute_is_present relies on that.
 */
#include <array>

#include "korvo/core/list_items.hpp"
#include "korvo/core/step_record.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"
#include "parser/text_rules.hpp"

namespace korvo::core {

// Ranges are half-open byte offsets, trimmed of outer white space and comments. For "a, ,b" the
// result is {0,1}, {0,0}, {4,5}: an empty item keeps its place as {0,0}.
std::vector<std::pair<std::size_t, std::size_t>> split_top_level_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = text.size();
  std::int64_t depth = 0;
  bool has_content = false;
  std::size_t start = 0;
  std::size_t end = 0;
  const auto content = [&](std::size_t from, std::size_t to) {
    // Only the first content byte sets start, while end moves with each later one, so white space
    // or comments between two content bytes stay inside the range.
    if (!has_content) start = from;
    has_content = true;
    end = to;
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (lexical_impl::is_ws(c)) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto after = lexical_impl::skip_comment(text, i);
      // An unterminated comment ends the scan, but content gathered before it is still emitted
      // below.
      if (!after) break;
      i = *after;
      continue;
    }
    if (c == '\'') {
      const auto q = lexical_impl::closing_quote(text, i);
      if (!q) {
        // An unclosed string takes the rest of the text as content, commas included.
        content(i, n);
        i = n;
        break;
      }
      content(i, *q + 1);
      i = *q + 1;
      continue;
    }
    if (c == ',' && depth == 0) {
      out.emplace_back(has_content ? std::pair{start, end} : std::pair<std::size_t, std::size_t>{0, 0});
      has_content = false;
      ++i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    content(i, i + 1);
    ++i;
  }
  // A trailing comma leaves one more empty item, so "a," gives two ranges; blank text gives none.
  if (has_content) {
    out.emplace_back(start, end);
  } else if (!out.empty()) {
    out.emplace_back(0, 0);
  }
  return out;
}

// The views point into text, which must outlive them.
std::vector<std::string_view> split_top_level_args_str(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& [s, e] : split_top_level_ranges(text)) out.push_back(text.substr(s, e - s));
  return out;
}

// ---- list items of a record or of a parenthesised list

using namespace text_rules;

namespace {

// Bytes that need attention while walking list items: white space, apostrophe, parentheses, comma
// and slash. Every other byte is item content.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int b = 9; b <= 13; ++b) t[static_cast<std::size_t>(b)] = true;
  for (const unsigned char b : {' ', '\'', '(', ')', ',', '/'}) t[b] = true;
  return t;
}();

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
constexpr bool special(char c) noexcept { return kSpecial[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<StepListItems> StepListItems::of_list(std::string_view text) noexcept {
  const auto at = skip_ws_comments(text, 0);
  if (!at || *at >= text.size() || text[*at] != '(') return std::nullopt;
  return StepListItems(text, *at + 1);
}

std::optional<StepListItems> StepListItems::of_record(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '(') return StepListItems(text, pos + 1);
    // Comments are skipped whole so that a parenthesis inside one is not taken for the start of
    // the list.
    if (opens_comment(text, pos)) {
      const auto after = skip_step_comment(text, pos);
      if (!after) return std::nullopt;
      pos = *after;
    } else {
      ++pos;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> StepListItems::next() noexcept {
  if (state_ != State::Reading) return std::nullopt;
  if (pos_ >= text_.size()) {
    state_ = State::Exhausted;
    return std::nullopt;
  }
  const std::size_t n = text_.size();
  std::size_t first = n;  // first content byte of the item; n while it has none
  std::size_t last = 0;   // just past its last content byte
  std::size_t depth = 0;
  std::size_t i = pos_;
  const auto mark = [&](std::size_t from, std::size_t to) {
    if (first == n) first = from;
    last = to;
  };
  const auto item = [&]() -> std::string_view {
    // An empty item is a zero-length view at its delimiter, distinct from the nullopt that means
    // no item.
    return first == n ? text_.substr(i, 0) : text_.substr(first, last - first);
  };
  while (i < n) {
    const char c = text_[i];
    if (!special(c)) {
      std::size_t j = i + 1;
      while (j < n && !special(text_[j])) ++j;
      mark(i, j);
      i = j;
      continue;
    }
    switch (c) {
      case '/':
        if (opens_comment(text_, i)) {
          const auto after = skip_step_comment(text_, i);
          if (!after) {
            state_ = State::Exhausted;
            return std::nullopt;
          }
          i = *after;
        } else {
          mark(i, i + 1);
          ++i;
        }
        break;
      case '\'': {
        const auto close = string_close(text_, i);
        if (!close) {
          state_ = State::Exhausted;
          return std::nullopt;
        }
        mark(i, *close + 1);
        i = *close + 1;
        break;
      }
      case '(':
        mark(i, i + 1);
        ++depth;
        ++i;
        break;
      case ')':
        if (depth > 0) {
          mark(i, i + 1);
          --depth;
          ++i;
          break;
        }
        pos_ = i + 1;
        state_ = State::ListClosed;
        if (first != n) return item();
        // "()" has no items, but in "(a,)" the comma has cleared at_first_, so a final empty item
        // is returned.
        if (at_first_) return std::nullopt;
        return item();
      case ',':
        if (depth > 0) {
          mark(i, i + 1);
          ++i;
          break;
        }
        pos_ = i + 1;
        at_first_ = false;
        return item();
      default:  // white space
        ++i;
        break;
    }
  }
  // The text ended before the closing parenthesis: the partial item is dropped, and the state
  // differs from ListClosed.
  state_ = State::Exhausted;
  return std::nullopt;
}

// n counts from zero: for "X($,5)" 0 gives false and 1 gives true.
bool nth_attribute_is_present(std::string_view record, std::size_t n) noexcept {
  auto it = StepListItems::of_record(record);
  if (!it) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!it->next()) return false;
  }
  const auto item = it->next();
  if (!item || item->empty() || item->front() == '$') return false;
  // Walks the remaining items, since only reaching the closing parenthesis sets ListClosed.
  while (it->next()) {
  }
  return it->state() == StepListItems::State::ListClosed;
}

}  // namespace korvo::core
