// Plan emission (loose triangles as they are, regions triangulated and lifted through the plane
// frame, needles dropped unless the region needs them) and the open-edge counts on a grid.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "csg/consolidate/plan_records.hpp"

namespace korvo::geometry::csg::consolidate {

namespace conform::emit {
struct Emitted {
  Mesh mesh;
  bool ok = true;
};
[[nodiscard]] Emitted emit_plans(std::vector<PlanBucket>& plans, bool conformed);
void emit_region(Mesh& mesh, const PlanBucket& frame, const RegionTriangulation& tri);
}  // namespace conform::emit

void emit_triangle(Mesh& mesh, const Tri3& t, const P3& normal);

namespace conform::open_edges {
using GridKey = std::array<std::int64_t, 3>;
[[nodiscard]] GridKey grid_key(const float* p, double scale) noexcept;
[[nodiscard]] std::size_t count_open_boundary_edges_at(const Mesh& mesh, double scale);
[[nodiscard]] std::vector<std::pair<GridKey, GridKey>> open_edge_endpoints_at(const Mesh& mesh, double scale);
}  // namespace conform::open_edges

}  // namespace korvo::geometry::csg::consolidate
