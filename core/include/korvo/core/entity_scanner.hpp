// The STEP record scanner: a forward-only cursor over the records of a model file's DATA section,
// and the small lexical routines that the fast readers share.
//
// Byte classes used throughout:
// - white space: bytes 9 to 13 and 32;
// - comment: "/*" up to the first "*/" whose '*' lies at least two bytes after the opening '/'
//   ("/*/" is no comment); complete when that pair exists, else unterminated; no nesting;
// - escaped quote: an apostrophe preceded by the three bytes '\', 'S', '\'; it never opens or
//   closes a string.
//
// The scanner does not tokenize parameters. For each record it yields the express id, the keyword
// and the byte span, stepping over strings and comments only as far as needed to find the record's
// end. It recovers from damaged input record by record and keeps the start offsets of what it
// dropped. A whole-file scan calls next_entity() until it gives none, then report_scan_diagnostics()
// with the counts.
//
// After a record fails, scanning resumes inside it, so the records found there walk the same strings,
// comments and stretches again. Once a record has failed, the scanner remembers how its walks ended
// (string chains, comment ends, and the outcome reached from points along each failed walk), so that
// damaged input costs about linear time; the results are those of walking every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvo::core {

// Outcome of close_step_record.
enum class RecordClose { Closed, NotClosed, Unterminated };
struct RecordCloseResult {
  RecordClose kind;
  std::size_t offset = 0;  // for Closed: just past the parenthesis closing the first '('
};

struct ScannedRecord {
  std::uint32_t id = 0;
  // Borrowed from the content; empty for a complex instance, "UNKNOWN" when not valid UTF-8.
  std::string_view keyword;
  std::uint64_t start = 0;  // offset of the '#'
  std::uint64_t end = 0;    // offset just past the terminating ';'
};

class EntityScanner {
 public:
  // Starts at data_section_start(content) (0 without a DATA section in the first 256 KiB).
  explicit EntityScanner(std::string_view content) noexcept;
  // Starts at the given offset (clamped to the content), e.g. one shard of a parallel scan.
  EntityScanner(std::string_view content, std::uint64_t start) noexcept;
  // A copy continues from the same place; it starts without the walk memory.
  EntityScanner(const EntityScanner& other);
  EntityScanner& operator=(const EntityScanner& other);
  EntityScanner(EntityScanner&&) noexcept;
  EntityScanner& operator=(EntityScanner&&) noexcept;
  ~EntityScanner();

  // The next record, or none when the scan is over (no further record, or an unterminated string
  // or comment runs to the end; its start is then in malformed_starts()). Keeps answering none.
  [[nodiscard]] std::optional<ScannedRecord> next_entity();

  // Appends an offset to malformed_starts unless it equals the last entry.
  void mark_malformed(std::uint64_t start);
  // Makes the slash lookahead valid for an offset: next_slash becomes the first slash at or after it,
  // or the end of the window searched (a byte that is not a slash) when none lies within it.
  void refresh_slash(std::uint64_t from) noexcept;

  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  [[nodiscard]] std::string_view content() const noexcept { return content_; }
  // Starts of well-formed records whose id does not fit in 32 bits.
  [[nodiscard]] const std::vector<std::uint64_t>& oversized_starts() const noexcept { return oversized_starts_; }
  // Starts of records dropped as malformed (or of an unterminated comment between records).
  [[nodiscard]] const std::vector<std::uint64_t>& malformed_starts() const noexcept { return malformed_starts_; }

 private:
  enum class BodyEnd { Accepted, Failed, BrokenString };
  struct BodyScan {
    BodyEnd how;
    std::uint64_t at;  // the ';' when accepted, the quote when broken
  };
  BodyScan scan_body(std::uint64_t t0);
  // The lookahead ended at a window's end without a slash: search the next window.
  void extend_slash() noexcept;
  // The same walks with the walk memory (only once a record has failed).
  struct WalkMemo;
  BodyScan scan_body_remembered(std::uint64_t t0);
  RecordCloseResult close_record_remembered(std::uint64_t t0);
  // `first` is the body's first significant byte (after white space and comments past the '=').
  std::string_view extract_keyword(std::uint64_t first, std::uint64_t end) const noexcept;

  std::string_view content_;
  std::uint64_t position_ = 0;
  std::vector<std::uint64_t> oversized_starts_;
  std::vector<std::uint64_t> malformed_starts_;
  std::uint64_t slash_from_ = UINT64_MAX;
  std::uint64_t next_slash_ = 0;
  std::unique_ptr<WalkMemo> memo_;
};


// Outcome of string_parameter_end.
enum class StringEnd { Ends, DoesNotEnd, Unterminated };

namespace lexical {
// Offset just past the comment that opens at `offset`, or none when none opens there or it is
// unterminated.
[[nodiscard]] std::optional<std::size_t> skip_step_comment(std::string_view text, std::size_t offset) noexcept;
// Skips white space and complete comments from `offset`; none at an unterminated comment.
[[nodiscard]] std::optional<std::size_t> skip_ws_and_comments(std::string_view text, std::size_t offset) noexcept;
// `text` is the rest of the content from just after a record's '='.
[[nodiscard]] RecordCloseResult close_step_record(std::string_view text) noexcept;
}  // namespace lexical

namespace record_strings {
// Whether the string whose candidate closing quote is at `quote` (not escaped, not doubled) ends
// there.
[[nodiscard]] StringEnd string_parameter_end(std::string_view text, std::size_t quote) noexcept;
// Offset of the next plausible record start at or after `from` (a '#', digits, blanks and '=' after a
// line break or ';'), or the length of the text.
[[nodiscard]] std::size_t resync_at_record_start(std::string_view text, std::size_t from) noexcept;
}  // namespace record_strings

// Leftmost occurrence of `needle` (not empty) in `haystack`, ASCII letters compared without regard
// to case; no word boundary, quotes and comments not special.
[[nodiscard]] std::optional<std::size_t> find_keyword(std::string_view haystack, std::string_view needle) noexcept;

// Scan reports through report_sink::emit.
void report_oversized_ids(std::size_t count);
void report_malformed_records(bool any);
void report_scan_diagnostics(std::size_t oversized, bool any_malformed);

}  // namespace korvo::core
