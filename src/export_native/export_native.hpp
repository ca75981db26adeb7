#pragma once
// The native export commands: an open model as a GLB file, as an IFC file, and several models merged
// into one IFC file. Each runs behind one process-wide export queue (dialog included), applies the
// model's native edits, builds the whole file in memory, refuses what it cannot write before any
// dialog opens, and only then asks for the target and saves it atomically.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/json_util.hpp"

namespace ostrel::export_native {

struct GlbRequest {
  std::string path;
  std::string filename;
  std::optional<std::vector<std::uint32_t>> isolated;
  std::vector<std::uint32_t> hidden;
  std::optional<std::string> model_id;
  bool apply_native_edits = true;
  bool lit = true;
  bool emissive = false;
};

struct IfcRequest {
  std::string path;
  std::string filename;
  std::vector<std::uint32_t> included;
  std::optional<std::string> model_id;
  bool apply_native_edits = true;
  std::optional<std::string> schema;
  std::string description;
  std::string author;
  std::string organization;
  std::string application;
};

struct MergedInput {
  std::string path;
  std::string id;
  std::vector<std::uint32_t> included;
};

struct MergedRequest {
  std::vector<MergedInput> models;
  bool apply_native_edits = true;
  std::string filename;
  std::optional<std::string> schema;
  std::string description;
  std::string application;
  std::string unit_reconciliation;
  std::string merge_sites;
  std::string merge_buildings;
  std::string merge_storeys;
  bool drop_empty_containers = false;
};

// The replies (keys in their fixed order), or the error text.
[[nodiscard]] std::expected<ordered_json, std::string> export_glb_native(AppHandle& app, const GlbRequest& request);
[[nodiscard]] std::expected<ordered_json, std::string> export_ifc_native(AppHandle& app, const IfcRequest& request);
[[nodiscard]] std::expected<ordered_json, std::string> export_ifc_merged_native(AppHandle& app,
                                                                               const MergedRequest& request);

Reply cmd_export_glb_native(Call& call);
Reply cmd_export_ifc_native(Call& call);
Reply cmd_export_ifc_merged_native(Call& call);

// "about {} GB": bytes / 2^30 with one decimal.
[[nodiscard]] std::string gigabytes(std::uint64_t bytes);

}  // namespace ostrel::export_native

namespace ostrel::detail {
template <>
struct ArgType<export_native::MergedInput> {
  static std::expected<export_native::MergedInput, std::string> from(const ArgValue& v);
};
}  // namespace ostrel::detail
