#include "korvo/core/shard_scan.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "columnar_index/column_memory.hpp"

namespace korvo::core {

ChunkScan scan_chunk(std::string_view bytes, std::uint64_t start, std::uint64_t end, const ChunkClassifier& classify) {
  ChunkScan out;
  if (classify) out.classes.emplace();
  // Room for a record every 24 bytes: records are seldom shorter, and the room a scan leaves
  // unwritten costs no memory, where growing by doubling copies the entries again and again and
  // holds both copies at once.
  const std::uint64_t last = std::min<std::uint64_t>(end, bytes.size());
  if (last > start) out.entries.reserve(static_cast<std::size_t>((last - start) / 24 + 16));
  EntityScanner scanner = start == 0 ? EntityScanner(bytes) : EntityScanner(bytes, start);
  while (const auto record = scanner.next_entity()) {
    if (record->start >= end) {
      out.reached_end = true;
      out.boundary = record->start;
      break;
    }
    out.entries.push_back(ChunkEntry{record->start, record->end, record->id});
    if (out.classes) out.classes->push_back(classify(*record));
  }
  out.oversized = scanner.oversized_starts();
  out.malformed = scanner.malformed_starts();
  return out;
}

std::size_t shard_count(std::uint64_t length, std::size_t threads, std::uint64_t min_shard_bytes,
                        std::uint64_t serial_below) noexcept {
  const std::uint64_t by_size = min_shard_bytes == 0 ? length : length / min_shard_bytes;
  const std::uint64_t n = std::min<std::uint64_t>(std::max<std::size_t>(threads, 1), by_size);
  if (length < serial_below || n < 2) return 1;
  return static_cast<std::size_t>(n);
}

std::vector<ShardRange> shard_ranges(std::uint64_t length, std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  std::vector<ShardRange> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    // 128-bit products: k * length cannot overflow for any file length.
    const auto cut = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * length / n);
    };
    out[k] = {cut(k), k + 1 == n ? length : cut(k + 1)};
  }
  return out;
}

std::size_t StitchedScan::size() const noexcept {
  std::size_t total = 0;
  for (const auto run : runs_) total += run.size();
  return total;
}

namespace {

std::size_t count_from(const std::vector<std::uint64_t>& starts, std::uint64_t w) {
  return static_cast<std::size_t>(starts.end() - std::lower_bound(starts.begin(), starts.end(), w));
}

// Where the serial scan's records come from, in file order: a suffix of a shard's records, or a
// range rescanned serially.
struct StitchPiece {
  std::size_t chunk = 0;
  std::size_t first = 0;                  // the suffix's first record
  std::size_t rescan = static_cast<std::size_t>(-1);  // else an index into the plan's rescans
};
struct StitchPlan {
  std::vector<StitchPiece> pieces;
  std::vector<std::vector<ChunkEntry>> rescans;
  std::size_t oversized = 0;
  std::size_t malformed = 0;
};

// The stitching rules, for any shard result that has reached_end, boundary, oversized and malformed
// and whose records' starts `start_of(chunk, i)` gives (`count_of(chunk)` records, ascending).
template <class Chunk, class StartOf, class CountOf>
StitchPlan plan_stitch(std::string_view bytes, std::span<const Chunk> chunks, std::span<const ShardRange> ranges,
                       StartOf start_of, CountOf count_of) {
  StitchPlan plan;
  const std::size_t n = std::min(chunks.size(), ranges.size());
  if (n == 0) return plan;
  const Chunk& first = chunks[0];
  plan.pieces.push_back({0, 0});
  plan.oversized = first.oversized.size();
  plan.malformed = first.malformed.size();
  if (!first.reached_end) return plan;
  std::uint64_t w = first.boundary;
  for (std::size_t k = 1; k < n; ++k) {
    const Chunk& shard = chunks[k];
    // The first record of the shard at or after w (binary search over the ascending starts).
    std::size_t lo = 0, hi = count_of(shard);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (start_of(shard, mid) < w) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < count_of(shard) && start_of(shard, lo) == w) {
      plan.pieces.push_back({k, lo});
      plan.oversized += count_from(shard.oversized, w);
      plan.malformed += count_from(shard.malformed, w);
      if (!shard.reached_end) return plan;
      w = shard.boundary;
      continue;
    }
    // The shard's records do not line up with the previous boundary: rescan its range serially.
    EntityScanner scanner(bytes, std::min<std::uint64_t>(w, bytes.size()));
    std::vector<ChunkEntry> rescanned;
    bool ended = false;
    for (;;) {
      const auto record = scanner.next_entity();
      if (!record) break;
      if (record->start >= ranges[k].end) {
        ended = true;
        w = record->start;
        break;
      }
      rescanned.push_back(ChunkEntry{record->start, record->end, record->id});
    }
    plan.oversized += scanner.oversized_starts().size();
    plan.malformed += scanner.malformed_starts().size();
    plan.pieces.push_back({k, 0, plan.rescans.size()});
    plan.rescans.push_back(std::move(rescanned));
    if (!ended) return plan;
  }
  return plan;
}

}  // namespace

