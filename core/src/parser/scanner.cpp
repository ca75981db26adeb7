#include <fmt/format.h>

#include <algorithm>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/step_header.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

using lexical_impl::is_ws;

namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The string-end rule shared by next_entity and close_step_record, from a position inside a string.
enum class StrEnd { Ends, Broken, Unterminated };
struct StrEndResult {
  StrEnd how;
  std::size_t quote;
};

StrEndResult string_end_from(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  for (;;) {
    const std::size_t q = bytes::find1(text, pos, '\'');
    if (q == bytes::npos) return {StrEnd::Unterminated, n};
    if (lexical_impl::is_escaped_quote(text, q)) {
      pos = q + 1;
      continue;
    }
    if (q + 1 >= n) return {StrEnd::Broken, q};
    const char next = text[q + 1];
    if (next == '\'') {
      pos = q + 2;
      continue;
    }
    if (next == ')' || next == ',') return {StrEnd::Ends, q};
    if (next == '\r' || next == '\n') {
      std::size_t j = q + 1;
      while (j < n && (text[j] == '\r' || text[j] == '\n')) ++j;
      // A doubled quote split by a line break: the string ends here and the next quote opens a
      // string again, so the text keeps going as a string.
      if (j < n && text[j] == '\'') return {StrEnd::Ends, q};
    }
    const auto k = lexical::skip_ws_and_comments(text, q + 1);
    if (!k) return {StrEnd::Unterminated, q};
    if (*k < n && (text[*k] == ')' || text[*k] == ',')) return {StrEnd::Ends, q};
    return {StrEnd::Broken, q};
  }
}

}  // namespace

// ---- lexical ----

namespace lexical {

std::optional<std::size_t> skip_step_comment(std::string_view text, std::size_t offset) noexcept {
  return lexical_impl::skip_comment(text, offset);
}

std::optional<std::size_t> skip_ws_and_comments(std::string_view text, std::size_t offset) noexcept {
  return lexical_impl::skip_ws_comments(text, offset);
}

RecordCloseResult close_step_record(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n == 0) return {RecordClose::NotClosed};
  std::uint64_t depth = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case '\'': {
        const auto end = string_end_from(text, i + 1);
        if (end.how == StrEnd::Broken) return {RecordClose::NotClosed};
        if (end.how == StrEnd::Unterminated) return {RecordClose::Unterminated};
        i = end.quote + 1;
        continue;
      }
      case '(':
        ++depth;
        break;
      case ')':
        if (depth == 0) return {RecordClose::NotClosed};
        if (depth == 1) return {RecordClose::Closed, i + 1};
        --depth;
        break;
      case '/':
        if (i + 1 < n && text[i + 1] == '*') {
          const auto after = skip_step_comment(text, i);
          if (!after) return {RecordClose::Unterminated};
          i = *after;
          continue;
        }
        break;
      case '=':
        return {RecordClose::NotClosed};
      default:
        break;
    }
    ++i;
  }
  return {RecordClose::NotClosed};
}

}  // namespace lexical

// ---- record_strings ----

namespace record_strings {

StringEnd string_parameter_end(std::string_view text, std::size_t quote) noexcept {
  const std::size_t n = text.size();
  if (quote + 1 >= n) return StringEnd::DoesNotEnd;
  const char next = text[quote + 1];
  if (next == ')' || next == ',') return StringEnd::Ends;
  if (next == '\r' || next == '\n') {
    std::size_t j = quote + 1;
    while (j < n && (text[j] == '\r' || text[j] == '\n')) ++j;
    if (j < n && text[j] == '\'') return StringEnd::Ends;
  }
  const auto k = lexical::skip_ws_and_comments(text, quote + 1);
  if (!k) return StringEnd::Unterminated;
  if (*k < n && (text[*k] == ')' || text[*k] == ',')) return StringEnd::Ends;
  return StringEnd::DoesNotEnd;
}

std::size_t resync_at_record_start(std::string_view text, std::size_t from) noexcept {
  const std::size_t n = text.size();
  std::size_t pos = std::min(from, n);
  for (;;) {
    const std::size_t h = bytes::find3(text, pos, '\n', '\r', ';');
    if (h == bytes::npos) return n;
    std::size_t j = h + 1;
    if (text[h] == ';') {
      while (j < n && (text[j] == '\t' || text[j] == '\n' || text[j] == '\r' || text[j] == ' ')) ++j;
    } else {
      while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    }
    if (j < n && text[j] == '#' && j + 1 < n && is_digit(text[j + 1])) {
      std::size_t k = j + 1;
      while (k < n && is_digit(text[k])) ++k;
      while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k < n && text[k] == '=') return j;
    }
    pos = h + 1;
  }
}

}  // namespace record_strings

