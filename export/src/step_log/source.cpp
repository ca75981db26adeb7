// The indexed source text of an edit export and the small readers of one record line.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "korvo/core/slots.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log {
namespace {

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool is_blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<RecordFrame> frame_of(std::string_view line) { return step_record_frame::record_frame(line); }

constexpr std::uint8_t kNoKeyword = 0xFF;

// The canonical keywords by length (at most two share one): a record is compared with those of
// its keyword's length only, and most records are of other lengths.
constexpr std::size_t kShare = 2;
constexpr auto kByLength = [] {
  std::array<std::array<std::uint8_t, kShare>, 64> table{};
  for (auto& row : table) row.fill(kNoKeyword);
  for (std::uint8_t k = 0; k < std::size(Source::kKeywords); ++k) {
    for (auto& slot : table[Source::kKeywords[k].size()]) {
      if (slot == kNoKeyword) {
        slot = k;
        break;
      }
    }
  }
  return table;
}();
static_assert([] {
  std::array<std::size_t, 64> count{};
  for (const std::string_view k : Source::kKeywords) {
    if (k.size() >= 64 || ++count[k.size()] > kShare) return false;
  }
  return true;
}());

// The canonical keywords are upper-case letters only, and at least eight of them: a written byte is
// one of them in either case exactly when it equals it with bit 5 cleared, so a keyword compares
// eight bytes at a time (the last word overlapping the one before).
static_assert([] {
  for (const std::string_view k : Source::kKeywords) {
    if (k.size() < 8) return false;
    for (const char c : k) {
      if (c < 'A' || c > 'Z') return false;
    }
  }
  return true;
}());

std::uint64_t word_at(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool same_letters(std::string_view written, std::string_view canonical) noexcept {
  constexpr std::uint64_t kFold = ~0x2020202020202020ull;
  const std::size_t n = canonical.size();
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if ((word_at(written.data() + i) & kFold) != word_at(canonical.data() + i)) return false;
  }
  return (word_at(written.data() + n - 8) & kFold) == word_at(canonical.data() + n - 8);
}

// The position in kKeywords of a keyword as written (ASCII case ignored), or kNoKeyword.
std::uint8_t canonical_keyword(std::string_view keyword) noexcept {
  if (keyword.size() >= 64) return kNoKeyword;
  // In table order, which is the keywords' order: the first match is the one a walk over all finds.
  for (const std::uint8_t k : kByLength[keyword.size()]) {
    if (k == kNoKeyword) return kNoKeyword;
    if (same_letters(keyword, Source::kKeywords[k])) return k;
  }
  return kNoKeyword;
}

}  // namespace

Source Source::index(std::string_view text) {
  Source source;
  source.text_ = text;
  struct Noted {
    std::uint8_t keyword;
    std::uint32_t id;
    std::uint64_t start;
  };
  std::vector<Noted> noted;
  source.index_ = step_index::RecordIndex::build(
      text,
      [&](std::string_view keyword, std::uint32_t id, std::uint64_t start) {
        if (const std::uint8_t k = canonical_keyword(keyword); k != kNoKeyword) noted.push_back({k, id, start});
      },
      [](std::string_view keyword) noexcept { return canonical_keyword(keyword) != kNoKeyword; });
  for (const Noted& n : noted) {
    const step_index::Span* span = source.index_.find(n.id);
    if (span != nullptr && span->start == n.start) source.by_type_[n.keyword].push_back(n.id);
  }
  // Usually the file's order already; each id is kept once, so sorted means strictly ascending.
  const auto& order = source.index_.order;
  source.in_order_ = std::is_sorted(order.begin(), order.end());
  if (!source.in_order_) {
    source.ids_.assign(order.begin(), order.end());
    std::sort(source.ids_.begin(), source.ids_.end());
  }
  return source;
}

std::optional<std::string_view> Source::line(std::uint32_t id) const noexcept { return index_.line(text_, id); }

std::optional<std::string> Source::type_of(std::uint32_t id) const {
  const auto text = line(id);
  if (!text) return std::nullopt;
  const auto head = step_record_frame::record_head(*text);
  if (!head) return std::nullopt;
  std::string keyword(text->substr(head->keyword_start, head->keyword_end - head->keyword_start));
  for (char& c : keyword) c = ascii_upper(c);
  return keyword;
}

bool Source::has_type(std::uint32_t id, std::string_view upper) const noexcept {
  const auto text = line(id);
  if (!text) return false;
  const auto head = step_record_frame::record_head(*text);
  if (!head || head->keyword_end - head->keyword_start != upper.size()) return false;
  const std::string_view keyword = text->substr(head->keyword_start, upper.size());
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (ascii_upper(keyword[i]) != upper[i]) return false;
  }
  return true;
}

const std::vector<std::uint32_t>& Source::by_type(std::string_view keyword) const noexcept {
  static const std::vector<std::uint32_t> kNone;
  for (std::size_t k = 0; k < std::size(kKeywords); ++k) {
    if (kKeywords[k] == keyword) return by_type_[k];
  }
  return kNone;
}

