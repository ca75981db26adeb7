// Reading a source file's STEP header and writing an export's header.
#include <algorithm>
#include <array>
#include <cstring>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/schema_family.hpp"
#include "korvo/core/step_header.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/exports/step.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "step/lexical.hpp"
#include "step/output_buffer.hpp"

namespace korvo::exports {

namespace source_header {

std::optional<SourceHeader> parse_source_header(std::string_view bytes) {
  // The header is read from UTF-8 text. A header section that is valid UTF-8 up to its ENDSEC
  // (as nearly every file's is) is read in place: converting the whole window would only copy it.
  // The first ENDSEC of the raw bytes is the first of the converted ones when every byte before it
  // is valid, since the conversion then leaves them as they are.
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), core::kHeaderWindow));
  std::string prefix;
  std::string_view region;
  const auto raw_endsec = core::find_keyword_then(window, "ENDSEC", core::FollowedBy::Semicolon);
  if (raw_endsec && core::unicode::is_valid_utf8(window.substr(0, raw_endsec->first))) {
    region = window.substr(0, raw_endsec->first);
  } else {
    prefix = core::unicode::to_utf8_lossy(window);
    region = prefix;
    if (const auto endsec = core::find_keyword_then(region, "ENDSEC", core::FollowedBy::Semicolon)) {
      region = region.substr(0, endsec->first);
    }
  }
  const auto description = core::header::extract_record_args(region, "FILE_DESCRIPTION");
  const auto name = core::header::extract_record_args(region, "FILE_NAME");
  const auto schema = core::header::extract_record_args(region, "FILE_SCHEMA");
  if (!description && !name && !schema) return std::nullopt;

  SourceHeader out;
  if (description) {
    const auto items = core::header::split_top_level(*description);
    if (!items.empty()) out.description = core::header::decode_string_list(items[0]);
    if (items.size() > 1) {
      if (auto level = core::header::decode_opt_string(items[1])) out.implementation_level = std::move(*level);
    }
  }
  if (name) {
    const auto items = core::header::split_top_level(*name);
    const auto opt = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= items.size()) return std::nullopt;
      return core::header::decode_opt_string(items[i]);
    };
    const auto opt_list = [&](std::size_t i) -> std::optional<std::vector<std::string>> {
      if (i >= items.size()) return std::nullopt;
      return core::header::decode_opt_string_list(items[i]);
    };
    out.name = opt(0);
    out.time_stamp = opt(1);
    out.author = opt_list(2);
    out.organization = opt_list(3);
    out.preprocessor_version = opt(4);
    out.originating_system = opt(5);
    out.authorization = opt(6);
  }
  if (schema) out.schema_identifiers = core::header::decode_string_list(*schema);
  return out;
}

}  // namespace source_header

namespace step_header {

using step_text::quoted;

std::string quote_list(const std::optional<std::vector<std::string>>& items) {
  if (!items) return "('')";
  std::string out = "(";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(quoted((*items)[i]));
  }
  out.push_back(')');
  return out;
}

void write_header_inner(std::string& out, const step_api::StepOptions& options, const SourceHeader* source,
                        std::string_view schema_identifier, std::uint64_t modifications) {
  std::vector<std::string> description;
  if (options.description) {
    description = {*options.description};
  } else if (source != nullptr && !source->description.empty()) {
    description = source->description;
  } else {
    description = {"Exported from korvo"};
  }
  if (modifications > 0) {
    description.push_back("Re-exported by korvo, " + std::to_string(modifications) + " modification" +
                          (modifications == 1 ? "" : "s"));
  }
  const std::string level =
      source != nullptr && !source->implementation_level.empty() ? source->implementation_level : "2;1";
  const std::string file_name = options.file_name ? *options.file_name : "export.ifc";
  std::string time_stamp;
  if (options.time_stamp) {
    time_stamp = *options.time_stamp;
  } else if (source != nullptr && source->time_stamp) {
    time_stamp = *source->time_stamp;
  }
  std::optional<std::vector<std::string>> author;
  if (options.author) {
    author = std::vector<std::string>{*options.author};
  } else if (source != nullptr) {
    author = source->author;
  }
  std::optional<std::vector<std::string>> organization;
  if (options.organization) {
    organization = std::vector<std::string>{*options.organization};
  } else if (source != nullptr) {
    organization = source->organization;
  }
  const std::string preprocessor = options.application ? *options.application : "korvo";
  std::string originating;
  if (source != nullptr && source->originating_system && !source->originating_system->empty()) {
    originating = *source->originating_system;
  } else {
    originating = options.application ? *options.application : "korvo";
  }
  const std::string authorization =
      source != nullptr && source->authorization ? *source->authorization : std::string();

  out.append("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(");
  out.append(quote_list(description));
  out.push_back(',');
  out.append(quoted(level));
  out.append(");\nFILE_NAME(");
  out.append(quoted(file_name));
  out.push_back(',');
  out.append(quoted(time_stamp));
  out.push_back(',');
  out.append(quote_list(author));
  out.push_back(',');
  out.append(quote_list(organization));
  out.push_back(',');
  out.append(quoted(preprocessor));
  out.push_back(',');
  out.append(quoted(originating));
  out.push_back(',');
  out.append(quoted(authorization));
  out.append(");\nFILE_SCHEMA((");
  out.append(quoted(schema_identifier));
  out.append("));\nENDSEC;\nDATA;\n");
}

