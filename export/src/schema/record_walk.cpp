#include "schema/record_walk.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <tbb/task_arena.h>

#include "korvo/core/keyword_bytes.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/processing/parallel_scan.hpp"

namespace korvo::exports::schema {

void each_wanted_record(std::string_view bytes, const std::function<bool(const core::ScannedRecord&)>& wants,
                        const std::function<void(const core::ScannedRecord&)>& visit) {
  const auto serial = [&] {
    core::EntityScanner scanner(bytes);
    while (const auto rec = scanner.next_entity()) {
      if (wants(*rec)) visit(*rec);
    }
  };
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t shards = core::shard_count(bytes.size(), threads);
  if (shards < 2) {
    serial();
    return;
  }
  // The stitched scan gives where each shard's records begin; a scanner started at a record's
  // start walks on exactly as the serial one does, and yields the keyword the tests read.
  const core::StitchedScan scan = core::sharded_scan(bytes, shards, processing::parallel_scan::pool_parallel_for);
  const auto& runs = scan.runs();
  std::vector<std::vector<core::ScannedRecord>> picked(runs.size());
  std::atomic<bool> astray{false};
  processing::parallel_scan::pool_parallel_for(runs.size(), [&](std::size_t k) {
    const auto run = runs[k];
    if (run.empty()) return;
    core::EntityScanner scanner(bytes, run.front().start);
    for (const core::ChunkEntry& e : run) {
      const auto rec = scanner.next_entity();
      if (!rec || rec->start != e.start || rec->end != e.end || rec->id != e.id) {
        astray = true;
        return;
      }
      if (wants(*rec)) picked[k].push_back(*rec);
    }
  });
  // (Never expected: a walk that went its own way is redone serially rather than trusted.)
  if (astray) {
    serial();
    return;
  }
  for (const auto& list : picked) {
    for (const core::ScannedRecord& rec : list) visit(rec);
  }
}

namespace {

// The record the scanner finds at an index entry. A usual record's keyword is read off its head as
// the scanner reads it; any other record is scanned from its start, and must come out as indexed.
std::optional<core::ScannedRecord> record_at(std::string_view bytes, std::uint32_t id, const step_index::Span& span) {
  if (span.start >= span.end || span.end > bytes.size()) return std::nullopt;
  const std::string_view t = bytes.substr(span.start, span.end - span.start);
  std::size_t p = 1;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
  if (t[0] == '#' && p > 1 && p + 1 < t.size() && t[p] == '=') {
    const std::size_t t0 = p + 1;
    const char b = t[t0];
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      std::size_t k = t0;
      while (k < t.size() && core::kPlainRunByte[static_cast<unsigned char>(t[k])]) ++k;
      if (k < t.size() && t[k] == '(') return core::ScannedRecord{id, t.substr(t0, k - t0), span.start, span.end};
    }
  }
  core::EntityScanner scanner(bytes, span.start);
  auto rec = scanner.next_entity();
  if (!rec || rec->start != span.start || rec->end != span.end || rec->id != id) return std::nullopt;
  return rec;
}

}  // namespace

bool each_indexed_record(std::string_view bytes, std::span<const std::uint32_t> ids,
                         std::span<const step_index::Span> spans,
                         const std::function<bool(const core::ScannedRecord&)>& wants,
                         const std::function<void(const core::ScannedRecord&)>& visit) {
  if (ids.size() != spans.size()) return false;
  constexpr std::size_t kChunk = 16384;
  const std::size_t chunks = (ids.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<core::ScannedRecord>> picked(chunks);
  std::atomic<bool> astray{false};
  processing::parallel_scan::pool_parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(ids.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end && !astray.load(std::memory_order_relaxed); ++i) {
      const auto rec = record_at(bytes, ids[i], spans[i]);
      if (!rec) {
        astray = true;
        return;
      }
      if (wants(*rec)) picked[c].push_back(*rec);
    }
  });
  if (astray) return false;
  for (const auto& list : picked) {
    for (const core::ScannedRecord& rec : list) visit(rec);
  }
  return true;
}

}  // namespace korvo::exports::schema
