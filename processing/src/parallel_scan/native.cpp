/*
 * Scans STEP text in shards on the pool and builds the index from entity id to byte span, and
 * gives each record a class byte when asked. The keyword table in classify feeds the byte, which
 * is either a fixed code or a set of flag bits. scan_shard_result scans one shard with or without
 * these bytes, while build covers the whole content and needs no classes.
 */
#include <algorithm>

#include "korvo/core/compatibility.hpp"
#include "korvo/core/schema_helpers.hpp"
#include "korvo/core/step_record.hpp"
#include "korvo/core/unicode.hpp"
#include "korvo/processing/parallel_scan.hpp"
#include "pool.hpp"

namespace korvo::processing::parallel_scan {
namespace {

using core::unicode::equals_ascii_ignore_case;

}  // namespace

// Gives the core scan and the index the pool's loop in the callback form they take, one index per
// task.
void pool_parallel_for(std::size_t count, const std::function<void(std::size_t)>& task) {
  pool::for_each_index(count, task);
}

ScanClass classify(std::string_view k) noexcept {
  struct Entry {
    std::string_view keyword;
    ScanClass cls;
  };
  static constexpr Entry kTable[] = {
      {"IFCSTYLEDITEM", ScanClass::StyledItem},
      {"IFCINDEXEDCOLOURMAP", ScanClass::IndexedColourMap},
      {"IFCMATERIALDEFINITIONREPRESENTATION", ScanClass::MaterialDefinitionRepresentation},
      {"IFCRELASSOCIATESMATERIAL", ScanClass::RelAssociatesMaterial},
      {"IFCRELVOIDSELEMENT", ScanClass::RelVoidsElement},
      {"IFCRELFILLSELEMENT", ScanClass::RelFillsElement},
      {"IFCRELAGGREGATES", ScanClass::RelAggregates},
      {"IFCRELDEFINESBYTYPE", ScanClass::RelDefinesByType},
      {"IFCMAPPEDITEM", ScanClass::MappedItem},
      {"IFCPROJECT", ScanClass::Project},
      {"IFCSITE", ScanClass::Site},
      {"IFCBUILDING", ScanClass::Building},
      {"IFCMATERIALLAYERSET", ScanClass::MaterialLayerSet},
      {"IFCMATERIALLAYERSETUSAGE", ScanClass::MaterialLayerSet},
      {"IFCPRESENTATIONLAYERASSIGNMENT", ScanClass::PresentationLayerAssignment},
      {"IFCPROPERTYSET", ScanClass::PropertySet},
      {"IFCRELDEFINESBYPROPERTIES", ScanClass::RelDefinesByProperties},
  };
  // Lengths first: almost every keyword is rejected without comparing a byte.
  for (const Entry& e : kTable) {
    if (e.keyword.size() == k.size() && equals_ascii_ignore_case(e.keyword, k)) return e.cls;
  }
  // This prefix test must follow the table, because IFCPROPERTYSET begins with the same 11 letters
  // and has a class of its own. A keyword such as IFCPROPERTYSINGLEVALUE ends here.
  if (k.size() >= 11 && equals_ascii_ignore_case(k.substr(0, 11), "IFCPROPERTY")) return ScanClass::Property;
  return ScanClass::Other;
}

std::uint8_t classify_type_name_with_content(std::string_view keyword, std::string_view record) {
  // Keywords with a fixed code return at once and never carry flag bits. Classes without a case,
  // such as Building or PropertySet, go on to the flags below.
  switch (classify(keyword)) {
    case ScanClass::Project: return 2;
    case ScanClass::Site: return 3;
    case ScanClass::StyledItem: return 4;
    case ScanClass::IndexedColourMap: return 5;
    case ScanClass::MaterialDefinitionRepresentation: return 6;
    case ScanClass::RelAssociatesMaterial: return 7;
    case ScanClass::RelVoidsElement: return 8;
    case ScanClass::RelFillsElement: return 9;
    case ScanClass::RelAggregates: return 10;
    case ScanClass::MappedItem: return 11;
    case ScanClass::RelDefinesByType: return 12;
    case ScanClass::MaterialLayerSet: return 13;
    default: break;
  }
  std::uint8_t bits = 0;
  if (core::type_product_ifc_type(keyword)) bits |= kTypeObjectBit;
  const core::TypeClassification c = core::classify_keyword(keyword);
  // The record text is consulted only when the keyword alone does not settle the question, that
  // is, for a spatial container that may lack a representation.
  const bool geometry = c.has_geometry ||
                        (c.is_representationless_spatial_container && core::nth_attribute_is_present(record, 6));
  if (geometry) bits |= kGeometryBit;
  return bits;
}

core::ChunkScan scan_shard_result(std::string_view content, std::uint64_t start, std::uint64_t end,
                                  bool with_classes) {
  // Left empty when no classes are wanted, so the scan gets no callback to run.
  core::ChunkClassifier classifier;
  if (with_classes) {
    classifier = [content](const core::ScannedRecord& r) {
      // The end is cut to the content and the start to that end, so the unsigned length cannot
      // wrap. In 100 bytes, a record from 90 to 120 gives length 10.
      const std::uint64_t e = std::min<std::uint64_t>(r.end, content.size());
      return classify_type_name_with_content(r.keyword, content.substr(r.start, e - std::min(r.start, e)));
    };
  }
  return core::scan_chunk(content, start, end, classifier);
}

namespace native {

core::HashEntityIndex build(std::string_view content) {
  const std::size_t threads = pool::thread_count();
  const std::size_t shards = core::shard_count(content.size(), threads);
  const core::StitchedScan scan = core::sharded_scan(content, shards, pool_parallel_for);
  core::HashEntityIndex index(content.size() / 50);
  // Filled side by side, one slot range of the table per task (a few per thread, for balance).
  const std::size_t parts = threads > 1 ? 4 * threads : 1;
  // Each entry becomes an id with its byte span. With 8 threads the table is filled in 32 parts,
  // with one thread in a single part.
  index.insert_runs(
      std::span<const std::span<const core::ChunkEntry>>(scan.runs()),
      [](const core::ChunkEntry& e) { return std::pair{e.id, core::ByteSpan{e.start, e.end}}; }, parts,
      pool_parallel_for);
  // Reported once for the whole scan, after the shards are stitched.
  core::report_scan_diagnostics(scan.oversized(), scan.malformed());
  return index;
}

}  // namespace native
}  // namespace korvo::processing::parallel_scan