StitchedScan stitch_chunks(std::string_view bytes, std::vector<ChunkScan> chunks, std::span<const ShardRange> ranges) {
  StitchedScan out;
  out.chunks_ = std::move(chunks);
  StitchPlan plan = plan_stitch(
      bytes, std::span<const ChunkScan>(out.chunks_), ranges,
      [](const ChunkScan& c, std::size_t i) { return c.entries[i].start; },
      [](const ChunkScan& c) { return c.entries.size(); });
  out.rescans_ = std::move(plan.rescans);
  out.oversized_ = plan.oversized;
  out.malformed_count_ = plan.malformed;
  // The runs point into the entry buffers of chunks_ and rescans_, which moving the result keeps.
  for (const StitchPiece& piece : plan.pieces) {
    if (piece.rescan != static_cast<std::size_t>(-1)) {
      out.runs_.emplace_back(out.rescans_[piece.rescan]);
    } else {
      out.runs_.emplace_back(std::span<const ChunkEntry>(out.chunks_[piece.chunk].entries).subspan(piece.first));
    }
  }
  return out;
}

namespace {

// The entries of all shards of a scan: blocks of one mapping, handed out in turn. Pages are only
// touched as entries are written, so the room left over costs nothing, and every huge page the
// shards touch is filled by them together: the memory the entries hold is about their own size,
// where room of its own for each shard would begin a huge page (or more) per shard.
class EntryArena {
 public:
  EntryArena(std::size_t blocks, std::size_t block_entries)
      : base_(static_cast<ChunkEntry*>(huge_pages::map(blocks * block_entries * sizeof(ChunkEntry)))),
        blocks_(base_ != nullptr ? blocks : 0),
        block_entries_(block_entries) {}
  ~EntryArena() { huge_pages::unmap(base_, blocks_ * block_entries_ * sizeof(ChunkEntry)); }
  EntryArena(const EntryArena&) = delete;
  EntryArena& operator=(const EntryArena&) = delete;

  // The next block; nullptr once all are taken.
  [[nodiscard]] ChunkEntry* take() noexcept {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    return k < blocks_ ? base_ + k * block_entries_ : nullptr;
  }

 private:
  ChunkEntry* base_;
  std::size_t blocks_;
  std::size_t block_entries_;
  std::atomic<std::size_t> next_{0};
};

// One shard's scan into blocks of `block_entries`: all full but the last.
struct BlockChunk {
  bool reached_end = false;
  std::uint64_t boundary = 0;
  std::size_t count = 0;
  std::vector<ChunkEntry*> blocks;
  std::vector<std::unique_ptr<ChunkEntry[]>> spilled;  // blocks of the heap, once the arena is full
  std::vector<std::uint64_t> oversized;
  std::vector<std::uint64_t> malformed;
};

BlockChunk scan_blocks(std::string_view bytes, std::uint64_t start, std::uint64_t end, EntryArena& arena,
                       std::size_t block_entries) {
  BlockChunk out;
  ChunkEntry* block = nullptr;
  std::size_t filled = block_entries;
  EntityScanner scanner = start == 0 ? EntityScanner(bytes) : EntityScanner(bytes, start);
  while (const auto record = scanner.next_entity()) {
    if (record->start >= end) {
      out.reached_end = true;
      out.boundary = record->start;
      break;
    }
    if (filled == block_entries) {
      block = arena.take();
      if (block == nullptr) {
        out.spilled.push_back(std::make_unique<ChunkEntry[]>(block_entries));
        block = out.spilled.back().get();
      }
      out.blocks.push_back(block);
      filled = 0;
    }
    block[filled++] = ChunkEntry{record->start, record->end, record->id};
    ++out.count;
  }
  out.oversized = scanner.oversized_starts();
  out.malformed = scanner.malformed_starts();
  return out;
}

// The entries [first, count) of a shard as runs: one per stretch of blocks that follow each other
// in memory (a shard scanning alone takes consecutive blocks).
void append_runs(std::vector<std::span<const ChunkEntry>>& runs, const BlockChunk& chunk, std::size_t first,
                 std::size_t block_entries) {
  if (first >= chunk.count) {
    runs.emplace_back();
    return;
  }
  for (std::size_t i = first; i < chunk.count;) {
    const std::size_t k = i / block_entries;
    std::size_t upto = std::min(chunk.count, (k + 1) * block_entries);
    while (upto < chunk.count &&
           chunk.blocks[upto / block_entries] == chunk.blocks[upto / block_entries - 1] + block_entries) {
      upto = std::min(chunk.count, upto + block_entries);
    }
    runs.emplace_back(chunk.blocks[k] + i % block_entries, upto - i);
    i = upto;
  }
}

}  // namespace

