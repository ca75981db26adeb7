/*
 * Maps entity ids to the byte spans of their records in the source text. One layout keeps three
 * parallel columns sorted by id and searches them by bisection; the other addresses arrays
 * directly by id and marks the used slots in a bitmap. The column builders funnel into one sorting
 * step, so a finished index has strictly ascending ids and the last row given for a repeated id
 * wins. The dense builders do not sort: they return nothing for ids out of order or too sparse.
 * The store at the end forwards each call to whichever layout, or hash map, it holds.
 */
#include "korvo/core/entity_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shard_scan.hpp"
#include "columnar_index/column_memory.hpp"

namespace korvo::core {

namespace {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept { column_memory::advise_huge_pages(data, bytes); }
void reserve_column(std::vector<std::uint32_t>& column, std::size_t n) { column_memory::reserve(column, n); }

// The column with its capacity equal to its length (what shrink_to_fit gives), the copy written
// into advised memory.
void fit_column(std::vector<std::uint32_t>& column) {
  // An exact column is left alone, which spares the copy and the moment when both blocks are
  // alive.
  if (column.capacity() == column.size()) return;
  std::vector<std::uint32_t> exact;
  // Reserving first lets the assign below fill this block without allocating another one.
  reserve_column(exact, column.size());
  exact.assign(column.begin(), column.end());
  column.swap(exact);
}

}  // namespace

// Doubled braces are how fmt writes a literal brace, so the text reads like "ColumnLengthMismatch
// { ids: 3, starts: 2, lengths: 3 }".
std::string ColumnLengthMismatch::debug() const {
  return fmt::format("ColumnLengthMismatch {{ ids: {}, starts: {}, lengths: {} }}", ids, starts, lengths);
}

// ---- ColumnarEntityIndex ----

ColumnarEntityIndex::ColumnarEntityIndex(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> starts,
                                         std::vector<std::uint32_t> lengths)
    : ids_(std::move(ids)),
      starts_(std::move(starts)),
      lengths_(std::move(lengths)),
      grid_axis_index_(std::make_shared<GridAxisIndex>()),
      styled_item_index_(std::make_unique<OnceCell<StyledItemIndex>>()) {}

// Scans the whole text once and collects a row per record in file order, then leaves sorting and
// repeated ids to from_unsorted. The first span that does not fit 32 bits ends the scan with an
// error, and the rows gathered so far are dropped.
std::expected<ColumnarEntityIndex, SpanOutOfRange> ColumnarEntityIndex::from_scan(std::string_view bytes) {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lengths;
  if (bytes.size() >= 50) {
    // A guess of one record per 50 bytes: 5,000 bytes reserve 100 rows. It only saves regrowth,
    // since push_back still extends the columns when records are shorter.
    const std::size_t hint = bytes.size() / 50;
    reserve_column(ids, hint);
    reserve_column(starts, hint);
    reserve_column(lengths, hint);
  }
  EntityScanner scanner(bytes);
  while (const auto rec = scanner.next_entity()) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    // This must come before the casts below, which would silently cut off high bits. It also keeps
    // end - start from wrapping when the two are reversed. An end of exactly 4294967296 is refused
    // even if the start would fit.
    if (rec->start >= kLimit || rec->end >= kLimit || rec->start > rec->end) {
      return std::unexpected(SpanOutOfRange{rec->id, rec->start, rec->end});
    }
    ids.push_back(rec->id);
    starts.push_back(static_cast<std::uint32_t>(rec->start));
    lengths.push_back(static_cast<std::uint32_t>(rec->end - rec->start));
  }
  report_scan_diagnostics(scanner.oversized_starts().size(), !scanner.malformed_starts().empty());
  return from_unsorted(std::move(ids), std::move(starts), std::move(lengths));
}

// Takes rows from an already finished scan, run after run. That order matters: when an id occurs
// in two runs, the row from the later run is the one from_unsorted keeps.
std::expected<ColumnarEntityIndex, SpanOutOfRange> ColumnarEntityIndex::from_stitched(const StitchedScan& scan) {
  const std::size_t n = scan.size();
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lengths;
  reserve_column(ids, n);
  reserve_column(starts, n);
  reserve_column(lengths, n);
  for (const auto run : scan.runs()) {
    for (const ChunkEntry& e : run) {
      constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
      if (e.start >= kLimit || e.end >= kLimit || e.start > e.end) {
        return std::unexpected(SpanOutOfRange{e.id, e.start, e.end});
      }
      ids.push_back(e.id);
      starts.push_back(static_cast<std::uint32_t>(e.start));
      lengths.push_back(static_cast<std::uint32_t>(e.end - e.start));
    }
  }
  return from_unsorted(std::move(ids), std::move(starts), std::move(lengths));
}