std::string schema_identifier(const SourceHeader* source, bool converts, std::string_view target_label) {
  if (source != nullptr && !converts && !source->schema_identifiers.empty() &&
      !source->schema_identifiers.front().empty()) {
    return source->schema_identifiers.front();
  }
  if (target_label == "IFC4X3") return "IFC4X3_ADD2";
  return std::string(target_label);
}

}  // namespace step_header

namespace step_index {
namespace {

// The keyword of a record: the usual "#digits = KEYWORD(" (spaces or none) read directly, anything
// else (other white space, comments) through the record's head.
// Bytes of a keyword, by value: one load a byte where the comparisons of `lex::is_keyword_byte`
// take several, for a loop that runs over every keyword of the file.
constexpr auto kKeywordBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  return table;
}();

std::string_view keyword_of(std::string_view text) noexcept {
  const std::size_t n = text.size();
  const auto spaces = [&](std::size_t p) {
    while (p < n && text[p] == ' ') ++p;
    return p;
  };
  std::size_t p = 1;
  while (p < n && lex::is_digit(text[p])) ++p;
  if (n > 0 && text[0] == '#' && p > 1) {
    p = spaces(p);
    if (p < n && text[p] == '=') {
      const std::size_t start = spaces(p + 1);
      std::size_t k = start;
      while (k < n && kKeywordBytes[static_cast<unsigned char>(text[k])]) ++k;
      const std::size_t open = spaces(k);
      if (k > start && open < n && text[open] == '(') return text.substr(start, k - start);
    }
  }
  const auto head = step_record_frame::record_head(text);
  return head ? text.substr(head->keyword_start, head->keyword_end - head->keyword_start) : std::string_view();
}

// The threads that can work side by side here: the arena's, unless the process allows fewer. With
// one, a scan in shards would only add a copy of every entry (and the memory to hold it).
std::size_t usable_threads() {
  const std::size_t arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t allowed =
      std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  return std::min(arena, allowed);
}

// Room for `n` values of a column written once, front to back, right after: the huge pages it fills
// are backed whole where the system offers them, which turns one page fault per 4 KiB into one per
// 2 MiB (core::ColumnAllocator). A column of a quarter of a huge page or more is given half of one,
// which the allocator takes as a whole one: one page fault where its 4 KiB pages would take 128 to
// 256.
template <class T>
void reserve_huge(std::vector<T, core::ColumnAllocator<T>>& column, std::size_t n) {
  constexpr std::size_t kHalf = core::huge_pages::kBlock / 2 / sizeof(T);
  column.reserve(n >= kHalf / 2 ? std::max(n, kHalf) : n);
}

// Room for `n` values of a column, its pages touched on the pool before the column is sized: the
// first write to a fresh page is what filling a column costs most (tens of microseconds a page on a
// virtual machine), and the zeros of sizing it and the values after only land on pages already
// there. Spread over the pool's threads, the first touches are paid side by side rather than on
// this thread alone.
template <class T>
void touch_room(std::vector<T, core::ColumnAllocator<T>>& column, std::size_t n) {
  reserve_huge(column, n);
  const std::size_t total = n * sizeof(T);
  auto* room = reinterpret_cast<unsigned char*>(column.data());
  constexpr std::size_t kSlice = std::size_t{256} << 10;
  processing::parallel_scan::pool_parallel_for((total + kSlice - 1) / kSlice, [&](std::size_t k) {
    const std::size_t at = k * kSlice;
    std::memset(room + at, 0, std::min(kSlice, total - at));
  });
}

}  // namespace

std::string_view record_keyword(std::string_view record) noexcept { return keyword_of(record); }

