// Model-wide relationship indexes built once per processing run: which openings void an element
// (passed down through aggregation), and which elements carry a usable material layer buildup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"

namespace korvo::geometry {

// One relationship record found by the scan.
struct RelationSpan {
  std::uint64_t start = 0;
  std::uint32_t id = 0;
  std::uint64_t end = 0;
};

// Host element id to its opening ids, each list sorted ascending (duplicates kept).
using VoidIndex = core::IdHashMap<std::vector<std::uint32_t>>;
// Aggregate id to its part ids, in the order of the RelatedObjects lists.
using AggregateMap = core::IdHashMap<std::vector<std::uint32_t>>;

namespace void_rels {
[[nodiscard]] VoidIndex resolve_void_index(std::span<const RelationSpan> void_spans,
                                           std::span<const RelationSpan> aggregate_spans,
                                           core::EntityDecoder& decoder);
[[nodiscard]] AggregateMap fold_aggregate_rels(std::span<const RelationSpan> aggregate_spans,
                                               core::EntityDecoder& decoder);
}  // namespace void_rels

namespace void_index {
// Every part reached from a host, at any depth, receives the host's openings once.
void propagate_voids_via_aggregates(VoidIndex& voids, const AggregateMap& aggregates);
}  // namespace void_index

namespace material_layer_index {

struct LayerBuildup {
  std::vector<std::pair<double, std::uint32_t>> layers;  // (thickness, material id), set order
  double sense = 1.0;                                    // +1 POSITIVE, -1 NEGATIVE
  double offset = 0.0;                                   // OffsetFromReferenceLine
  std::uint8_t axis = 0;                                 // 0, 1, 2 for AXIS1, AXIS2, AXIS3
  friend bool operator==(const LayerBuildup&, const LayerBuildup&) = default;
};

struct NoBuildup {
  friend bool operator==(const NoBuildup&, const NoBuildup&) = default;
};

using Entry = std::variant<LayerBuildup, NoBuildup>;

class MaterialLayerIndex {
 public:
  [[nodiscard]] static MaterialLayerIndex from_spans(std::span<const RelationSpan> association_spans,
                                                     core::EntityDecoder& decoder);
  void insert_association(std::uint32_t association_id, std::uint64_t start, std::uint64_t end,
                          core::EntityDecoder& decoder);
  [[nodiscard]] bool is_sliceable(std::uint32_t element_id) const;
  [[nodiscard]] const LayerBuildup* buildup(std::uint32_t element_id) const;
  [[nodiscard]] const core::IdHashMap<Entry>& entries() const noexcept { return entries_; }

 private:
  core::IdHashMap<Entry> entries_;
};

}  // namespace material_layer_index
}  // namespace korvo::geometry
