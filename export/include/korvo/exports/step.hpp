// The STEP writers' record toolkit, header and plain export.
//
// Every STEP writer of the engine (the plain export, the merged export, the edit-log replay and the
// schema converters) rewrites records of an existing file as bytes, never through decoded entities:
// it frames a record line into head, argument text and trailer, splits attributes, replaces some,
// renumbers references and escapes the texts it writes. Records nothing touches are copied byte for
// byte, so the writers work on bytes (std::string used as a byte buffer; nothing here requires UTF-8)
// and every delimiter they look for is ASCII.
//
// Trivia: the bytes 9 to 13 and 32, and comments from "/*" to the first following "*/" (no nesting).
// None of the toolkit operations fails with an error: malformed input gives none, false, or the input
// unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/huge_page_allocator.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/exports/error.hpp"

namespace korvo::exports {

// One entity reference found in a text: "#" and a run of digits.
struct RefSpan {
  bool valid = false;      // the digits fit in an unsigned 32-bit number
  std::uint32_t id = 0;    // meaningful only when valid
  std::size_t start = 0;   // the "#"
  std::size_t end = 0;     // just past the last digit

  friend bool operator==(const RefSpan&, const RefSpan&) = default;
};

// Replacement texts (already in STEP form) by 0-based attribute index.
using AttrEdits = std::map<std::size_t, std::string>;

// The head of one record: "#", digits, "=", keyword, "(" (offsets into the text).
struct RecordHead {
  std::size_t eq = 0;
  std::size_t keyword_start = 0;
  std::size_t keyword_end = 0;  // one past the keyword
  std::size_t open = 0;         // the "(" opening the argument list

  friend bool operator==(const RecordHead&, const RecordHead&) = default;
};

// A framed record line: the head, the ")" closing the argument list and the ";" ending the record.
// A plain value, valid only for the text it was made from.
struct RecordFrame {
  std::size_t eq = 0;
  std::size_t keyword_start = 0;
  std::size_t keyword_end = 0;
  std::size_t open = 0;
  std::size_t close = 0;
  std::size_t semicolon = 0;

  // The argument text strictly between `open` and `close`.
  [[nodiscard]] std::string_view args(std::string_view text) const noexcept {
    return text.substr(open + 1, close - open - 1);
  }
  // The text up to and including "(", then `new_args`, then the text from ")" to its end.
  [[nodiscard]] std::string with_args(std::string_view text, std::string_view new_args) const;

  friend bool operator==(const RecordFrame&, const RecordFrame&) = default;
};

namespace step_text {

// The text in STEP string encoding, without quotes: "'" doubled, "\" doubled, U+0020..U+007E as
// they are, every other character alone as \X2\hhhh\X0\ (up to U+FFFF) or \X4\hhhhhhhh\X0\.
// Invalid UTF-8 reads as U+FFFD.
[[nodiscard]] std::string escape(std::string_view text);
// "'" + escape(text) + "'".
[[nodiscard]] std::string quoted(std::string_view text);

// A lazy scan of the references of a text, blind to strings and comments. It allocates nothing.
// An unterminated string or comment ends the scan.
class RefSpans {
 public:
  explicit RefSpans(std::string_view text) noexcept : text_(text) {}
  [[nodiscard]] std::optional<RefSpan> next() noexcept;

  class iterator {
   public:
    using value_type = RefSpan;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(RefSpans* owner) : owner_(owner) { advance(); }
    const RefSpan& operator*() const { return *current_; }
    const RefSpan* operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.owner_ == b.owner_; }

