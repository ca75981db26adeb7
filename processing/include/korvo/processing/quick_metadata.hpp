// The model's spatial structure, read straight from the raw records during the entity scan and
// handed to the sink before the first mesh batch, so that a viewer can show the tree early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvo::processing {

struct QuickMetadataEntitySummary {
  std::optional<std::uint64_t> element_total;  // a spatial node's number of elements; none for an element
  std::optional<double> elevation;             // storeys only
  std::string type_name;
  std::string name;
  std::string kind;  // "spatial" or "element"
  std::uint32_t express_id = 0;
  bool has_children = false;
  friend bool operator==(const QuickMetadataEntitySummary&, const QuickMetadataEntitySummary&) = default;
};

struct QuickMetadataSpatialNode {
  QuickMetadataEntitySummary summary;
  std::vector<QuickMetadataSpatialNode> children;
  std::vector<QuickMetadataEntitySummary> elements;
  friend bool operator==(const QuickMetadataSpatialNode&, const QuickMetadataSpatialNode&) = default;
};

// A relationship edge left out to keep the tree a tree.
struct QuickMetadataPrunedEdge {
  enum Reason : std::uint8_t {
    kRepeated = 0,        // the child was already placed below this same parent
    kOtherParent = 1,     // the child was already placed below another parent
    kCycle = 2,           // the child is still being built on the current path
    kDepthLimit = 3,      // the parent sits at the depth limit
  };
  std::uint32_t parent = 0;
  std::uint32_t child = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const QuickMetadataPrunedEdge&, const QuickMetadataPrunedEdge&) = default;
};

struct QuickMetadataBootstrap {
  std::optional<QuickMetadataSpatialNode> spatial_tree;
  std::string schema;
  std::vector<QuickMetadataPrunedEdge> pruned_edges;
  std::uint64_t entity_count = 0;
};

}  // namespace korvo::processing