StitchedScan sharded_scan(std::string_view bytes, std::size_t shards, const ParallelFor& parallel_for,
                          std::size_t block_entries) {
  block_entries = std::clamp<std::size_t>(block_entries, 1, kScanBlockEntries);
  const auto ranges = shard_ranges(bytes.size(), shards);
  // Room for a record every 24 bytes (records are seldom shorter) and a part-filled block per shard;
  // denser records take blocks of the heap beyond it.
  const std::size_t blocks = (bytes.size() / 24 + block_entries - 1) / block_entries + ranges.size();
  auto arena = std::make_shared<EntryArena>(blocks, block_entries);
  std::vector<BlockChunk> chunks(ranges.size());
  const auto scan_one = [&](std::size_t k) {
    chunks[k] = scan_blocks(bytes, ranges[k].start, ranges[k].end, *arena, block_entries);
  };
  if (ranges.size() == 1 || !parallel_for) {
    for (std::size_t k = 0; k < ranges.size(); ++k) scan_one(k);
  } else {
    parallel_for(ranges.size(), scan_one);
  }
  StitchPlan plan = plan_stitch(
      bytes, std::span<const BlockChunk>(chunks), ranges,
      [block_entries](const BlockChunk& c, std::size_t i) {
        return c.blocks[i / block_entries][i % block_entries].start;
      },
      [](const BlockChunk& c) { return c.count; });
  StitchedScan out;
  out.arena_ = std::move(arena);
  for (BlockChunk& chunk : chunks) {
    for (auto& block : chunk.spilled) out.spilled_.push_back(std::move(block));
  }
  out.rescans_ = std::move(plan.rescans);
  out.oversized_ = plan.oversized;
  out.malformed_count_ = plan.malformed;
  for (const StitchPiece& piece : plan.pieces) {
    if (piece.rescan != static_cast<std::size_t>(-1)) {
      out.runs_.emplace_back(out.rescans_[piece.rescan]);
    } else {
      append_runs(out.runs_, chunks[piece.chunk], piece.first, block_entries);
    }
  }
  return out;
}


namespace {

// One shard's records as index columns (offsets fit 32 bits: the file is under 4 GiB).
struct ColumnChunk {
  bool reached_end = false;
  std::uint64_t boundary = 0;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint64_t> oversized;
  std::vector<std::uint64_t> malformed;
};

ColumnChunk scan_column_chunk(std::string_view bytes, std::uint64_t start, std::uint64_t end) {
  ColumnChunk out;
  // About one record per 40 bytes; only the pages written are ever touched.
  const std::size_t hint = static_cast<std::size_t>((std::min<std::uint64_t>(end, bytes.size()) - std::min(start, end)) / 40 + 64);
  column_memory::reserve(out.ids, hint);
  column_memory::reserve(out.starts, hint);
  column_memory::reserve(out.lengths, hint);
  EntityScanner scanner = start == 0 ? EntityScanner(bytes) : EntityScanner(bytes, start);
  while (const auto record = scanner.next_entity()) {
    if (record->start >= end) {
      out.reached_end = true;
      out.boundary = record->start;
      break;
    }
    out.ids.push_back(record->id);
    out.starts.push_back(static_cast<std::uint32_t>(record->start));
    out.lengths.push_back(static_cast<std::uint32_t>(record->end - record->start));
  }
  out.oversized = scanner.oversized_starts();
  out.malformed = scanner.malformed_starts();
  return out;
}

}  // namespace

namespace {

ShardedIndex index_of(ColumnarEntityIndex columnar, ShardedIndexForm form, std::size_t records, std::size_t oversized,
                      std::size_t malformed) {
  const std::size_t rows = columnar.size();
  if (form == ShardedIndexForm::DenseWhenSmaller) {
    if (auto dense = DenseEntityIndex::try_from_columns(columnar.ids(), columnar.starts(), columnar.lengths())) {
      return {EntityIndexStore(std::make_shared<const DenseEntityIndex>(std::move(*dense))), records, rows, oversized,
              malformed};
    }
  }
  return {EntityIndexStore(std::make_shared<const ColumnarEntityIndex>(std::move(columnar))), records, rows, oversized,
          malformed};
}

}  // namespace

