// Sharded record scan: a STEP file cut into byte ranges that are scanned at the same time, then
// stitched back together in file order so that the records, and the diagnostics, are exactly those of
// one serial scan from the DATA section.
//
// A shard's scanner starts at an arbitrary byte, so its first records may be fragments: a border that
// falls inside a quoted string whose text looks like "#12=IFCWALL(...);" makes it yield a phantom
// record, and a record that straddles the border is seen by two scanners. Stitching therefore trusts a
// shard only from the record at which the previous shard's scan stopped (its boundary): when the shard
// yielded a record starting exactly there, the two scans agree from there on (a scanner's state after a
// record is its position alone), and the entries before it are dropped. When it did not, that range is
// rescanned serially from the boundary.
//
// This layer runs nothing in parallel itself: the caller hands it a parallel-for of its own pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/huge_page_allocator.hpp"
#include "korvo/core/parallel_for.hpp"

namespace korvo::core {

// One record found by a chunk scan.
struct ChunkEntry {
  std::uint64_t start = 0;  // offset of the '#'
  std::uint64_t end = 0;    // offset just past the ';'
  std::uint32_t id = 0;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// The scan of one byte range.
struct ChunkScan {
  // Set when the scan stopped at a record starting at or after the range's end; clear when it ran
  // out of records.
  bool reached_end = false;
  // When reached_end: the start of that first record at or after the end.
  std::uint64_t boundary = 0;
  // In file order. Written once, front to back, by the scan that allocates them: from huge pages
  // where the system offers them, one page fault per 2 MiB rather than per 4 KiB (the entries'
  // first touches are most of what a shard's scan costs on a virtual machine).
  std::vector<ChunkEntry, HugePageAllocator<ChunkEntry>> entries;
  std::vector<std::uint64_t> oversized;  // starts of records skipped for an id above 32 bits, ascending
  std::vector<std::uint64_t> malformed;  // starts of records dropped as unterminated
  // One class byte per entry, present only when a classifier was given.
  std::optional<std::vector<std::uint8_t>> classes;
};

// Gives a record its class byte; the record's text is bytes[record.start, record.end).
using ChunkClassifier = std::function<std::uint8_t(const ScannedRecord& record)>;

// Scans the records that start in [start, end). A start of 0 means the DATA section's start; any other
// start is clamped to the length. The scan runs past `end` only to finish the record that straddles it
// and to find the next record's start (the boundary).
[[nodiscard]] ChunkScan scan_chunk(std::string_view bytes, std::uint64_t start, std::uint64_t end,
                                   const ChunkClassifier& classify = {});

struct ShardRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ShardRange&, const ShardRange&) = default;
};

// Below this length a file is scanned serially.
inline constexpr std::uint64_t kShardSerialBelow = std::uint64_t{8} << 20;
// No shard is smaller than this.
inline constexpr std::uint64_t kShardMinBytes = std::uint64_t{2} << 20;

// How many shards a file of `length` bytes gets on `threads` threads: the smaller of the thread count
// (at least 1) and length / min_shard_bytes, or 1 (a serial scan) when the file is shorter than
// serial_below or fewer than 2 shards would result.
[[nodiscard]] std::size_t shard_count(std::uint64_t length, std::size_t threads,
                                      std::uint64_t min_shard_bytes = kShardMinBytes,
                                      std::uint64_t serial_below = kShardSerialBelow) noexcept;

// Shard k of n covers [k * length / n, (k + 1) * length / n); the last ends at the length.
[[nodiscard]] std::vector<ShardRange> shard_ranges(std::uint64_t length, std::size_t n);

// The records of a whole file, in file order, as runs of the shards' entries and of rescanned
// entries. Holds the shard results it points into, so it moves but does not copy.
class StitchedScan {
 public:
  StitchedScan() = default;
  StitchedScan(StitchedScan&&) noexcept = default;
  StitchedScan& operator=(StitchedScan&&) noexcept = default;
  StitchedScan(const StitchedScan&) = delete;
  StitchedScan& operator=(const StitchedScan&) = delete;