   private:
    void advance() {
      current_ = owner_->next();
      if (!current_) owner_ = nullptr;
    }
    RefSpans* owner_ = nullptr;
    std::optional<RefSpan> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};
[[nodiscard]] inline RefSpans ref_spans(std::string_view text) noexcept { return RefSpans(text); }

// "#" + new id + the line from its "=" on, trailing white space removed; the line unchanged when it
// has no record head.
[[nodiscard]] std::string renumber(std::string_view line, std::uint32_t new_id);

// A copy of the raw (untrimmed) text of top-level attribute `index`; none when the line does not
// frame, cannot be split or has fewer attributes.
[[nodiscard]] std::optional<std::string> attribute_of(std::string_view line, std::size_t index);

// The attribute text with every valid reference to `from` replaced by "#to"; none when it holds no
// such reference.
[[nodiscard]] std::optional<std::string> substitute_ref_in_attr(std::string_view attr, std::uint32_t from,
                                                                std::uint32_t to);

// The line with its edited attributes replaced. A line that does not frame or split comes back
// unchanged with `failures` raised by 1; edits at or past the attribute count are dropped and raise
// it by 1 once for the line.
[[nodiscard]] std::string apply_attr_mutations_counted(std::string_view line, const AttrEdits& edits,
                                                       std::uint64_t& failures);

// Two optional edit maps merged: none, one of them borrowed, or an owned merge in which `b` wins.
class MergedEdits {
 public:
  MergedEdits() = default;
  explicit MergedEdits(const AttrEdits* borrowed) : borrowed_(borrowed) {}
  explicit MergedEdits(AttrEdits owned) : owned_(std::move(owned)) {}
  MergedEdits(const MergedEdits&) = delete;
  MergedEdits& operator=(const MergedEdits&) = delete;
  MergedEdits(MergedEdits&&) = default;
  MergedEdits& operator=(MergedEdits&&) = default;

  [[nodiscard]] const AttrEdits* get() const noexcept { return owned_ ? &*owned_ : borrowed_; }
  [[nodiscard]] bool is_owned() const noexcept { return owned_.has_value(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

 private:
  const AttrEdits* borrowed_ = nullptr;
  std::optional<AttrEdits> owned_;
};
[[nodiscard]] MergedEdits merge_edits(const AttrEdits* a, const AttrEdits* b);

}  // namespace step_text

namespace step_slot {
// The top-level attribute texts of an argument text (untrimmed copies); an empty list for blank
// text; none when malformed.
[[nodiscard]] std::optional<std::vector<std::string>> split_top_level_args(std::string_view args);
}  // namespace step_slot

namespace step_record_frame {
// "#" with digits, "=", a keyword of A-Z a-z 0-9 _, "(", with trivia before "#" and between items.
[[nodiscard]] std::optional<RecordHead> record_head(std::string_view text) noexcept;
// Where the trivia that ends just before `end` begins (see the comment opener rule in the source).
[[nodiscard]] std::size_t trivia_back(std::string_view text, std::size_t end, bool earliest_opener) noexcept;
[[nodiscard]] std::optional<RecordFrame> frame_with(std::string_view text, const RecordHead& head,
                                                    bool earliest_opener) noexcept;
// record_head, then frame_with with the nearest comment openers, then with the earliest.
[[nodiscard]] std::optional<RecordFrame> record_frame(std::string_view text) noexcept;
// After trivia: "#", digits, trivia, "=".
[[nodiscard]] bool opens_record(std::string_view text) noexcept;
}  // namespace step_record_frame

namespace rooted_type {
// Whether records of the type carry a GlobalId and an owner history: IfcRoot and its subtypes, and
// the three stratum names some exporters write. ASCII case ignored.
[[nodiscard]] bool is_rooted_type(std::string_view type_name);
}  // namespace rooted_type

// ---- header

// The header of a source file, texts decoded from the STEP string encoding.
struct SourceHeader {
  std::vector<std::string> description;
  std::string implementation_level = "2;1";
  std::vector<std::string> schema_identifiers;
  std::optional<std::string> name;
  std::optional<std::string> time_stamp;
  std::optional<std::vector<std::string>> author;
  std::optional<std::vector<std::string>> organization;
  std::optional<std::string> preprocessor_version;
  std::optional<std::string> originating_system;
  std::optional<std::string> authorization;