// Expects three columns of equal length; only the length of ids is read here. Ascending input
// passes straight through, anything else is sorted and its repeated ids are merged, the last input
// row winning.
ColumnarEntityIndex ColumnarEntityIndex::from_unsorted(std::vector<std::uint32_t> ids,
                                                       std::vector<std::uint32_t> starts,
                                                       std::vector<std::uint32_t> lengths) {
  const std::size_t n = ids.size();
  // Files are nearly always written in ascending id order: then the sort is the identity and the
  // columns are kept as they are (same result as the full sort, without the permutation).
  bool ascending = true;
  for (std::size_t i = 1; i < n; ++i) {
    // Equal neighbours count as out of order too, so ids 3, 5, 5 take the sorting path, which is
    // where duplicates are merged.
    if (ids[i - 1] >= ids[i]) {
      ascending = false;
      break;
    }
  }
  if (ascending) {
    fit_column(ids);
    fit_column(starts);
    fit_column(lengths);
    return ColumnarEntityIndex(std::move(ids), std::move(starts), std::move(lengths));
  }
  // Rows ordered by (id, input row). Both halves fit one 64-bit key, which sorts without the
  // indirect compares of a permutation sort and gives the same, unique order.
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  advise_huge_pages(keys.data(), keys.capacity() * sizeof(std::uint64_t));
  // The id fills the upper 32 bits and the row the lower 32, so id 5 in row 2 becomes 5 * 2^32 + 2
  // = 21474836482. Comparing keys then compares ids first and rows second. A row has to fit 32
  // bits for the key to lead back to it.
  for (std::size_t i = 0; i < n; ++i) keys.push_back(std::uint64_t{ids[i]} << 32 | static_cast<std::uint32_t>(i));
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> out_ids;
  std::vector<std::uint32_t> out_starts;
  std::vector<std::uint32_t> out_lengths;
  reserve_column(out_ids, n);
  reserve_column(out_starts, n);
  reserve_column(out_lengths, n);
  for (const std::uint64_t key : keys) {
    // The narrowing cast drops the id half of the key and leaves the input row.
    const auto r = static_cast<std::uint32_t>(key);
    // Equal ids are adjacent with their rows ascending, so overwriting the last output row lets
    // the latest input win. Ids 7, 3, 7 with starts 0, 40, 80 visit rows 1, 0, 2 and give ids 3, 7
    // with starts 40, 80.
    if (!out_ids.empty() && out_ids.back() == ids[r]) {
      out_starts.back() = starts[r];
      out_lengths.back() = lengths[r];
    } else {
      out_ids.push_back(ids[r]);
      out_starts.push_back(starts[r]);
      out_lengths.push_back(lengths[r]);
    }
  }
  // The output was reserved for n rows; merged duplicates leave spare capacity, which is released
  // here.
  fit_column(out_ids);
  fit_column(out_starts);
  fit_column(out_lengths);
  return ColumnarEntityIndex(std::move(out_ids), std::move(out_starts), std::move(out_lengths));
}

// Lengths are compared before the spans are copied, so a mismatch costs no allocation.
std::expected<ColumnarEntityIndex, ColumnLengthMismatch> ColumnarEntityIndex::from_columns(
    std::span<const std::uint32_t> ids, std::span<const std::uint32_t> starts,
    std::span<const std::uint32_t> lengths) {
  if (ids.size() != starts.size() || ids.size() != lengths.size()) {
    return std::unexpected(ColumnLengthMismatch{ids.size(), starts.size(), lengths.size()});
  }
  return from_owned_columns({ids.begin(), ids.end()}, {starts.begin(), starts.end()},
                            {lengths.begin(), lengths.end()});
}

std::expected<ColumnarEntityIndex, ColumnLengthMismatch> ColumnarEntityIndex::from_owned_columns(
    std::vector<std::uint32_t> ids, std::vector<std::uint32_t> starts, std::vector<std::uint32_t> lengths) {
  if (ids.size() != starts.size() || ids.size() != lengths.size()) {
    return std::unexpected(ColumnLengthMismatch{ids.size(), starts.size(), lengths.size()});
  }
  // One pair out of order, or equal, sends all three columns to from_unsorted. Columns that pass
  // are adopted as they are, with whatever spare capacity they came with.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i - 1] >= ids[i]) return from_unsorted(std::move(ids), std::move(starts), std::move(lengths));
  }
  return ColumnarEntityIndex(std::move(ids), std::move(starts), std::move(lengths));
}