// ---- find_keyword ----

std::optional<std::size_t> find_keyword(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  // Drive the search by the needle's rarest letter.
  static constexpr std::string_view kRanking = "JZKQWXVHMBGDYUSPLRNOFTACIE";
  std::size_t anchor = 0;
  std::size_t best_rank = kRanking.size();
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const char c = needle[i];
    if (c < 'A' || c > 'Z') continue;
    const std::size_t rank = kRanking.find(c);
    if (rank < best_rank) {
      best_rank = rank;
      anchor = i;
    }
  }
  const char a = needle[anchor];
  const char upper = (a >= 'a' && a <= 'z') ? static_cast<char>(a - 32) : a;
  const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a + 32) : a;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::size_t pos = anchor;
  while (pos < haystack.size()) {
    const std::size_t h = upper == lower ? bytes::find1(haystack, pos, upper) : bytes::find2(haystack, pos, upper, lower);
    if (h == bytes::npos) return std::nullopt;
    pos = h + 1;
    if (h < anchor) continue;
    const std::size_t start = h - anchor;
    if (start + needle.size() > haystack.size()) return std::nullopt;
    bool match = true;
    for (std::size_t k = 0; k < needle.size(); ++k) {
      if (fold(haystack[start + k]) != fold(needle[k])) {
        match = false;
        break;
      }
    }
    if (match) return start;
  }
  return std::nullopt;
}

// ---- reports ----

void report_oversized_ids(std::size_t count) {
  if (count == 0) return;
  report_sink::emit(
      fmt::format("scan: skipped {} record(s) with an express id above {} (#3395)", count, UINT32_MAX));
}

void report_malformed_records(bool any) {
  if (!any) return;
  report_sink::emit(
      "scan: dropped a record with no terminating ';' (an unterminated or unescaped quoted string, comment, or "
      "truncated file); the entities returned may be an incomplete view of this file (#3695)");
}

void report_scan_diagnostics(std::size_t oversized, bool any_malformed) {
  report_oversized_ids(oversized);
  report_malformed_records(any_malformed);
}

// ---- EntityScanner ----

EntityScanner::EntityScanner(std::string_view content) noexcept
    : content_(content), position_(data_section_start(content)) {}

EntityScanner::EntityScanner(std::string_view content, std::uint64_t start) noexcept
    : content_(content), position_(std::min<std::uint64_t>(start, content.size())) {}

void EntityScanner::mark_malformed(std::uint64_t start) {
  if (!malformed_starts_.empty() && malformed_starts_.back() == start) return;
  malformed_starts_.push_back(start);
}

void EntityScanner::refresh_slash(std::uint64_t from) noexcept {
  if (from < slash_from_ && slash_from_ <= next_slash_) {
    const std::size_t s = bytes::find1_in(content_, from, slash_from_, '/');
    if (s != bytes::npos) next_slash_ = s;
  } else {
    const std::size_t s = bytes::find1(content_, from, '/');
    next_slash_ = s == bytes::npos ? content_.size() : s;
  }
  slash_from_ = from;
}