  friend bool operator==(const SourceHeader&, const SourceHeader&) = default;
};

namespace step_api {

struct AttributeMutation {
  std::string value;          // one STEP value: "#12", "$", ".T.", IFCLABEL('x')
  std::size_t attribute = 0;  // 0-based
  std::uint32_t entity = 0;
};

struct PropertyMutation {
  std::string pset_name;
  std::string property_name;
  std::string value;  // one STEP value
  std::uint32_t element = 0;
};

// A change to a record shared by several holders, made for one holder only: the writer clones the
// shared record with the change and repoints that holder's attribute at the clone.
struct CopyOnWriteMutation {
  std::string value;
  std::size_t attribute = 0;    // in the shared record
  std::size_t holder_slot = 0;  // the holder's attribute that references the shared record
  std::uint32_t shared = 0;
  std::uint32_t holder = 0;
};

struct StepOptions {
  std::vector<AttributeMutation> attribute_mutations;
  std::vector<PropertyMutation> property_mutations;
  std::vector<CopyOnWriteMutation> copy_on_write;
  std::optional<std::string> target_schema;     // none: the source's schema
  std::optional<std::vector<std::uint32_t>> ids;  // none: the whole file
  // Header texts.
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> organization;
  std::optional<std::string> application;
  std::optional<std::string> file_name;
  std::optional<std::string> time_stamp;
};

}  // namespace step_api

namespace source_header {
// The header of the file (looked for in its first 262,144 bytes); none when it has none of
// FILE_DESCRIPTION, FILE_NAME and FILE_SCHEMA.
[[nodiscard]] std::optional<SourceHeader> parse_source_header(std::string_view bytes);
}  // namespace source_header

namespace step_header {
// "('')" for none, "()" for an empty list, else the quoted items.
[[nodiscard]] std::string quote_list(const std::optional<std::vector<std::string>>& items);
// Appends ISO-10303-21; HEADER; FILE_DESCRIPTION, FILE_NAME, FILE_SCHEMA, ENDSEC; DATA; (one line
// each). `modifications` is the number of edits the caller applied (0 for a plain export).
void write_header_inner(std::string& out, const step_api::StepOptions& options, const SourceHeader* source,
                        std::string_view schema_identifier, std::uint64_t modifications);
// The FILE_SCHEMA identifier of an export: the source's first identifier when there is a source
// header, no conversion and the identifier is not empty; else the target label, IFC4X3 written as
// IFC4X3_ADD2.
[[nodiscard]] std::string schema_identifier(const SourceHeader* source, bool converts, std::string_view target_label);
}  // namespace step_header

// ---- record index

namespace step_index {

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The spans of a file's records: filled once, front to back, right after they are allocated, from
// huge pages where the system offers them (a fresh 4 KiB page costs more to touch than the spans
// written into it), but only as many as the column fills.
using SpanColumn = std::vector<Span, core::ColumnAllocator<Span>>;
// The ids of a file's records, in file order: filled the same way as their spans.
using IdColumn = std::vector<std::uint32_t, core::ColumnAllocator<std::uint32_t>>;

// The records of a DATA section: one scan, ids in file order, each at its last occurrence.
class RecordIndex {
 public:
  // Offered every record's keyword (as written), id and start, in file order; the callee filters.
  // Files of several megabytes are scanned in shards on the process-wide pool.
  using KeywordFn = std::function<void(std::string_view keyword, std::uint32_t id, std::uint64_t start)>;
  // Which keywords the callee wants offered at all, asked before the record's head is read again.
  // It may be asked with the keyword as the record scanner found it, which is the head's keyword
  // whenever that is keyword bytes followed by white space, comments and '(': a filter that accepts
  // only such keywords misses none of them (a record it accepts may still offer another keyword).
  using KeywordFilter = bool (*)(std::string_view keyword) noexcept;