  // Consecutive runs whose concatenation is the serial scan's records.
  [[nodiscard]] const std::vector<std::span<const ChunkEntry>>& runs() const noexcept { return runs_; }
  [[nodiscard]] std::size_t size() const noexcept;
  // Records skipped for an id above 32 bits, and whether any record was dropped as malformed (and
  // how many starts the serial scan would have listed as malformed).
  [[nodiscard]] std::size_t oversized() const noexcept { return oversized_; }
  [[nodiscard]] bool malformed() const noexcept { return malformed_count_ != 0; }
  [[nodiscard]] std::size_t malformed_count() const noexcept { return malformed_count_; }
  // How many shard ranges were rescanned serially because their scan did not line up.
  [[nodiscard]] std::size_t rescans() const noexcept { return rescans_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto run : runs_) {
      for (const ChunkEntry& e : run) f(e);
    }
  }

 private:
  friend StitchedScan stitch_chunks(std::string_view, std::vector<ChunkScan>, std::span<const ShardRange>);
  friend StitchedScan sharded_scan(std::string_view, std::size_t, const ParallelFor&, std::size_t);
  std::vector<ChunkScan> chunks_;
  // The entries of a sharded scan: blocks of one shared mapping, and blocks of the heap once that
  // is full.
  std::shared_ptr<void> arena_;
  std::vector<std::unique_ptr<ChunkEntry[]>> spilled_;
  std::vector<std::vector<ChunkEntry>> rescans_;
  std::vector<std::span<const ChunkEntry>> runs_;
  std::size_t oversized_ = 0;
  std::size_t malformed_count_ = 0;
};

// Stitches the scans of the shards `ranges` (scan_chunk of each range, without classes, in order) into
// the serial scan's records. The first range must start at 0 (the DATA section).
[[nodiscard]] StitchedScan stitch_chunks(std::string_view bytes, std::vector<ChunkScan> chunks,
                                         std::span<const ShardRange> ranges);

// Entries in a block of a sharded scan's storage.
inline constexpr std::size_t kScanBlockEntries = (std::size_t{128} << 10) / sizeof(ChunkEntry);

// The whole scan: `shards` ranges (as shard_count chose; 1 or less scans serially) scanned through
// `parallel_for`, then stitched. Reports nothing: callers pass oversized() and malformed() to
// report_scan_diagnostics.
// The shards write their entries into blocks of `block_entries` (1 to kScanBlockEntries; tests pass
// small ones) taken in turn from one mapping sized for the whole file (from the heap once it is
// full), so that the huge pages they touch are filled by all of them together rather than one or
// more begun by each shard. A shard's entries are then one run per stretch of blocks that follow
// each other in memory.
[[nodiscard]] StitchedScan sharded_scan(std::string_view bytes, std::size_t shards, const ParallelFor& parallel_for,
                                        std::size_t block_entries = kScanBlockEntries);

// The entity index of a whole file, built from a sharded scan as `sharded_scan` would stitch it:
// each shard writes the index columns of its own records, and the trusted runs become one index.
// With `form` Columnar the index is ColumnarEntityIndex::from_scan's; with DenseWhenSmaller it is the
// DenseEntityIndex that try_from_columns would make of those columns when that applies (filled by
// the shards at the same time), else the same columnar index. Reports nothing.
enum class ShardedIndexForm : std::uint8_t { Columnar, DenseWhenSmaller };
struct ShardedIndex {
  std::expected<EntityIndexStore, SpanOutOfRange> index;
  std::size_t records = 0;        // records scanned, repeated ids included
  std::size_t index_records = 0;  // rows of the index: one per distinct id
  std::size_t oversized = 0;      // records skipped for an id above 32 bits
  std::size_t malformed = 0;      // starts the serial scan lists as malformed
};
[[nodiscard]] ShardedIndex sharded_entity_index(std::string_view bytes, std::size_t shards,
                                                const ParallelFor& parallel_for,
                                                ShardedIndexForm form = ShardedIndexForm::Columnar);

}  // namespace korvo::core
