// The entity index of a whole STEP file held in memory: express id to the byte span of its record.
// Files of 8 MiB and more are cut into shards of at least 2 MiB that are scanned at the same time on
// the process-wide pool and stitched together in file order, so the index is the serial scan's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvo/core/entity_index.hpp"
#include "korvo/core/shard_scan.hpp"

namespace korvo::processing::parallel_scan {

namespace native {
// The span of every record by id (the later record of a repeated id wins), with room for one entry
// per 50 bytes. Oversized ids and malformed records are reported through the scan diagnostics.
[[nodiscard]] core::HashEntityIndex build(std::string_view content);
}  // namespace native

// The scan class of a record keyword (ASCII case ignored).
enum class ScanClass : std::uint8_t {
  StyledItem = 0,
  IndexedColourMap = 1,
  MaterialDefinitionRepresentation = 2,
  RelAssociatesMaterial = 3,
  RelVoidsElement = 4,
  RelFillsElement = 5,
  RelAggregates = 6,
  RelDefinesByType = 7,
  MappedItem = 8,
  Project = 9,
  Site = 10,
  Building = 11,
  MaterialLayerSet = 12,  // IFCMATERIALLAYERSET and IFCMATERIALLAYERSETUSAGE
  PresentationLayerAssignment = 13,
  PropertySet = 14,
  RelDefinesByProperties = 15,
  Property = 16,  // any other keyword of at least 11 characters beginning IFCPROPERTY
  Other = 17,
};
[[nodiscard]] ScanClass classify(std::string_view keyword) noexcept;

// The shard class byte of a record: a fixed code for the relationship and style records the
// pipeline collects, else 0x80 when the record can carry geometry and 0x40 when its keyword names
// the type object of a product type.
inline constexpr std::uint8_t kGeometryBit = 0x80;
inline constexpr std::uint8_t kTypeObjectBit = 0x40;
[[nodiscard]] std::uint8_t classify_type_name_with_content(std::string_view keyword, std::string_view record);

// The scan of the records starting in [start, end), with a shard class byte per record when asked.
[[nodiscard]] core::ChunkScan scan_shard_result(std::string_view content, std::uint64_t start, std::uint64_t end,
                                                bool with_classes);

// Runs task(0) .. task(count - 1) on the process-wide pool, each index a task of its own, and waits.
void pool_parallel_for(std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace korvo::processing::parallel_scan