  IdColumn order;
  SpanColumn order_spans;                 // the span of each entry of `order`, for reading in file order
  std::vector<std::uint32_t> duplicates;  // one entry per repeated occurrence
  std::uint32_t max_id = 0;

  [[nodiscard]] static RecordIndex build(std::string_view bytes, const KeywordFn& on_record = {},
                                         KeywordFilter wanted = nullptr);

  // The span of the last occurrence of an id; none when no record has it.
  [[nodiscard]] const Span* find(std::uint32_t id) const noexcept {
    std::uint32_t at = kNone;
    if (dense_) {
      if (id < by_id_.size()) at = by_id_[id];
    } else if (const std::uint32_t* p = sparse_.find(id)) {
      at = *p;
    }
    return at == kNone ? nullptr : &order_spans[at];
  }
  [[nodiscard]] bool contains(std::uint32_t id) const noexcept { return find(id) != nullptr; }

  // The bytes of the record the id resolves to; none without a span.
  [[nodiscard]] std::optional<std::string_view> line(std::string_view bytes, std::uint32_t id) const noexcept;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Where each id sits in `order`. Files number their records densely as a rule, so a table by id
  // (4 bytes an id) serves them; a hash map of positions serves ids spread far apart.
  void place();

  bool dense_ = true;
  IdColumn by_id_;
  core::IdMap<std::uint32_t> sparse_;
};

}  // namespace step_index

// ---- plain export

// A written record naming a record the output lacks.
struct DanglingReference {
  std::uint32_t record = 0;  // the naming record's id in the output
  std::string type;          // its keyword, upper case
  std::uint32_t target = 0;  // the id it names

  friend bool operator==(const DanglingReference&, const DanglingReference&) = default;
};

struct StepExportStats {
  std::uint64_t source_records = 0;
  std::uint64_t written_records = 0;
  std::uint64_t cow_skipped = 0;
  std::uint64_t unresolved_references = 0;
  std::uint64_t mutation_failures = 0;
  std::uint64_t missing_owner_history = 0;
  std::uint64_t unfilled_required_slots = 0;
  std::uint64_t conversion_required_slots = 0;
  std::uint64_t enum_values_lost = 0;
  std::uint64_t enum_values_refused = 0;
  std::uint64_t conversion_dropped_attributes = 0;
  // Records written under a keyword the target schema does not define (kept as written).
  std::uint64_t conversion_unknown_types = 0;
  std::uint64_t skipped_properties = 0;
  std::uint64_t duplicate_ids = 0;
  // References that resolved in the source but name a record this output leaves out, and the first
  // of them; an output with any is not closed.
  std::uint64_t dangling_references = 0;
  std::optional<DanglingReference> first_dangling;
  // References the source itself could not resolve (written as they were).
  std::uint64_t source_dangling_references = 0;

  friend bool operator==(const StepExportStats&, const StepExportStats&) = default;
};

struct StepExport {
  std::string bytes;
  StepExportStats stats;
  std::vector<std::string> warnings;
};

// A written file as the writer's own text with stretches of the source inserted into it: records
// copied as they stand are not copied a second time in memory, only when the file is written out.
struct SplicedText {
  // source[start, start + size) stands before byte `at` of `text` (runs in file order). A run of
  // `records` > 0 stands for that many whole records instead: entries `start` on of `spans`, each
  // followed by one line feed, `size` bytes in all. Records the source separates by anything but
  // one line feed (CR LF, comments, blank lines) are one such run for a whole stretch, where runs of
  // bytes would need one run and one line feed of text per record.
  struct Run {
    std::uint64_t at = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t records = 0;
  };
  std::string text;
  std::vector<Run> runs;
  step_index::SpanColumn spans;

