#include "decoder/leaf_read.hpp"

#include <cstring>
#include <variant>

#include "parser/text_rules.hpp"

namespace korvo::core::leaf_read {

using namespace text_rules;

namespace {

// A number at `pos` as a finite double: an integer converted to the nearest double, a real as read.
std::optional<std::pair<double, std::size_t>> leaf_number(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto number = read_step_number(text.substr(pos));
  if (!number) return std::nullopt;
  return std::visit(
      [&](const auto& n) -> std::optional<std::pair<double, std::size_t>> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, StepNumber::Integer>) {
          return std::pair{static_cast<double>(n.value), pos + number->second};
        } else if constexpr (std::is_same_v<T, StepNumber::Real>) {
          return std::pair{n.value, pos + number->second};
        } else {
          return std::nullopt;
        }
      },
      number->first.value);
}

}  // namespace

std::optional<std::array<double, 3>> fast_leaf(std::string_view record, std::string_view keyword) {
  const void* eq = record.empty() ? nullptr : std::memchr(record.data(), '=', record.size());
  if (eq == nullptr) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(eq) - record.data()) + 1;
  auto at = skip_ws_comments(record, pos);
  if (!at || *at + keyword.size() >= record.size()) return std::nullopt;
  const std::string_view candidate = record.substr(*at, keyword.size());
  if (candidate != keyword && !equals_ignore_case(candidate, keyword)) return std::nullopt;
  const auto expect = [&](std::size_t from, char c) -> std::optional<std::size_t> {
    const auto p = skip_ws_comments(record, from);
    if (!p || *p >= record.size() || record[*p] != c) return std::nullopt;
    return *p + 1;
  };
  auto p = expect(*at + keyword.size(), '(');
  if (!p) return std::nullopt;
  p = expect(*p, '(');
  if (!p) return std::nullopt;
  std::array<double, 3> values{0.0, 0.0, 0.0};
  const auto number = [&](std::size_t k) -> bool {
    const auto start = skip_ws_comments(record, *p);
    if (!start) return false;
    const auto n = leaf_number(record, *start);
    if (!n) return false;
    values[k] = n->first;
    const auto end = skip_ws_comments(record, n->second);
    if (!end) return false;
    p = *end;
    return true;
  };
  if (!number(0) || *p >= record.size() || record[*p] != ',') return std::nullopt;
  ++*p;
  if (!number(1) || *p >= record.size()) return std::nullopt;
  if (record[*p] == ',') {
    ++*p;
    if (!number(2) || *p >= record.size() || record[*p] != ')') return std::nullopt;
  } else if (record[*p] != ')') {
    return std::nullopt;
  }
  p = expect(*p + 1, ')');
  if (!p) return std::nullopt;
  const auto end = skip_ws_comments(record, *p);
  if (!end) return std::nullopt;
  if (*end == record.size() || record[*end] == ';') return values;
  return std::nullopt;
}

}  // namespace korvo::core::leaf_read
