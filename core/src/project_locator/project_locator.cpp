#include "korvo/core/project_locator.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core::project_locator {
namespace {

// White space of the quick pass: space, tab, line feed, form feed, carriage return (no VT).
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Finds the nearest "/*" lying entirely before a given '*'. Queries come in rising order across
// record starts, so the last answer is kept and only the bytes after the previous query are searched
// again: a file with many "*/" and no "/*" stays linear.
class OpenFinder {
 public:
  explicit OpenFinder(std::string_view text) noexcept : text_(text) {}

  // The largest j with j + 1 < star, text[j] == '/' and text[j + 1] == '*'.
  std::optional<std::size_t> nearest(std::size_t star) noexcept {
    std::optional<std::size_t> found;
    if (valid_ && star >= limit_) {
      found = search(star, limit_ >= 1 ? limit_ - 1 : 0);
      if (!found) found = result_;
    } else if (valid_ && result_ && *result_ + 1 < star) {
      return result_;
    } else {
      found = search(star, 0);
    }
    valid_ = true;
    limit_ = star;
    result_ = found;
    return found;
  }

 private:
  // Searches pairs starting in [floor, star - 2], from the top down. The backward search goes in
  // windows: memrchr stops at the nearest slash, but tools that check memory (the thread sanitizer)
  // account every call for its whole range, which made a long file's walk quadratic there.
  std::optional<std::size_t> search(std::size_t star, std::size_t floor) const noexcept {
    constexpr std::size_t kWindow = 4096;
    if (star < 2) return std::nullopt;
    std::size_t j = star - 2;
    for (;;) {
      if (j < floor) return std::nullopt;
      const std::size_t low = j - floor >= kWindow ? j - kWindow + 1 : floor;
      const void* hit = memrchr(text_.data() + low, '/', j - low + 1);
      if (hit == nullptr) {
        if (low == floor) return std::nullopt;
        j = low - 1;
        continue;
      }
      j = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      if (text_[j + 1] == '*') return j;
      if (j == floor) return std::nullopt;
      --j;
    }
  }

  std::string_view text_;
  bool valid_ = false;
  std::size_t limit_ = 0;
  std::optional<std::size_t> result_;
};

// Verdicts of the backward walk, per comment end: every "*/" is walked from at most once. Two bits
// per slot (known, verdict); a comment end's slash is preceded by '*', so no two comment ends are
// adjacent and offset / 2 names a slot of its own. The table (an eighth of the text's length) is
// made on the first comment end walked, so files without comments before record starts pay nothing.
class CommentEndVerdicts {
 public:
  explicit CommentEndVerdicts(std::size_t text_size) noexcept : text_size_(text_size) {}

  std::optional<bool> find(std::size_t slash) const noexcept {
    if (bits_.empty()) return std::nullopt;
    const unsigned v = (bits_[slash / 8] >> (slash / 2 % 4 * 2)) & 3U;
    if ((v & 1U) == 0) return std::nullopt;
    return (v & 2U) != 0;
  }
  void insert(std::size_t slash, bool verdict) {
    if (bits_.empty()) bits_.assign(text_size_ / 8 + 1, 0);
    bits_[slash / 8] |= static_cast<std::uint8_t>((1U | (verdict ? 2U : 0U)) << (slash / 2 % 4 * 2));
  }

 private:
  std::size_t text_size_;
  std::vector<std::uint8_t> bits_;
};

class RecordStartCheck {
 public:
  explicit RecordStartCheck(std::string_view text) noexcept : text_(text), opens_(text), walks_(text.size()) {}

