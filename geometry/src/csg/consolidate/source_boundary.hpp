// The exact source-boundary rebuild: each plane bucket redrawn from its own triangles, exactly.
// A bucket's triangles become an indexed graph (shared vertices by exact coordinates, edge-
// connected components, boundary rings); each component's boundary is triangulated again with
// the bucket's own vertices, so the rebuilt planes meet their neighbours vertex for vertex.
#pragma once

#include <optional>
#include <vector>

#include "csg/consolidate/plan_records.hpp"

namespace korvo::geometry::csg::consolidate {

namespace source_boundary_graph {
struct Partition {
  std::vector<P3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::vector<std::size_t>> components;
};
[[nodiscard]] std::optional<Partition> partition(const std::vector<PlaneTri>& tris);
[[nodiscard]] std::optional<std::vector<std::vector<std::uint32_t>>> rings(
    const std::vector<std::array<std::uint32_t, 3>>& triangles, const std::vector<std::size_t>& component);
}  // namespace source_boundary_graph

namespace source_boundary {
[[nodiscard]] std::optional<Mesh> build(const std::vector<conform::PlanBucket>& plans, const BucketMap& buckets);
}  // namespace source_boundary

}  // namespace korvo::geometry::csg::consolidate