  [[nodiscard]] std::uint64_t size() const noexcept;
  // Hands every piece of the file to `piece` in order; stops at the first false and returns it.
  // The records of a run of records that follow each other in the source with one line feed
  // between them still go out as one piece.
  template <class Piece>
  bool for_each_piece(std::string_view source, Piece&& piece) const {
    static constexpr std::string_view kFeed = "\n";
    std::uint64_t done = 0;
    for (const Run& r : runs) {
      if (r.at > done && !piece(std::string_view(text).substr(done, r.at - done))) return false;
      done = std::max(done, r.at);
      if (r.records == 0) {
        if (r.size > 0 && !piece(source.substr(r.start, r.size))) return false;
        continue;
      }
      const step_index::Span* s = spans.data() + r.start;
      const step_index::Span* const end = s + r.records;
      while (s < end) {
        const std::uint64_t first = s->start;
        std::uint64_t last = s->end;
        for (++s; s < end && s->start == last + 1 && source[last] == '\n'; ++s) last = s->end;
        if (!piece(source.substr(first, last - first)) || !piece(kFeed)) return false;
      }
    }
    return done >= text.size() || piece(std::string_view(text).substr(done));
  }
  // The whole file in one string.
  [[nodiscard]] std::string flatten(std::string_view source) const;
};

struct SplicedStepExport {
  SplicedText file;
  StepExportStats stats;
  std::vector<std::string> warnings;
};

namespace step_cow {

struct Clone {
  std::uint32_t id = 0;      // the clone's new id
  std::uint32_t shared = 0;  // the record it copies
  AttrEdits edits;
};

struct CowResolution {
  std::vector<Clone> clones;
  core::IdMap<AttrEdits> cow_edits;  // holder id -> rewritten holder attributes
  std::uint64_t skipped = 0;
};

// Plans the clones of copy-on-write mutations. `keep` answers whether an id is written; `keep_empty`
// tells that nothing is; `next_free_id` is taken from and advanced (none once the id space is spent).
[[nodiscard]] CowResolution resolve(const std::vector<step_api::CopyOnWriteMutation>& mutations,
                                    std::string_view bytes, const step_index::RecordIndex& spans,
                                    const std::function<bool(std::uint32_t)>& keep, bool keep_empty,
                                    const core::IdMap<AttrEdits>& attribute_edits,
                                    std::optional<std::uint32_t>& next_free_id);

}  // namespace step_cow

namespace step {

struct PropertyGroup {
  std::uint32_t element = 0;
  std::string pset_name;
  std::vector<std::pair<std::string, std::string>> properties;  // (name, value)
};

// Groups by (element, set name) in order of first appearance; mutations of elements not kept, or
// whose value is not one STEP value, are skipped (counted in the second member).
[[nodiscard]] std::pair<std::vector<PropertyGroup>, std::uint64_t> group_property_mutations(
    const std::vector<step_api::PropertyMutation>& mutations, const std::function<bool(std::uint32_t)>& keep,
    bool keep_empty);

// Writes the file into `out`; the stats and the conversion warnings, or the error that ended it.
// With `spliced`, the text goes into its `text`, and records copied as they stand are listed in its
// runs as stretches of `bytes` instead of being copied into the text (where nothing reads the
// written text again).
[[nodiscard]] std::expected<std::pair<StepExportStats, std::vector<std::string>>, Error> emit(
    std::string_view bytes, const step_api::StepOptions& options, std::string& out, SplicedText* spliced = nullptr);

[[nodiscard]] std::expected<StepExport, Error> export_step_with_diagnostics(std::string_view bytes,
                                                                           const step_api::StepOptions& options);
[[nodiscard]] std::expected<std::pair<std::string, StepExportStats>, Error> export_step_with_stats(
    std::string_view bytes, const step_api::StepOptions& options);
// The same file as spliced text: it refers to `bytes`, which must outlive it.
[[nodiscard]] std::expected<SplicedStepExport, Error> export_step_spliced(std::string_view bytes,
                                                                         const step_api::StepOptions& options);

// Whether a mutation value may be written: one STEP value without a comment.
[[nodiscard]] bool acceptable_value(std::string_view value) noexcept;

}  // namespace step

}  // namespace korvo::exports