ShardedIndex sharded_entity_index(std::string_view bytes, std::size_t shards, const ParallelFor& parallel_for,
                                  ShardedIndexForm form) {
  if (bytes.size() >= (std::uint64_t{1} << 32)) {
    // Offsets may not fit the columns: through the general stitching, which finds the first record
    // that does not fit.
    const StitchedScan scan = sharded_scan(bytes, shards, parallel_for);
    auto columnar = ColumnarEntityIndex::from_stitched(scan);
    if (!columnar) return {std::unexpected(columnar.error()), scan.size(), 0, scan.oversized(), scan.malformed_count()};
    return index_of(std::move(*columnar), form, scan.size(), scan.oversized(), scan.malformed_count());
  }
  const auto ranges = shard_ranges(bytes.size(), shards);
  std::vector<ColumnChunk> chunks(ranges.size());
  const auto scan_one = [&](std::size_t k) { chunks[k] = scan_column_chunk(bytes, ranges[k].start, ranges[k].end); };
  if (ranges.size() == 1 || !parallel_for) {
    for (std::size_t k = 0; k < ranges.size(); ++k) scan_one(k);
  } else {
    parallel_for(ranges.size(), scan_one);
  }
  const StitchPlan plan = plan_stitch(
      bytes, std::span<const ColumnChunk>(chunks), ranges,
      [](const ColumnChunk& c, std::size_t i) { return std::uint64_t{c.starts[i]}; },
      [](const ColumnChunk& c) { return c.ids.size(); });

  // The trusted runs, in file order; rescanned ranges as columns of their own.
  std::vector<ColumnChunk> rescanned(plan.rescans.size());
  std::vector<ColumnRun> runs;
  std::size_t total = 0;
  for (const StitchPiece& piece : plan.pieces) {
    if (piece.rescan != static_cast<std::size_t>(-1)) {
      ColumnChunk& columns = rescanned[piece.rescan];
      for (const ChunkEntry& e : plan.rescans[piece.rescan]) {
        columns.ids.push_back(e.id);
        columns.starts.push_back(static_cast<std::uint32_t>(e.start));
        columns.lengths.push_back(static_cast<std::uint32_t>(e.end - e.start));
      }
      runs.push_back({columns.ids, columns.starts, columns.lengths});
    } else {
      const ColumnChunk& chunk = chunks[piece.chunk];
      runs.push_back({std::span<const std::uint32_t>(chunk.ids).subspan(piece.first),
                      std::span<const std::uint32_t>(chunk.starts).subspan(piece.first),
                      std::span<const std::uint32_t>(chunk.lengths).subspan(piece.first)});
    }
    total += runs.back().ids.size();
  }

  // Ids in ascending order (as files nearly always are) and dense enough: the dense index straight
  // from the shards' columns, filled at the same time.
  if (form == ShardedIndexForm::DenseWhenSmaller) {
    if (auto dense = DenseEntityIndex::try_from_runs(runs, parallel_for)) {
      return {EntityIndexStore(std::make_shared<const DenseEntityIndex>(std::move(*dense))), total, total,
              plan.oversized, plan.malformed};
    }
  }
  if (plan.pieces.size() == 1 && plan.pieces[0].rescan == static_cast<std::size_t>(-1) && plan.pieces[0].first == 0) {
    // One shard (a serial scan, or records that all end in the first shard): its columns become the
    // index's without a copy.
    ColumnChunk& only = chunks[plan.pieces[0].chunk];
    return index_of(ColumnarEntityIndex::from_unsorted(std::move(only.ids), std::move(only.starts),
                                                       std::move(only.lengths)),
                    form, total, plan.oversized, plan.malformed);
  }
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lengths;
  column_memory::reserve(ids, total);
  column_memory::reserve(starts, total);
  column_memory::reserve(lengths, total);
  for (const ColumnRun& run : runs) {
    ids.insert(ids.end(), run.ids.begin(), run.ids.end());
    starts.insert(starts.end(), run.starts.begin(), run.starts.end());
    lengths.insert(lengths.end(), run.lengths.begin(), run.lengths.end());
  }
  chunks.clear();
  return index_of(ColumnarEntityIndex::from_unsorted(std::move(ids), std::move(starts), std::move(lengths)), form,
                  total, plan.oversized, plan.malformed);
}

}  // namespace korvo::core
