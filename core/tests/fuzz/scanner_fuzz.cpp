// Fuzz target: the record scanner and the raw-text readers beside it (DATA-section finder, header
// reader, list splitting) on arbitrary bytes. Checks the scanner's span invariants, and that a scan
// cut into shards and stitched gives exactly the serial scan.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/list_items.hpp"
#include "korvo/core/shard_scan.hpp"
#include "korvo/core/step_header.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvo::core::EntityScanner scanner(text);
  std::uint64_t last_end = 0;
  std::vector<korvo::core::ChunkEntry> serial;
  while (const auto rec = scanner.next_entity()) {
    serial.push_back({rec->start, rec->end, rec->id});
    check(rec->start < rec->end && rec->end <= text.size());
    check(rec->start >= last_end);
    check(text[rec->start] == '#' && text[rec->end - 1] == ';');
    check(rec->keyword.empty() || rec->keyword == "UNKNOWN" ||
          (rec->keyword.data() >= text.data() + rec->start && rec->keyword.data() + rec->keyword.size() <= text.data() + rec->end));
    last_end = rec->end;
  }
  check(!scanner.next_entity().has_value());
  // Shard counts from 2 to 9, chosen by the input's first byte; blocks of 1 to 16 entries by the
  // second, so that short inputs cross blocks and run out of the shared room too.
  const std::size_t shards = size == 0 ? 2 : 2 + data[0] % 8;
  const std::size_t block = size < 2 ? 1 : 1 + data[1] % 16;
  const auto stitched = korvo::core::sharded_scan(text, shards, {}, block);
  std::size_t i = 0;
  bool same = stitched.size() == serial.size();
  stitched.for_each([&](const korvo::core::ChunkEntry& e) {
    same = same && i < serial.size() && serial[i] == e;
    ++i;
  });
  check(same);
  check(stitched.oversized() == scanner.oversized_starts().size());
  check(stitched.malformed() == !scanner.malformed_starts().empty());
  check(stitched.malformed_count() == scanner.malformed_starts().size());
  const auto index = korvo::core::sharded_entity_index(text, shards, {}, korvo::core::ShardedIndexForm::DenseWhenSmaller);
  check(index.index.has_value() && index.records == serial.size());
  for (const auto& e : serial) {
    // The last record of an id wins.
    const auto span = index.index->lookup(e.id);
    check(span.has_value() && span->end >= span->start && span->end <= text.size());
  }
  check(korvo::core::data_section_start(text) <= text.size());
  (void)korvo::core::header::declared_schema(text);
  for (const auto& [s, e] : korvo::core::split_top_level_ranges(text.substr(0, 4096))) check(s <= e && e <= text.size());
  (void)korvo::core::find_keyword(text, "IFCPROJECT(");
  return 0;
}
