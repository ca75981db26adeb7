#include "korvo/core/shard_scan.hpp"

#include <algorithm>

namespace korvo::core {

ChunkScan scan_chunk(std::string_view bytes, std::uint64_t start, std::uint64_t end, const ChunkClassifier& classify) {
  ChunkScan out;
  if (classify) out.classes.emplace();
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

}  // namespace

StitchedScan stitch_chunks(std::string_view bytes, std::vector<ChunkScan> chunks, std::span<const ShardRange> ranges) {
  StitchedScan out;
  out.chunks_ = std::move(chunks);
  const std::size_t n = std::min(out.chunks_.size(), ranges.size());
  if (n == 0) return out;
  // The runs point into the entry buffers of chunks_ and rescans_; moving a vector keeps its buffer,
  // so neither growing rescans_ nor moving the result invalidates them.
  const ChunkScan& first = out.chunks_[0];
  out.runs_.emplace_back(first.entries);
  out.oversized_ = first.oversized.size();
  out.malformed_ = !first.malformed.empty();
  if (!first.reached_end) return out;
  std::uint64_t w = first.boundary;
  for (std::size_t k = 1; k < n; ++k) {
    const ChunkScan& shard = out.chunks_[k];
    const auto& entries = shard.entries;
    const auto at = std::lower_bound(entries.begin(), entries.end(), w,
                                     [](const ChunkEntry& e, std::uint64_t v) { return e.start < v; });
    if (at != entries.end() && at->start == w) {
      out.runs_.emplace_back(std::span<const ChunkEntry>(entries).subspan(static_cast<std::size_t>(at - entries.begin())));
      out.oversized_ += count_from(shard.oversized, w);
      if (count_from(shard.malformed, w) != 0) out.malformed_ = true;
      if (!shard.reached_end) return out;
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
    out.oversized_ += scanner.oversized_starts().size();
    if (!scanner.malformed_starts().empty()) out.malformed_ = true;
    out.rescans_.push_back(std::move(rescanned));
    out.runs_.emplace_back(out.rescans_.back());
    if (!ended) return out;
  }
  return out;
}

StitchedScan sharded_scan(std::string_view bytes, std::size_t shards, const ParallelFor& parallel_for) {
  const auto ranges = shard_ranges(bytes.size(), shards);
  std::vector<ChunkScan> chunks(ranges.size());
  if (ranges.size() == 1 || !parallel_for) {
    for (std::size_t k = 0; k < ranges.size(); ++k) chunks[k] = scan_chunk(bytes, ranges[k].start, ranges[k].end);
  } else {
    parallel_for(ranges.size(),
                 [&](std::size_t k) { chunks[k] = scan_chunk(bytes, ranges[k].start, ranges[k].end); });
  }
  return stitch_chunks(bytes, std::move(chunks), ranges);
}

}  // namespace korvo::core
