// korvo-probe scan FILE: record scan and entity index figures for one STEP file.
//
// One scan gives both the figures and the columnar index. A file of 8 MiB or more is cut into shards
// of at least 2 MiB, one per processor, scanned at the same time and stitched back into the serial
// scan's records, so the figures and the index are those of a serial scan. scan_seconds covers the
// scan and the index; index_seconds only the hash index of a file whose offsets pass 4 GiB.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/step_header.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

namespace {

// Runs the tasks on one thread each, the last on the calling thread.
void on_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t k = 0; k + 1 < count; ++k) threads.emplace_back([&task, k] { task(k); });
  if (count > 0) task(count - 1);
}

}  // namespace

int cmd_scan(std::span<const std::string_view> args) {
  using Clock = std::chrono::steady_clock;
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe scan FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("scan", args[0]);
  if (!file) return 1;
  const std::string_view bytes = file->bytes();
#if defined(MADV_POPULATE_READ)
  // Every page will be read: mapping them all in one call costs less than a fault per page, taken
  // by several scanning threads at once.
  if (bytes.size() >= korvo::core::kShardSerialBelow) {
    (void)::madvise(const_cast<char*>(bytes.data()), bytes.size(), MADV_POPULATE_READ);
  }
#endif

  // The scan and the index in one sharded pass (the index is that of a serial scan, its dense form
  // when that is no larger).
  const auto t0 = Clock::now();
  const std::size_t shards = korvo::core::shard_count(bytes.size(), std::max(1U, std::thread::hardware_concurrency()));
  const korvo::core::ShardedIndex scan = korvo::core::sharded_entity_index(
      bytes, shards, on_threads, korvo::core::ShardedIndexForm::DenseWhenSmaller);
  const double scan_seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::string index_kind = "hash";
  std::size_t index_bytes = 0;
  std::size_t index_records = 0;
  double index_seconds = 0.0;
  if (scan.index) {
    korvo::core::report_scan_diagnostics(scan.oversized, scan.malformed != 0);
    index_kind = scan.index->kind() == korvo::core::EntityIndexStore::Kind::Dense ? "dense" : "columnar";
    index_bytes = scan.index->memory_bytes();
    index_records = scan.index_records;
  } else {
    // Spans past 4 GiB: the decoder's own hash form.
    const auto t1 = Clock::now();
    korvo::core::HashEntityIndex map(bytes.size() / 50);
    korvo::core::EntityScanner scanner(bytes);
    while (const auto rec = scanner.next_entity()) map.insert_or_assign(rec->id, {rec->start, rec->end});
    index_records = map.size();
    index_bytes = map.memory_bytes();
    index_seconds = std::chrono::duration<double>(Clock::now() - t1).count();
  }

  const auto schema = korvo::core::header::declared_schema(bytes);
  nlohmann::json out{
      {"bytes", bytes.size()},
      {"records", scan.records},
      {"oversized", scan.oversized},
      {"malformed", scan.malformed},
      {"schema", schema ? nlohmann::json(*schema) : nlohmann::json(nullptr)},
      {"data_start", korvo::core::data_section_start(bytes)},
      {"scan_seconds", scan_seconds},
      {"scan_mb_per_s", scan_seconds > 0 ? bytes.size() / scan_seconds / 1e6 : 0.0},
      {"scan_shards", shards},
      {"index_seconds", index_seconds},
      {"index_kind", index_kind},
      {"index_records", index_records},
      {"index_bytes", index_bytes},
  };
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
