#include "schema/record_walk.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <tbb/task_arena.h>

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

}  // namespace korvo::exports::schema
