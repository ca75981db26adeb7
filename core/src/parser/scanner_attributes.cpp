#include "korvo/core/list_items.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"

namespace korvo::core {

namespace {

// Offset of the apostrophe closing the string opened at `open`, or none when it never closes.
std::optional<std::size_t> apostrophe_string_end(std::string_view text, std::size_t open) noexcept {
  std::size_t from = open + 1;
  for (;;) {
    const std::size_t q = bytes::find1(text, from, '\'');
    if (q == bytes::npos) return std::nullopt;
    if (lexical_impl::is_escaped_quote(text, q)) {
      from = q + 1;
      continue;
    }
    if (q + 1 < text.size() && text[q + 1] == '\'') {
      from = q + 2;
      continue;
    }
    return q;
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> split_top_level_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = text.size();
  std::int64_t depth = 0;
  bool has_content = false;
  std::size_t start = 0;
  std::size_t end = 0;
  const auto content = [&](std::size_t from, std::size_t to) {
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
      if (!after) break;
      i = *after;
      continue;
    }
    if (c == '\'') {
      const auto q = apostrophe_string_end(text, i);
      if (!q) {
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
  if (has_content) {
    out.emplace_back(start, end);
  } else if (!out.empty()) {
    out.emplace_back(0, 0);
  }
  return out;
}

std::vector<std::string_view> split_top_level_args_str(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& [s, e] : split_top_level_ranges(text)) out.push_back(text.substr(s, e - s));
  return out;
}

}  // namespace korvo::core
