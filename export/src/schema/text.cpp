/*
 * Trims, compares and parses short pieces of STEP record text, and formats numbers back into it.
 * The list readers build on one another: `list` strips the outer parentheses and hands the inside
 * to `split`, and `ref_ids` and `numbers` then parse each item. Malformed input comes back as an
 * empty optional, except in `ref_ids`, which skips what it cannot read. Nothing is shared between
 * calls, but `trim` and `parts` return views into the caller's text, which must outlive them.
 */
#include "schema/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "korvo/core/slots.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::schema::text {

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // 32 is the ASCII distance between the cases: 'a' (97) becomes 'A' (65).
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::size_t skip_trivia(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size()) {
    if (is_blank(s[pos])) {
      ++pos;
    } else if (s.compare(pos, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", pos + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      pos = end + 2;
    } else {
      break;
    }
  }
  return pos;
}

bool scalar_equals(std::string_view s, std::string_view scalar) noexcept {
  const std::size_t p = skip_trivia(s, 0);
  // npos is tested first because adding the scalar's size to it would wrap around and could pass
  // the length test.
  if (p == std::string_view::npos || p + scalar.size() > s.size()) return false;
  if (!iequals(s.substr(p, scalar.size()), scalar)) return false;
  return skip_trivia(s, p + scalar.size()) == s.size();
}

bool is_set(std::string_view s) noexcept {
  const auto t = trim(s);
  // Only a lone "$" or "*" counts as unset; a quoted empty string '' is set.
  return !t.empty() && t != "$" && t != "*";
}

std::optional<std::vector<std::string>> split(std::string_view args) {
  const auto slots = core::split_step_slots(args);
  if (!slots) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(slots->size());
  for (const auto s : *slots) out.emplace_back(s);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::size_t n = 0;
  // Counts one separator more than is written, so the appends below never outgrow the reservation.
  for (const auto& i : items) n += i.size() + sep.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::optional<std::uint32_t> ref_id(std::string_view s) noexcept {
  s = trim(s);
  if (s.empty() || s.front() != '#') return std::nullopt;
  // Blanks may follow "#" but not "+": "# +12" gives 12, "#+ 12" gives none.
  s = trim(s.substr(1));
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so `v` stays far below the 64-bit limit however long the text is.
    // 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::vector<std::string>> list(std::string_view s) {
  s = trim(s);
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  return split(s.substr(1, s.size() - 2));
}

std::vector<std::uint32_t> ref_ids(std::string_view s) {
  std::vector<std::uint32_t> out;
  if (const auto items = list(s)) {
    for (const auto& i : *items) {
      // Other items leave no gap: "(#1,$,#3)" gives 1 and 3, so positions here are not slot
      // positions.
      if (const auto r = ref_id(i)) out.push_back(*r);
    }
  }
  return out;
}

std::optional<double> num(std::string_view s) noexcept {
  s = trim(s);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point suffice: "5." and ".5" pass, "." and "-" do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  // The scan must reach the end before `strtod` runs, which would itself accept "inf", "0x10" or a
  // number with trailing text.
  if (i != s.size()) return std::nullopt;
  // `strtod` needs a terminating null, which a view does not promise.
  const std::string copy(s[0] == '+' ? s.substr(1) : s);
  const double v = std::strtod(copy.c_str(), nullptr);
  // Well-formed text can still overflow: "1e999" becomes infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::vector<double>> numbers(std::string_view s) {
  const auto items = list(s);
  if (!items || items->size() < 2 || items->size() > 3) return std::nullopt;
  std::vector<double> out;
  for (const auto& i : *items) {
    const auto v = num(i);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::string step_real(double v) { return std::isfinite(v) ? step_log::format_step_real(v) : std::string("0."); }

std::string triple(const std::vector<double>& v) {
  std::string out = "(";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(step_real(v[i]));
  }
  out.push_back(')');
  return out;
}

std::optional<Parts> parts(std::string_view record) noexcept {
  const std::size_t open = record.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Looks only before the first "(", so an "=" inside the arguments is not taken for the record's
  // own.
  const std::size_t eq = record.substr(0, open).find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::size_t close = record.rfind(')');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  // For "#5=ABC(1);" this gives eq 2, open 6, close 8 and keyword "ABC". The keyword is empty when
  // "(" directly follows "=".
  return Parts{eq, open, close, trim(record.substr(eq + 1, open - eq - 1))};
}

}  // namespace korvo::exports::schema::text