// Bisection relies on the strictly ascending ids that the builders establish. lower_bound gives
// the first id not below the one asked for, so both the end and a larger neighbour mean the id is
// absent.
std::optional<ByteSpan> ColumnarEntityIndex::lookup(std::uint32_t id) const noexcept {
  if (ids_.empty()) return std::nullopt;
  const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  const auto r = static_cast<std::size_t>(it - ids_.begin());
  // Widening before the addition keeps the carry: start 4294967000 with length 500 ends at
  // 4294967500, where a 32-bit sum would wrap to 204.
  return ByteSpan{starts_[r], std::uint64_t{starts_[r]} + lengths_[r]};
}

// Counts capacity rather than length, so unused reserved rows are included. The grid axis and
// styled item indexes are not.
std::size_t ColumnarEntityIndex::memory_bytes() const noexcept {
  return (ids_.capacity() + starts_.capacity() + lengths_.capacity()) * sizeof(std::uint32_t);
}

// ---- DenseEntityIndex ----

std::optional<DenseEntityIndex> DenseEntityIndex::try_from_columns(std::span<const std::uint32_t> ids,
                                                                   std::span<const std::uint32_t> starts,
                                                                   std::span<const std::uint32_t> lengths) {
  const std::size_t n = ids.size();
  // An empty input has no last id to size the arrays from, so it is turned down here before ids[n
  // - 1] is read.
  if (n == 0 || starts.size() != n || lengths.size() != n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if (ids[i - 1] >= ids[i]) return std::nullopt;
  }
  const std::uint64_t max_id = ids[n - 1];
  // Rounds max_id + 1 bits up to whole 64-bit words: a highest id of 63 needs one word, 64 needs
  // two.
  const std::uint64_t words = (max_id + 64) / 64;
  // Compares bytes. The dense form takes 8 per slot for start and length plus 8 per bitmap word,
  // while the columns take 12 per row. With a highest id of 127 that is 8 * (128 + 2) = 1040
  // bytes, so 87 rows (1044) qualify and 86 (1032) do not.
  if (8 * (max_id + 1 + words) > 12 * static_cast<std::uint64_t>(n)) return std::nullopt;
  DenseEntityIndex index;
  column_memory::reserve(index.starts_, max_id + 1);
  column_memory::reserve(index.lengths_, max_id + 1);
  index.starts_.assign(max_id + 1, 0);
  index.lengths_.assign(max_id + 1, 0);
  index.present_.assign(words, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t id = ids[i];
    index.starts_[id] = starts[i];
    index.lengths_[id] = lengths[i];
    // The bit is what tells a used slot from a gap, because a gap also holds start 0 and length 0.
    index.present_[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  index.grid_axis_index_ = std::make_shared<GridAxisIndex>();
  return index;
}

// Builds the same index as try_from_columns from columns split into runs. A serial pass first
// checks order and works out which slots each run owns; after that the runs can be filled
// independently, in parallel if a parallel_for is given.
std::optional<DenseEntityIndex> DenseEntityIndex::try_from_runs(std::span<const ColumnRun> runs,
                                                                 const ParallelFor& parallel_for) {
  std::size_t n = 0;
  std::uint32_t last = 0;
  std::vector<std::uint64_t> first_id(runs.size(), 0);  // the first id each run writes (gaps included)
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const ColumnRun& run = runs[r];
    if (run.starts.size() != run.ids.size() || run.lengths.size() != run.ids.size()) return std::nullopt;
    // Runs with ids 1, 3 and 6, 8 get first ids 0 and 4. The second run therefore zeroes 4 and 5
    // before writing 6, and no slot belongs to both.
    first_id[r] = n == 0 ? 0 : std::uint64_t{last} + 1;
    for (const std::uint32_t id : run.ids) {
      // The last id is carried from run to run, so ids must ascend across run boundaries as well
      // as within a run.
      if (n != 0 && last >= id) return std::nullopt;
      last = id;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  const std::uint64_t max_id = last;
  const std::uint64_t words = (max_id + 64) / 64;
  if (8 * (max_id + 1 + words) > 12 * static_cast<std::uint64_t>(n)) return std::nullopt;
  DenseEntityIndex index;
  column_memory::reserve(index.starts_, max_id + 1);
  column_memory::reserve(index.lengths_, max_id + 1);
  // Sized without being written: each run writes every slot from just past the previous run's last
  // id to its own last id, zeros in the gaps, so every slot is written exactly once.
  index.starts_.resize(max_id + 1);
  index.lengths_.resize(max_id + 1);
  // The bitmap, unlike the two arrays, is cleared up front: runs only touch words in which they
  // have an id, and boundary words are combined by OR.
  index.present_.assign(words, 0);
  const auto fill = [&](std::size_t r) {
    const ColumnRun& run = runs[r];
    // An empty run has no front or back to read. It owns no slots either, since the next run that
    // has ids starts from the same first id.
    if (run.ids.empty()) return;
    std::uint64_t next = first_id[r];
    const std::uint64_t first_word = run.ids.front() / 64;
    const std::uint64_t last_word = run.ids.back() / 64;
    std::uint64_t word = first_word;
    std::uint64_t bits = 0;
    // The run's bits are gathered a word at a time; only its first and last words may be shared
    // with a neighbouring run.
    const auto flush = [&] {
      if (bits == 0) return;
      // If one run ends at id 70 and the next starts at 75, both set bits in word 1, so a plain
      // store could erase the other's bits. Words strictly between a run's first and last hold its
      // ids alone, because ids ascend across runs. Relaxed order is enough for collecting bits.
      if (word == first_word || word == last_word) {
        // (The builtin rather than std::atomic_ref, which the fuzzing build's standard library lacks.)
        __atomic_fetch_or(&index.present_[word], bits, __ATOMIC_RELAXED);
      } else {
        index.present_[word] = bits;
      }
    };
    for (std::size_t i = 0; i < run.ids.size(); ++i) {
      const std::uint32_t id = run.ids[i];
      for (; next < id; ++next) {
        index.starts_[next] = 0;
        index.lengths_[next] = 0;
      }
      index.starts_[id] = run.starts[i];
      index.lengths_[id] = run.lengths[i];
      // Ids ascend, so a word that has been left never comes back and one flush per word is
      // enough.
      if (id / 64 != word) {
        flush();
        word = id / 64;
        bits = 0;
      }
      bits |= std::uint64_t{1} << (id % 64);
      // Widened first, so that the highest 32-bit id does not wrap to 0.
      next = std::uint64_t{id} + 1;
    }
    // No later id follows to push out the last word, so it is flushed here.
    flush();
  };
  if (parallel_for && runs.size() > 1) {
    // fill refers to local variables, so parallel_for has to finish all runs before it returns.
    parallel_for(runs.size(), fill);
  } else {
    for (std::size_t r = 0; r < runs.size(); ++r) fill(r);
  }
  index.grid_axis_index_ = std::make_shared<GridAxisIndex>();
  return index;
}

std::optional<ByteSpan> DenseEntityIndex::lookup(std::uint32_t id) const noexcept {
  // The arrays have one slot for each id up to the highest, so this test also keeps the bitmap
  // access in range.
  if (id >= starts_.size()) return std::nullopt;
  // Id 70 is bit 6 of word 1. A clear bit means a gap, whose zeros must not be returned as a span.
  if ((present_[id / 64] >> (id % 64) & 1u) == 0) return std::nullopt;
  return ByteSpan{starts_[id], std::uint64_t{starts_[id]} + lengths_[id]};
}

std::size_t DenseEntityIndex::memory_bytes() const noexcept {
  return (starts_.capacity() + lengths_.capacity()) * sizeof(std::uint32_t) + present_.capacity() * sizeof(std::uint64_t);
}

// ---- EntityIndexStore ----

std::optional<ByteSpan> EntityIndexStore::lookup(std::uint32_t id) const noexcept {
  // The alternatives are read by position, so kind() has to agree with the order of the variant: a
  // wrong std::get would throw, which ends the program inside a noexcept function.
  switch (kind()) {
    case Kind::Hash: {
      const auto& map = *std::get<0>(v_);
      if (map.empty()) return std::nullopt;
      if (const auto* span = map.find(id)) return *span;
      return std::nullopt;
    }
    case Kind::Columnar:
      return std::get<1>(v_)->lookup(id);
    case Kind::Dense:
      return std::get<2>(v_)->lookup(id);
  }
  return std::nullopt;
}

std::size_t EntityIndexStore::memory_bytes() const noexcept {
  switch (kind()) {
    case Kind::Hash:
      return std::get<0>(v_)->memory_bytes();
    case Kind::Columnar:
      return std::get<1>(v_)->memory_bytes();
    case Kind::Dense:
      return std::get<2>(v_)->memory_bytes();
  }
  return 0;
}

}  // namespace korvo::core