  // Whether the keyword at k opens a record; the id digits as a view when it does.
  std::optional<std::string_view> digits_before(std::size_t k) {
    if (k == 0) return std::nullopt;
    std::size_t i = k;  // one past the byte under consideration
    while (i > 0 && is_blank(text_[i - 1])) --i;
    if (i == 0 || text_[i - 1] != '=' || i - 1 == 0) return std::nullopt;
    i -= 1;  // at '='
    while (i > 0 && is_blank(text_[i - 1])) --i;
    if (i == 0) return std::nullopt;
    const std::size_t digits_end = i;
    while (i > 0 && is_digit(text_[i - 1])) --i;
    if (i == digits_end || i == 0 || text_[i - 1] != '#') return std::nullopt;
    const std::size_t digits_start = i;
    if (!preceded_by_record_end(i - 1)) return std::nullopt;
    return text_.substr(digits_start, digits_end - digits_start);
  }

 private:
  // Walking back from just before `hash` over blanks and complete comments, the first other byte is
  // ';' (or the start of the text is reached).
  bool preceded_by_record_end(std::size_t hash) {
    std::size_t i = hash;  // one past the byte under consideration
    resumed_.clear();
    bool verdict = false;
    for (;;) {
      while (i > 0 && is_blank(text_[i - 1])) --i;
      if (i == 0) {
        verdict = true;
        break;
      }
      const char c = text_[i - 1];
      if (c == ';') {
        verdict = true;
        break;
      }
      if (c != '/' || i < 2 || text_[i - 2] != '*') break;
      const std::size_t slash = i - 1;
      if (const auto memo = walks_.find(slash)) {
        verdict = *memo;
        break;
      }
      resumed_.push_back(slash);
      const auto open = opens_.nearest(i - 2);
      if (!open) break;
      i = *open;
    }
    // Each comment end is walked from once; chains of comments shared by many record starts are not
    // walked again.
    for (const std::size_t slash : resumed_) walks_.insert(slash, verdict);
    return verdict;
  }

  std::string_view text_;
  OpenFinder opens_;
  CommentEndVerdicts walks_;
  std::vector<std::size_t> resumed_;
};

bool keyword_is(std::string_view keyword, std::string_view expected) noexcept {
  return unicode::equals_ascii_ignore_case(keyword, expected);
}

}  // namespace

std::size_t scan_records(std::string_view content, std::string_view keyword, const Visitor& visitor) {
  std::size_t skipped = 0;
  if (keyword.empty()) return skipped;
  RecordStartCheck check(content);
  std::size_t p = 0;
  while (p < content.size()) {
    const auto hit = find_keyword(content.substr(p), keyword);
    if (!hit) break;
    const std::size_t k = p + *hit;
    if (const auto digits = check.digits_before(k)) {
      std::uint64_t value = 0;
      bool over = false;
      for (const char d : *digits) {
        value = value * 10 + static_cast<std::uint64_t>(d - '0');
        if (value > 0xFFFFFFFFULL) {
          over = true;
          break;
        }
      }
      if (over) {
        ++skipped;
      } else if (!visitor(static_cast<std::uint32_t>(value))) {
        return skipped;
      }
    }
    p = k + 1;
  }
  return skipped;
}

std::optional<std::uint32_t> find_project_id(std::string_view content) {
  std::optional<std::uint32_t> found;
  const std::size_t skipped = scan_records(content, "IFCPROJECT(", [&found](std::uint32_t id) {
    found = id;
    return false;
  });
  report_oversized_ids(skipped);
  return found;
}

std::vector<std::uint32_t> find_site_ids(std::string_view content) {
  std::vector<std::uint32_t> ids;
  scan_records(content, "IFCSITE(", [&ids](std::uint32_t id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::optional<std::uint32_t> scan_for_project_id(std::string_view content) {
  EntityScanner scanner(content);
  while (const auto record = scanner.next_entity()) {
    if (record->keyword.size() == 10 && keyword_is(record->keyword, "IFCPROJECT")) return record->id;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> scan_for_site_ids(std::string_view content) {
  std::vector<std::uint32_t> ids;
  if (!find_keyword(content, "IFCSITE")) return ids;
  EntityScanner scanner(content);
  while (const auto record = scanner.next_entity()) {
    if (record->keyword.size() == 7 && keyword_is(record->keyword, "IFCSITE")) ids.push_back(record->id);
  }
  return ids;
}

}  // namespace korvo::core::project_locator