namespace readers {

std::optional<std::string_view> quoted_third(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return std::nullopt;
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  // The occurrences move forward, so the first and the second comma searches each see rising
  // start positions; remembering the last answer of each keeps a line of many rejected occurrences
  // linear.
  struct NextComma {
    std::string_view text;
    std::size_t from = 0;
    std::size_t found = std::string_view::npos;
    bool valid = false;
    std::size_t operator()(std::size_t p) {
      if (valid && p >= from && (found == std::string_view::npos || found >= p)) return found;
      valid = true;
      from = p;
      found = text.find(',', p);
      return found;
    }
  };
  NextComma first_comma{text};
  NextComma second_comma{text};
  std::unordered_map<std::size_t, std::size_t> string_ends;  // quote position -> closing quote (npos: none)
  auto closing_quote = [&](std::size_t from) {
    std::vector<std::size_t> path;
    std::size_t result = std::string::npos;
    std::size_t pos = from;
    while (true) {
      const std::size_t q = text.find('\'', pos);
      if (q == std::string_view::npos) break;
      if (const auto known = string_ends.find(q); known != string_ends.end()) {
        result = known->second;
        break;
      }
      path.push_back(q);
      if (q >= 3 && text[q - 3] == '\\' && text[q - 2] == 'S' && text[q - 1] == '\\') {
        pos = q + 1;
        continue;
      }
      if (q + 1 < text.size() && text[q + 1] == '\'') {
        pos = q + 2;
        continue;
      }
      result = q;
      break;
    }
    for (const std::size_t q : path) string_ends.emplace(q, result);
    return result;
  };
  std::size_t search = 0;
  std::size_t blanks_from = std::string_view::npos;
  std::size_t blanks_end = 0;
  while (true) {
    const std::size_t at = upper.find(keyword, search);
    if (at == std::string::npos) return std::nullopt;
    search = at + 1;
    std::size_t i = at + keyword.size();
    while (i < upper.size() && is_blank(upper[i])) ++i;
    if (i >= upper.size() || upper[i] != '(') continue;
    const std::size_t first = first_comma(i + 1);
    if (first == std::string::npos) continue;
    const std::size_t second = second_comma(first + 1);
    if (second == std::string::npos) continue;
    // Writers that put a blank after each comma are common; without skipping it the set's Name
    // is not found and an edited set stays attached beside its replacement. The skip is
    // remembered per comma, since many occurrences can share one.
    if (second != blanks_from) {
      blanks_from = second;
      blanks_end = second + 1;
      while (blanks_end < text.size() && is_blank(text[blanks_end])) ++blanks_end;
    }
    const std::size_t open = blanks_end;
    if (open >= text.size() || text[open] != '\'') continue;
    const std::size_t close = closing_quote(open + 1);
    if (close == std::string::npos) continue;
    return text.substr(open + 1, close - open - 1);
  }
}

std::vector<std::uint32_t> hash_ids(std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::uint64_t value = 0;
    bool overflow = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      if (!overflow) {
        value = value * 10 + static_cast<std::uint64_t>(text[j] - '0');
        overflow = value > 0xFFFFFFFFull;
      }
      ++j;
    }
    if (j > i + 1 && !overflow) ids.push_back(static_cast<std::uint32_t>(value));
    i = j;
  }
  return ids;
}

std::vector<std::uint32_t> property_ids_in_set(std::string_view line) {
  const auto frame = frame_of(line);
  if (!frame) return {};
  std::size_t c = frame->close;
  while (c > 0 && is_blank(line[c - 1])) --c;
  if (c == 0 || line[c - 1] != ')') return {};
  const std::size_t i = c - 1;
  const std::size_t before = line.rfind(')', i == 0 ? 0 : i - 1);
  std::size_t a = (before == std::string_view::npos || before >= i) ? 0 : before + 1;
  for (; a < i; ++a) {
    if (line[a] != '(') continue;
    std::size_t h = a + 1;
    while (h < i && is_blank(line[h])) ++h;
    if (h + 1 < i && line[h] == '#') return hash_ids(line.substr(h, i - h));
  }
  return {};
}

std::vector<std::uint32_t> authored_entity_refs(std::string_view text) {
  const std::string_view t = core::unicode::trim(text);
  if (t.size() < 2 || t[0] != '#') return {};
  const std::string_view digits = t.substr(1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return {};
  }
  if (std::to_string(value) != digits) return {};
  return {static_cast<std::uint32_t>(value)};
}

}  // namespace readers

namespace lines {

std::optional<Slots> read_slots(std::string_view line) {
  const auto frame = frame_of(line);
  if (!frame) return std::nullopt;
  const auto args = core::split_step_slots(frame->args(line));
  if (!args) return std::nullopt;
  Slots slots;
  slots.keyword = std::string(line.substr(frame->keyword_start, frame->keyword_end - frame->keyword_start));
  for (char& c : slots.keyword) c = ascii_upper(c);
  slots.args.reserve(args->size());
  for (const std::string_view a : *args) slots.args.emplace_back(a);
  return slots;
}

std::optional<std::string> replace_argument(std::string_view line, std::size_t index, std::string_view text) {
  const auto frame = frame_of(line);
  if (!frame) return std::nullopt;
  const auto args = core::split_step_slots(frame->args(line));
  if (!args || index >= args->size()) return std::nullopt;
  std::string joined;
  for (std::size_t k = 0; k < args->size(); ++k) {
    if (k > 0) joined.push_back(',');
    joined.append(k == index ? text : (*args)[k]);
  }
  return frame->with_args(line, joined);
}

}  // namespace lines

}  // namespace korvo::exports::step_log
