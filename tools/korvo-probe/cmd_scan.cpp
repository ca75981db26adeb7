// korvo-probe scan FILE: record scan and entity index figures for one STEP file.
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/step_header.hpp"
#include "mapped_file.hpp"
#include "probe.hpp"

namespace probe {

int cmd_scan(std::span<const std::string_view> args) {
  using Clock = std::chrono::steady_clock;
  if (args.size() != 1) {
    std::fputs("usage: korvo-probe scan FILE\n", stderr);
    return 2;
  }
  const auto file = open_input("scan", args[0]);
  if (!file) return 1;
  const std::string_view bytes = file->bytes();

  auto t0 = Clock::now();
  korvo::core::EntityScanner scanner(bytes);
  std::size_t records = 0;
  while (scanner.next_entity()) ++records;
  const double scan_seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  std::string index_kind = "hash";
  std::size_t index_bytes = 0;
  std::size_t index_records = 0;
  if (auto columnar = korvo::core::ColumnarEntityIndex::from_scan(bytes)) {
    index_records = columnar->size();
    if (auto dense = korvo::core::DenseEntityIndex::try_from_columns(columnar->ids(), columnar->starts(),
                                                                     columnar->lengths())) {
      index_kind = "dense";
      index_bytes = dense->memory_bytes();
    } else {
      index_kind = "columnar";
      index_bytes = columnar->memory_bytes();
    }
  } else {
    korvo::core::HashEntityIndex map(bytes.size() / 50);
    korvo::core::EntityScanner s2(bytes);
    while (auto rec = s2.next_entity()) map.insert_or_assign(rec->id, {rec->start, rec->end});
    index_records = map.size();
    index_bytes = map.memory_bytes();
  }
  const double index_seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto schema = korvo::core::header::declared_schema(bytes);
  nlohmann::json out{
      {"bytes", bytes.size()},
      {"records", records},
      {"oversized", scanner.oversized_starts().size()},
      {"malformed", scanner.malformed_starts().size()},
      {"schema", schema ? nlohmann::json(*schema) : nlohmann::json(nullptr)},
      {"data_start", korvo::core::data_section_start(bytes)},
      {"scan_seconds", scan_seconds},
      {"scan_mb_per_s", scan_seconds > 0 ? bytes.size() / scan_seconds / 1e6 : 0.0},
      {"index_seconds", index_seconds},
      {"index_kind", index_kind},
      {"index_records", index_records},
      {"index_bytes", index_bytes},
  };
  std::puts(out.dump().c_str());
  return 0;
}

}  // namespace probe
