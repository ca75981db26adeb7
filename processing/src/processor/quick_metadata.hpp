// The quick spatial metadata: a collector that the entity scan feeds with every record's raw text,
// and the tree that `finish` builds from it (rooted at the project, elements listed under the
// spatial nodes that contain or reference them, edges that would break the tree pruned).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/processing/quick_metadata.hpp"

namespace korvo::processing::quick {

// Upper-case names of the spatial types the collector keeps: IFCPROJECT and the spatial elements
// that are not external spatial structure elements, in the order of the IFC4X3 type list.
[[nodiscard]] const std::vector<std::string_view>& quick_spatial_type_names();

struct QuickSpatialNodeEntry {
  std::optional<double> resolved_elevation;
  std::optional<double> direct_elevation;   // a storey's Elevation, when it reads as a number
  std::vector<double> elevation_candidates;  // a storey's real attributes, in order
  bool is_storey = false;
  std::string type_name;  // the keyword as written
  std::string name;
  std::vector<std::uint32_t> aggregated_children;
  std::vector<std::uint32_t> contained_spatial;
  std::vector<std::uint32_t> elements;
  std::uint32_t express_id = 0;
  bool has_parent = false;
};

using SpatialNodes = core::IdHashMap<QuickSpatialNodeEntry>;
using ElementSummaries = core::IdHashMap<QuickMetadataEntitySummary>;
// (relating id, related ids), in file order.
using RelLink = std::pair<std::uint32_t, std::vector<std::uint32_t>>;

[[nodiscard]] QuickMetadataEntitySummary element_placeholder(std::uint32_t id, std::string_view type_name);
[[nodiscard]] QuickSpatialNodeEntry spatial_node_entry(std::string_view record, std::string_view type_name,
                                                       std::uint32_t id);
[[nodiscard]] std::optional<RelLink> rel_links(std::string_view record, std::size_t relating, std::size_t related);

class QuickCollector {
 public:
  // Every record, in file order; `start` and `end` delimit its text in `content`.
  void observe(std::string_view content, std::uint32_t id, std::string_view keyword, std::uint64_t start,
               std::uint64_t end);
  // A record that became a geometry-bearing product job.
  void note_element(std::uint32_t id, std::string_view keyword);
  // The bootstrap, the collector consumed.
  [[nodiscard]] QuickMetadataBootstrap finish(std::string_view schema, std::uint64_t entity_count,
                                              double length_unit_scale) &&;

  [[nodiscard]] const SpatialNodes& spatial_nodes() const noexcept { return spatial_nodes_; }

 private:
  SpatialNodes spatial_nodes_;
  std::vector<RelLink> aggregates_;
  std::vector<RelLink> contained_;
  std::vector<RelLink> referenced_;
  ElementSummaries element_summaries_;
};

// The tree below the root, or the text "Quick spatial node #{} not found".
[[nodiscard]] std::pair<std::optional<QuickMetadataSpatialNode>, std::vector<QuickMetadataPrunedEdge>>
build_quick_spatial_tree_node(std::uint32_t root, const SpatialNodes& nodes, const ElementSummaries& summaries,
                              std::string* error = nullptr);

}  // namespace korvo::processing::quick