RecordIndex RecordIndex::build(std::string_view bytes, const KeywordFn& on_record, KeywordFilter wanted) {
  RecordIndex index;
  const std::size_t threads = usable_threads();
  const std::size_t shards = core::shard_count(bytes.size(), threads);
  if (shards <= 1) {
    // One scanner from the DATA section, straight into the columns: no entries of a shard scan to
    // copy from, so every page of the index is touched once (fresh pages are most of its cost).
    // Room for a record every 24 bytes, as a shard scan leaves; room never written costs nothing.
    const std::size_t room = bytes.size() / 24 + 16;
    reserve_huge(index.order, room);
    reserve_huge(index.order_spans, room);
    core::EntityScanner scanner(bytes);
    while (const auto record = scanner.next_entity()) {
      index.max_id = std::max(index.max_id, record->id);
      index.order.push_back(record->id);
      index.order_spans.push_back(Span{record->start, record->end});
      // Offered while the record's head is still in the cache, rather than in a second pass
      // over the whole file. The scanner's keyword answers the filter, so that the head of a
      // record the callee does not want is not read a second time (most records, as a rule).
      if (on_record && (wanted == nullptr || wanted(record->keyword))) {
        on_record(keyword_of(bytes.substr(record->start, record->end - record->start)), record->id, record->start);
      }
    }
  } else {
    const core::StitchedScan scan = core::sharded_scan(bytes, shards, processing::parallel_scan::pool_parallel_for);
    const std::size_t n = scan.size();
    // The scan's runs copied side by side, each to its place.
    const auto& runs = scan.runs();
    std::vector<std::size_t> first(runs.size() + 1, 0);
    for (std::size_t k = 0; k < runs.size(); ++k) first[k + 1] = first[k] + runs[k].size();
    touch_room(index.order, n);
    touch_room(index.order_spans, n);
    index.order.resize(n);
    index.order_spans.resize(n);
    std::vector<std::uint32_t> run_max(runs.size(), 0);
    // The keywords are found side by side too; only the offering of them stays in file order.
    std::vector<std::string_view> keywords(on_record ? n : 0);
    processing::parallel_scan::pool_parallel_for(runs.size(), [&](std::size_t k) {
      std::size_t at = first[k];
      for (const core::ChunkEntry& e : runs[k]) {
        run_max[k] = std::max(run_max[k], e.id);
        index.order[at] = e.id;
        index.order_spans[at] = Span{e.start, e.end};
        if (on_record) keywords[at] = keyword_of(bytes.substr(e.start, e.end - e.start));
        ++at;
      }
    });
    for (const std::uint32_t m : run_max) index.max_id = std::max(index.max_id, m);
    if (on_record) {
      for (std::size_t i = 0; i < n; ++i) {
        if (wanted != nullptr && !wanted(keywords[i])) continue;
        on_record(keywords[i], index.order[i], index.order_spans[i].start);
      }
    }
  }
  const std::size_t n = index.order.size();
  // A table by id costs 4 bytes an id where a hash map of positions costs at least 10 an entry:
  // worth it while the ids leave no more than a few gaps per record.
  index.dense_ = n > 0 && std::uint64_t{index.max_id} < 4 * std::uint64_t{n} + 65536;
  if (index.dense_) {
    const std::size_t ids = std::size_t{index.max_id} + 1;
    if (shards > 1) {
      touch_room(index.by_id_, ids);
    } else {
      reserve_huge(index.by_id_, ids);
    }
    index.by_id_.assign(std::size_t{index.max_id} + 1, kNone);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t& at = index.by_id_[index.order[i]];
      if (at != kNone) index.duplicates.push_back(index.order[i]);
      at = static_cast<std::uint32_t>(i);
    }
    if (index.duplicates.empty()) return index;
  } else {
    index.place();
    if (index.sparse_.size() == n) return index;
    core::IdHashSet seen;
    seen.reserve(n);
    for (const std::uint32_t id : index.order) {
      if (!seen.insert(id).second) index.duplicates.push_back(id);
    }
  }

  // Repeated ids: keep only the last occurrence of each id in `order`.
  IdColumn kept;
  SpanColumn kept_spans;
  const std::size_t unique = n - index.duplicates.size();
  reserve_huge(kept, unique);
  reserve_huge(kept_spans, unique);
  for (std::size_t i = 0; i < index.order.size(); ++i) {
    const std::uint32_t id = index.order[i];
    if (index.find(id) != &index.order_spans[i]) continue;
    kept.push_back(id);
    kept_spans.push_back(index.order_spans[i]);
  }
  index.order = std::move(kept);
  index.order_spans = std::move(kept_spans);
  index.place();
  return index;
}

void RecordIndex::place() {
  const std::size_t n = order.size();
  if (dense_) {
    std::fill(by_id_.begin(), by_id_.end(), kNone);
    for (std::size_t i = 0; i < n; ++i) by_id_[order[i]] = static_cast<std::uint32_t>(i);
    return;
  }
  // The positions on the pool: `order` in slices, each entry's position read off its address.
  const std::size_t threads = usable_threads();
  const std::size_t parts = threads > 1 ? 4 * threads : 1;
  std::vector<std::span<const std::uint32_t>> slices;
  const std::size_t width = std::max<std::size_t>(1, (n + parts - 1) / parts);
  for (std::size_t b = 0; b < n; b += width) slices.emplace_back(order.data() + b, std::min(width, n - b));
  const std::uint32_t* base = order.data();
  sparse_ = core::IdMap<std::uint32_t>();
  sparse_.reserve(n);
  sparse_.insert_runs(
      std::span<const std::span<const std::uint32_t>>(slices),
      [base](const std::uint32_t& id) { return std::pair{id, static_cast<std::uint32_t>(&id - base)}; }, parts,
      processing::parallel_scan::pool_parallel_for);
}

std::optional<std::string_view> RecordIndex::line(std::string_view bytes, std::uint32_t id) const noexcept {
  const Span* s = find(id);
  if (s == nullptr || s->end > bytes.size() || s->start > s->end) return std::nullopt;
  return bytes.substr(s->start, s->end - s->start);
}

}  // namespace step_index

}  // namespace korvo::exports
