#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/keyword_bytes.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/core/step_header.hpp"
#include "parser/byte_search.hpp"
#include "parser/lexical_impl.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {

using lexical_impl::is_ws;

namespace {

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The run of ASCII digits at the start of eight readable bytes (at most 8) and its value.
struct DigitRun {
  std::size_t count;
  std::uint64_t value;
};
inline DigitRun swar_digits(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
  // Byte x = b - '0' is a digit when x <= 9: then neither x nor x + 0x76 has its high bit set.
  // Borrows and carries only move towards later bytes, so the first non-digit is marked exactly.
  const std::uint64_t x = word - 0x3030303030303030ULL;
  const std::uint64_t marks = (x | (x + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
  const std::size_t count = marks == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  if (count == 0) return {0, 0};
  // Digits moved to the top bytes (the bytes below become leading zeros), then combined pairwise.
  std::uint64_t v = x << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFULL;
  return {count, v};
}

// Keyword bytes: Plain ones never end a keyword and need no further test; Other ones (white space,
// '(', '/', bytes of 128 or more) are looked at one by one.
enum class KeywordByte : std::uint8_t { Plain, Other };
constexpr auto kKeywordByte = [] {
  std::array<KeywordByte, 256> table{};
  for (int b = 0; b < 256; ++b) {
    const bool other = (b >= 9 && b <= 13) || b == ' ' || b == '(' || b == '/' || b >= 128;
    table[static_cast<std::size_t>(b)] = other ? KeywordByte::Other : KeywordByte::Plain;
  }
  return table;
}();

// The end of the run of bytes from `from` that are none of: white space, '(', '/', quote, ';',
// '=' or a byte of 128 or more.
inline std::size_t plain_keyword_run(std::string_view c, std::size_t from) noexcept {
  std::size_t k = bytes::plain_run(c, from);
  while (k < c.size() && kPlainRunByte[static_cast<unsigned char>(c[k])]) ++k;
  return k;
}

// The string-end rule shared by next_entity and close_step_record, from a position inside a string.
enum class StrEnd { Ends, Broken, Unterminated };
struct StrEndResult {
  StrEnd how;
  std::size_t quote;
};

StrEndResult string_end_from(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  for (;;) {
    const std::size_t q = bytes::find1_near(text, pos, '\'');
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

// ---- walk memory ----
//
// Scanning resumes inside a failed record (just after its '#'), so the records found there walk the
// same bytes again, and crafted input can make every record walk to the end of the file. What a walk
// meets from a given point depends only on the bytes from there on, so each outcome is remembered:
// - string chains: from the first quote of a run of quotes, entered at its first byte, a string walk
//   takes the same steps whatever came before; so every run start from `lo` to `stop_run` ends at
//   the same closing quote with the same verdict;
// - comment ends: every search for the first "*/" from a point in [from, star] finds the one at star;
// - failed walks: a body scan that reaches the end of a string resumes there in one fixed state, so
//   every walk that reaches a string end on a failed walk's path fails the same way. A close walk
//   also carries its parenthesis depth: it ends like the failed walk unless some ')' after that point
//   brings its own depth to 1 or below, which the suffix minimum of the depths tells at once; when it
//   does close, the scan resumes past everything it walked.
// Points along a failed walk are kept at least kTrackSpacing bytes apart, so a walk that joins one
// between two kept points walks on until the next.
struct EntityScanner::WalkMemo {
  static constexpr std::size_t kChains = 8;
  static constexpr std::size_t kComments = 8;
  static constexpr std::size_t kTracks = 6;
  static constexpr std::size_t kTrackSpacing = 128;
  // Searches shorter than this are not worth remembering.
  static constexpr std::size_t kWorthKeeping = 64;
  static constexpr std::int64_t kNoParen = INT64_MAX / 4;

  struct Chain {
    std::size_t lo;
    std::size_t stop_run;
    StrEndResult result;
  };
  struct CommentEnd {
    std::size_t from;
    std::size_t star;  // bytes::npos: no "*/" after from
  };
  struct BodyTrack {
    std::vector<std::size_t> string_ends;  // ascending
    BodyScan outcome;
    std::size_t end;  // where the walk stopped
    [[nodiscard]] std::size_t points() const noexcept { return string_ends.size(); }
  };
  struct CloseSync {
    std::size_t string_end;
    std::int64_t depth;   // the walk's depth there
    std::int64_t sufmin;  // smallest depth before any ')' after this point, up to the walk's end
  };
  struct CloseTrack {
    std::vector<CloseSync> syncs;  // ascending
    RecordClose kind;              // NotClosed or Unterminated: verdicts that no depth changes
    std::size_t end;
    [[nodiscard]] std::size_t points() const noexcept { return syncs.size(); }
  };

  std::vector<Chain> chains;
  std::size_t next_chain = 0;
  std::vector<CommentEnd> comments;
  std::size_t next_comment = 0;
  std::vector<BodyTrack> body_tracks;
  std::vector<CloseTrack> close_tracks;

  // Drops what no walk from `position` on can reach again.
  void forget_before(std::size_t position) {
    std::erase_if(body_tracks, [&](const BodyTrack& t) { return t.end < position; });
    std::erase_if(close_tracks, [&](const CloseTrack& t) { return t.end < position; });
  }

  template <class T>
  static void keep(std::vector<T>& items, std::size_t& next, std::size_t cap, T item) {
    if (items.size() < cap) {
      items.push_back(std::move(item));
    } else {
      items[next] = std::move(item);
      next = (next + 1) % cap;
    }
  }
  // When full, the track with the fewest kept points goes: a walk that joined a longer one keeps
  // only its own short beginning, and the long path is what later walks are likely to meet.
  template <class T>
  static void keep_track(std::vector<T>& tracks, T track) {
    if (tracks.size() >= kTracks) {
      const auto smallest = std::min_element(tracks.begin(), tracks.end(),
                                             [](const T& a, const T& b) { return a.points() < b.points(); });
      if (smallest->points() > track.points()) return;
      tracks.erase(smallest);
    }
    tracks.push_back(std::move(track));
  }

  // lexical_impl::skip_comment with remembered comment ends.
  std::optional<std::size_t> skip_comment(std::string_view text, std::size_t off) {
    const std::size_t n = text.size();
    if (off + 4 > n || text[off] != '/' || text[off + 1] != '*') return std::nullopt;
    const std::size_t from = off + 2;
    std::size_t star = bytes::npos;
    bool known = false;
    for (auto& c : comments) {
      if (c.from <= from && (c.star == bytes::npos || from <= c.star)) {
        star = c.star;
        known = true;
        break;
      }
    }
    if (!known) {
      std::size_t at = from;
      for (;;) {
        const std::size_t s = bytes::find1(text, at, '*');
        if (s == bytes::npos || s + 1 >= n) break;
        if (text[s + 1] == '/') {
          star = s;
          break;
        }
        at = s + 1;
      }
      if ((star == bytes::npos ? n : star) - from >= kWorthKeeping) keep(comments, next_comment, kComments, {from, star});
    }
    if (star == bytes::npos) return std::nullopt;
    return star + 2;
  }

  std::optional<std::size_t> skip_ws_comments(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
    for (;;) {
      while (pos < n && lexical_impl::is_ws(text[pos])) ++pos;
      if (pos + 1 < n && text[pos] == '/' && text[pos + 1] == '*') {
        const auto after = skip_comment(text, pos);
        if (!after) return std::nullopt;
        pos = *after;
        continue;
      }
      return pos;
    }
  }

  // string_end_from with remembered chains.
  StrEndResult string_end(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
    const std::size_t began = pos;
    std::size_t first_run = bytes::npos;  // the first run this walk entered at its first byte
    std::size_t run = bytes::npos;        // the run holding the quote under consideration
    StrEndResult result{StrEnd::Unterminated, n};
    std::size_t stop_run = n;  // the run of the closing quote (n when no quote closes)
    std::size_t reached = n;   // how far the walk looked
    for (;;) {
      const std::size_t q = bytes::find1_near(text, pos, '\'');
      if (q == bytes::npos) break;
      if (q == 0 || text[q - 1] != '\'') {
        run = q;
        if (first_run == bytes::npos) first_run = q;
        for (Chain& c : chains) {
          if (c.lo <= q && q <= c.stop_run) {
            c.lo = std::min(c.lo, first_run);
            return c.result;
          }
        }
      }
      if (lexical_impl::is_escaped_quote(text, q)) {
        pos = q + 1;
        continue;
      }
      if (q + 1 >= n) {
        result = {StrEnd::Broken, q};
        stop_run = run;
        break;
      }
      const char next = text[q + 1];
      if (next == '\'') {
        pos = q + 2;
        continue;
      }
      stop_run = run;
      reached = q + 1;
      if (next == ')' || next == ',') {
        result = {StrEnd::Ends, q};
        break;
      }
      if (next == '\r' || next == '\n') {
        std::size_t j = q + 1;
        while (j < n && (text[j] == '\r' || text[j] == '\n')) ++j;
        reached = j;
        if (j < n && text[j] == '\'') {
          result = {StrEnd::Ends, q};
          break;
        }
      }
      const auto k = skip_ws_comments(text, q + 1);
      if (!k) {
        result = {StrEnd::Unterminated, q};
        reached = n;
      } else {
        reached = std::max(reached, *k);
        result = (*k < n && (text[*k] == ')' || text[*k] == ',')) ? StrEndResult{StrEnd::Ends, q}
                                                                  : StrEndResult{StrEnd::Broken, q};
      }
      break;
    }
    if (first_run != bytes::npos && stop_run != bytes::npos && first_run <= stop_run &&
        reached - began >= kWorthKeeping) {
      keep(chains, next_chain, kChains, {first_run, stop_run, result});
    }
    return result;
  }

  const BodyTrack* body_track_at(std::size_t string_end) const {
    for (const BodyTrack& t : body_tracks) {
      if (std::binary_search(t.string_ends.begin(), t.string_ends.end(), string_end)) return &t;
    }
    return nullptr;
  }

  const CloseSync* close_sync_at(std::size_t string_end, const CloseTrack** track) const {
    for (const CloseTrack& t : close_tracks) {
      const auto it = std::lower_bound(t.syncs.begin(), t.syncs.end(), string_end,
                                       [](const CloseSync& s, std::size_t v) { return s.string_end < v; });
      if (it != t.syncs.end() && it->string_end == string_end) {
        *track = &t;
        return &*it;
      }
    }
    return nullptr;
  }
};

// ---- EntityScanner ----

EntityScanner::EntityScanner(std::string_view content) noexcept
    : content_(content), position_(data_section_start(content)) {}

EntityScanner::EntityScanner(std::string_view content, std::uint64_t start) noexcept
    : content_(content), position_(std::min<std::uint64_t>(start, content.size())) {}

EntityScanner::EntityScanner(const EntityScanner& other)
    : content_(other.content_),
      position_(other.position_),
      oversized_starts_(other.oversized_starts_),
      malformed_starts_(other.malformed_starts_),
      slash_from_(other.slash_from_),
      next_slash_(other.next_slash_) {}

EntityScanner& EntityScanner::operator=(const EntityScanner& other) {
  if (this != &other) {
    EntityScanner copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EntityScanner::EntityScanner(EntityScanner&&) noexcept = default;
EntityScanner& EntityScanner::operator=(EntityScanner&&) noexcept = default;
EntityScanner::~EntityScanner() = default;

void EntityScanner::mark_malformed(std::uint64_t start) {
  if (!malformed_starts_.empty() && malformed_starts_.back() == start) return;
  malformed_starts_.push_back(start);
}

namespace {
// How far one search of the slash lookahead reaches. Searching to the end of the content, as the
// lookahead once did, made every scanner of a sharded scan search the rest of the file at its
// first record; a window keeps each search in step with the scan.
constexpr std::size_t kSlashWindow = std::size_t{1} << 16;
}  // namespace

void EntityScanner::refresh_slash(std::uint64_t from) noexcept {
  if (from < slash_from_ && slash_from_ <= next_slash_) {
    const std::size_t s = bytes::find1_in(content_, from, slash_from_, '/');
    if (s != bytes::npos) next_slash_ = s;
  } else {
    const std::size_t limit = std::min<std::size_t>(content_.size(), from + kSlashWindow);
    const std::size_t s = bytes::find1_in(content_, from, limit, '/');
    next_slash_ = s == bytes::npos ? limit : s;
  }
  slash_from_ = from;
}

void EntityScanner::extend_slash() noexcept {
  const std::size_t from = next_slash_ + 1;
  const std::size_t limit = std::min<std::size_t>(content_.size(), from + kSlashWindow);
  const std::size_t s = bytes::find1_in(content_, from, limit, '/');
  next_slash_ = s == bytes::npos ? limit : s;
}

std::optional<ScannedRecord> EntityScanner::next_entity() {
  const std::string_view c = content_;
  const std::size_t n = c.size();
  if (memo_) memo_->forget_before(position_);
  for (;;) {
    const std::size_t e = bytes::find2(c, position_, '#', '/');
    if (e == bytes::npos) return std::nullopt;
    if (c[e] == '/') {
      if (e + 1 < n && c[e + 1] == '*') {
        const auto after = memo_ ? memo_->skip_comment(c, e) : lexical_impl::skip_comment(c, e);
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
    // Express id: nine digits cannot overflow 32 bits, so only the tenth and later are checked.
    std::size_t d = e + 1;
    std::uint64_t id = 0;
    if (d + 8 <= n) {
      // Up to eight digits at once.
      const auto [count, value] = swar_digits(c.data() + d);
      id = value;
      d += count;
      if (count == 8 && d < n && is_digit(c[d])) {
        id = id * 10 + static_cast<std::uint64_t>(c[d] - '0');
        ++d;
      }
    } else {
      const std::size_t unchecked_end = std::min(n, d + 9);
      for (; d < unchecked_end && is_digit(c[d]); ++d) id = id * 10 + static_cast<std::uint64_t>(c[d] - '0');
    }
    bool fits = true;
    for (; d < n && is_digit(c[d]); ++d) {
      if (!fits) continue;
      id = id * 10 + static_cast<std::uint64_t>(c[d] - '0');
      if (id > UINT32_MAX) fits = false;
    }
    const auto eq = d < n && c[d] == '=' ? std::optional<std::size_t>(d)
                    : memo_            ? memo_->skip_ws_comments(c, d)
                                       : lexical_impl::skip_ws_comments(c, d);
    if (!eq || *eq >= n || c[*eq] != '=') {
      position_ = d;
      continue;
    }
    const std::size_t t0 = *eq + 1;
    const auto first = t0 < n && is_alpha(c[t0]) ? std::optional<std::size_t>(t0)
                       : memo_                   ? memo_->skip_ws_comments(c, t0)
                                                 : lexical_impl::skip_ws_comments(c, t0);
    if (!first || *first >= n) {
      position_ = d;
      continue;
    }
    const char b = c[*first];
    if (!(is_alpha(b) || b == '!' || b == '(' || static_cast<unsigned char>(b) >= 128)) {
      position_ = d;
      continue;
    }
    // The usual record, "#id=KEYWORD(": when the keyword follows the '=' directly and runs up to
    // '(' without any byte the body scan or the keyword rule looks at (white space, slash, quote,
    // ';', '=', bytes of 128 or more), the body scan may start at the '(' with the same outcome,
    // and the keyword is that run.
    std::size_t body_from = t0;
    std::size_t plain_keyword_end = 0;  // 0: none (such a keyword never ends at offset 0)
    if (*first == t0) {
      const std::size_t k = plain_keyword_run(c, t0);
      if (k < n && c[k] == '(') {
        body_from = k;
        plain_keyword_end = k;
      }
    }
    BodyScan body = memo_ ? scan_body_remembered(body_from) : scan_body(body_from);
    if (body.how != BodyEnd::Accepted && !memo_) {
      // The first failed record: from here on the walks remember their outcomes. This walk is taken
      // again so that the records found inside it can join it.
      memo_ = std::make_unique<WalkMemo>();
      body = scan_body_remembered(body_from);
    }
    switch (body.how) {
      case BodyEnd::Accepted: {
        const std::uint64_t end = body.at + 1;
        position_ = end;
        if (!fits) {
          oversized_starts_.push_back(e);
          continue;
        }
        // Built in place: returning a temporary made GCC copy the record through the stack.
        std::optional<ScannedRecord> record;
        const std::string_view keyword = plain_keyword_end != 0 ? c.substr(t0, plain_keyword_end - t0)
                                                                : extract_keyword(*first, end);
        record.emplace(ScannedRecord{static_cast<std::uint32_t>(id), keyword, e, end});
        return record;
      }
      case BodyEnd::Failed: {
        mark_malformed(e);
        const auto closed = close_record_remembered(t0);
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
      std::size_t sl = next_slash_;
      while (sl < hit && c[sl] != '/') {  // the end of a search window, not a slash
        extend_slash();
        sl = next_slash_;
      }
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

EntityScanner::BodyScan EntityScanner::scan_body_remembered(std::uint64_t t0) {
  // scan_body, step for step, with remembered string chains and comment ends; at each string end the
  // walk looks for an earlier failed walk that passed there, and keeps points of its own path.
  WalkMemo& m = *memo_;
  const std::string_view c = content_;
  const std::size_t n = c.size();
  std::vector<std::size_t> string_ends;
  const auto finish = [&](BodyScan outcome, std::size_t end) {
    if (outcome.how != BodyEnd::Accepted && !string_ends.empty()) {
      WalkMemo::keep_track(m.body_tracks, WalkMemo::BodyTrack{std::move(string_ends), outcome, end});
    }
    return outcome;
  };
  std::size_t t = t0;
  bool p = false;
  for (;;) {
    const std::size_t hit = bytes::find3(c, t, '\'', ';', '=');
    if (hit == bytes::npos) return finish({BodyEnd::Failed, 0}, n);
    bool research = false;
    for (;;) {
      if (t < slash_from_ || t > next_slash_) refresh_slash(t);
      std::size_t sl = next_slash_;
      while (sl < hit && c[sl] != '/') {  // the end of a search window, not a slash
        extend_slash();
        sl = next_slash_;
      }
      if (sl >= hit) break;
      if (sl + 1 >= n || c[sl + 1] != '*') {
        t = sl + 1;
        p = false;
        continue;
      }
      std::size_t k = sl;
      while (k > t && is_ws(c[k - 1])) --k;
      if (k > t) p = c[k - 1] == ')';
      const auto after = m.skip_comment(c, sl);
      if (!after) return finish({BodyEnd::Failed, 0}, n);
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
      if (accepted) return finish({BodyEnd::Accepted, hit}, hit);
      return finish({BodyEnd::Failed, 0}, hit);
    }
    if (h == '=') return finish({BodyEnd::Failed, 0}, hit);
    const auto end = m.string_end(c, hit + 1);
    if (end.how == StrEnd::Ends) {
      t = end.quote + 1;
      p = false;
      // From a string's end the walk goes on in one fixed state: a failed walk that passed here
      // decides this one.
      if (const auto* track = m.body_track_at(end.quote)) {
        const BodyScan outcome = track->outcome;
        return finish(outcome, track->end);
      }
      if (string_ends.empty() || end.quote - string_ends.back() >= WalkMemo::kTrackSpacing) {
        string_ends.push_back(end.quote);
      }
      continue;
    }
    if (end.how == StrEnd::Broken) return finish({BodyEnd::BrokenString, end.quote}, end.quote);
    return finish({BodyEnd::Failed, 0}, n);
  }
}

RecordCloseResult EntityScanner::close_record_remembered(std::uint64_t t0) {
  // lexical::close_step_record over the content from t0, with the walk memory; offsets returned are
  // relative to t0 as there.
  WalkMemo& m = *memo_;
  const std::string_view c = content_;
  const std::size_t n = c.size();
  if (t0 >= n) return {RecordClose::NotClosed};
  std::vector<WalkMemo::CloseSync> syncs;
  std::vector<std::int64_t> segment_mins;  // per kept point: smallest depth before a ')' up to the next
  std::int64_t segment_min = WalkMemo::kNoParen;
  std::int64_t depth = 0;
  // A verdict that no depth changes ends the walk: keep its path for the walks that join it.
  const auto finish = [&](RecordClose kind, std::size_t end, std::int64_t tail_min) {
    if (!syncs.empty()) {
      segment_mins.push_back(std::min(segment_min, tail_min));
      std::int64_t suffix = WalkMemo::kNoParen;
      for (std::size_t j = syncs.size(); j-- > 0;) {
        suffix = std::min(suffix, segment_mins[j]);
        syncs[j].sufmin = suffix;
      }
      WalkMemo::keep_track(m.close_tracks, WalkMemo::CloseTrack{std::move(syncs), kind, end});
    }
    return RecordCloseResult{kind};
  };
  std::size_t i = t0;
  while (i < n) {
    const char ch = c[i];
    switch (ch) {
      case '\'': {
        const auto end = m.string_end(c, i + 1);
        if (end.how == StrEnd::Broken) return finish(RecordClose::NotClosed, end.quote, WalkMemo::kNoParen);
        if (end.how == StrEnd::Unterminated) return finish(RecordClose::Unterminated, n, WalkMemo::kNoParen);
        i = end.quote + 1;
        const WalkMemo::CloseTrack* track = nullptr;
        if (const auto* at = m.close_sync_at(end.quote, &track)) {
          // This walk ends like the earlier one unless a ')' on the way brings its depth to 1.
          const std::int64_t lowest = depth + (at->sufmin - at->depth);
          if (at->sufmin >= WalkMemo::kNoParen || lowest >= 2) {
            return finish(track->kind, track->end, at->sufmin >= WalkMemo::kNoParen ? WalkMemo::kNoParen : lowest);
          }
        }
        if (syncs.empty() || end.quote - syncs.back().string_end >= WalkMemo::kTrackSpacing) {
          if (!syncs.empty()) segment_mins.push_back(segment_min);
          segment_min = WalkMemo::kNoParen;
          syncs.push_back({end.quote, depth, 0});
        }
        continue;
      }
      case '(':
        ++depth;
        break;
      case ')':
        if (depth == 0) return {RecordClose::NotClosed};
        if (depth == 1) return {RecordClose::Closed, i + 1 - t0};
        segment_min = std::min(segment_min, depth);
        --depth;
        break;
      case '/':
        if (i + 1 < n && c[i + 1] == '*') {
          const auto after = m.skip_comment(c, i);
          if (!after) return finish(RecordClose::Unterminated, n, WalkMemo::kNoParen);
          i = *after;
          continue;
        }
        break;
      case '=':
        return finish(RecordClose::NotClosed, i, WalkMemo::kNoParen);
      default:
        break;
    }
    ++i;
  }
  return finish(RecordClose::NotClosed, n, WalkMemo::kNoParen);
}

std::string_view EntityScanner::extract_keyword(std::uint64_t first, std::uint64_t end) const noexcept {
  const std::string_view c = content_;
  const std::size_t start = first;
  std::size_t k = start;
  // Plain ASCII keyword bytes are stepped over by table; the first other byte decides. White space
  // and '(' end the keyword; a slash (maybe a comment opening) or a byte of 128 or more takes the
  // careful loop below from there.
  k = bytes::keyword_stop(c, k, end);
  while (k < end && kKeywordByte[static_cast<unsigned char>(c[k])] == KeywordByte::Plain) ++k;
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