std::optional<ScannedRecord> EntityScanner::next_entity() {
  const std::string_view c = content_;
  const std::size_t n = c.size();
  for (;;) {
    const std::size_t e = bytes::find2(c, position_, '#', '/');
    if (e == bytes::npos) return std::nullopt;
    if (c[e] == '/') {
      if (e + 1 < n && c[e + 1] == '*') {
        const auto after = lexical_impl::skip_comment(c, e);
        if (!after) {
          mark_malformed(e);
          return std::nullopt;
        }
        position_ = *after;
      } else {
        position_ = e + 1;
      }
      continue;
    }
    if (e + 1 >= n || !is_digit(c[e + 1])) {
      position_ = e + 1;
      continue;
    }
    // Express id: nine digits cannot overflow 32 bits; check from the tenth on.
    std::size_t d = e + 1;
    std::uint64_t id = 0;
    bool fits = true;
    std::size_t count = 0;
    for (; d < n && is_digit(c[d]); ++d, ++count) {
      if (!fits) continue;
      id = id * 10 + static_cast<std::uint64_t>(c[d] - '0');
      if (count >= 9 && id > UINT32_MAX) fits = false;
    }
    const auto eq = lexical_impl::skip_ws_comments(c, d);
    if (!eq || *eq >= n || c[*eq] != '=') {
      position_ = d;
      continue;
    }
    const std::size_t t0 = *eq + 1;
    const auto first = lexical_impl::skip_ws_comments(c, t0);
    if (!first || *first >= n) {
      position_ = d;
      continue;
    }
    const char b = c[*first];
    if (!(is_alpha(b) || b == '!' || b == '(' || static_cast<unsigned char>(b) >= 128)) {
      position_ = d;
      continue;
    }
    const BodyScan body = scan_body(t0);
    switch (body.how) {
      case BodyEnd::Accepted: {
        const std::uint64_t end = body.at + 1;
        position_ = end;
        if (!fits) {
          oversized_starts_.push_back(e);
          continue;
        }
        return ScannedRecord{static_cast<std::uint32_t>(id), extract_keyword(t0, end), e, end};
      }
      case BodyEnd::Failed: {
        mark_malformed(e);
        const auto closed = lexical::close_step_record(c.substr(t0));
        if (closed.kind == RecordClose::Closed) {
          position_ = t0 + closed.offset;
        } else if (closed.kind == RecordClose::NotClosed) {
          position_ = e + 1;
        } else {
          return std::nullopt;
        }
        continue;
      }
      case BodyEnd::BrokenString:
        mark_malformed(e);
        position_ = record_strings::resync_at_record_start(c, body.at + 1);
        continue;
    }
  }
}

EntityScanner::BodyScan EntityScanner::scan_body(std::uint64_t t0) {
  const std::string_view c = content_;
  const std::size_t n = c.size();
  std::size_t t = t0;
  bool p = false;  // the last significant byte before the latest comment was ')'
  for (;;) {
    // Sub-step 1: the next quote, semicolon or '='.
    const std::size_t hit = bytes::find3(c, t, '\'', ';', '=');
    if (hit == bytes::npos) return {BodyEnd::Failed, 0};
    bool research = false;
    // Sub-steps 2 and 3: comments between the scan point and the hit.
    for (;;) {
      if (t < slash_from_ || t > next_slash_) refresh_slash(t);
      const std::size_t sl = next_slash_;
      if (sl >= hit) break;
      if (sl + 1 >= n || c[sl + 1] != '*') {
        t = sl + 1;
        p = false;
        continue;
      }
      std::size_t k = sl;
      while (k > t && is_ws(c[k - 1])) --k;
      if (k > t) p = c[k - 1] == ')';
      const auto after = lexical_impl::skip_comment(c, sl);
      if (!after) return {BodyEnd::Failed, 0};
      t = *after;
      if (hit < t) {
        research = true;
        break;
      }
    }
    if (research) continue;
    const char h = c[hit];
    if (h == ';') {
      std::size_t k = hit;
      while (k > t && is_ws(c[k - 1])) --k;
      const bool accepted = k > t ? c[k - 1] == ')' : p;
      if (accepted) return {BodyEnd::Accepted, hit};
      return {BodyEnd::Failed, 0};
    }
    if (h == '=') return {BodyEnd::Failed, 0};
    const auto end = string_end_from(c, hit + 1);
    if (end.how == StrEnd::Ends) {
      t = end.quote + 1;
      p = false;
      continue;
    }
    if (end.how == StrEnd::Broken) return {BodyEnd::BrokenString, end.quote};
    return {BodyEnd::Failed, 0};
  }
}

std::string_view EntityScanner::extract_keyword(std::uint64_t t0, std::uint64_t end) const noexcept {
  const std::string_view c = content_;
  const auto first = lexical_impl::skip_ws_comments(c, t0);
  std::size_t k = first ? *first : t0;
  const std::size_t start = k;
  bool high = false;
  while (k < end) {
    const char b = c[k];
    if (is_ws(b) || b == '(') break;
    if (b == '/' && k + 1 < c.size() && c[k + 1] == '*') break;
    if (static_cast<unsigned char>(b) >= 128) high = true;
    ++k;
  }
  const std::string_view keyword = c.substr(start, k - start);
  if (high && !unicode::is_valid_utf8(keyword)) return "UNKNOWN";
  return keyword;
}

}  // namespace korvo::core
