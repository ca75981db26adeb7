// Supported cells: which needle triangles of a boolean result are joined to the rest through
// manifold, consistently oriented edges and must be kept exactly as they are, and which plane
// buckets are healthy folds (two triangles that are not exactly coplanar) needing special care.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "csg/consolidate/buckets.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg::consolidate::supported_cells {

// A vertex as its three coordinate patterns, -0.0 read as +0.0.
using VertexKey = std::array<std::uint64_t, 3>;
// A triangle's three vertex keys in stored order.
using CellKey = std::array<std::uint64_t, 9>;

[[nodiscard]] VertexKey vertex_key(const P3& p) noexcept;
[[nodiscard]] CellKey cell_key(const Tri3& t) noexcept;

struct Supported {
  std::vector<PlaneKey> fold_planes;
  std::vector<PlaneKey> fold_neighbour_planes;
  std::set<PlaneKey> planes;
  std::set<CellKey> cells;
  bool multi_cell = false;
};

[[nodiscard]] Supported find_with_policy(const BucketMap& buckets, bool fold_policy, bool allow_multi_cell);

// The triangles of one bucket, projected, have pairwise disjoint interiors (at most 91 of them).
[[nodiscard]] bool nonoverlapping(const std::vector<PlaneTri>& tris);

// The boundary quad of two folded triangles, or nothing.
[[nodiscard]] std::optional<std::array<VertexKey, 4>> healthy_fold_boundary(const PlaneTri& a, const PlaneTri& b);

// A needle triangle that `cells` does not name, or a malformed mesh.
[[nodiscard]] bool has_uncertified_needle(const Mesh& mesh, const Supported& supported);

void append(Mesh& mesh, const Tri3& t, const P3& normal);
void append_mesh(Mesh& mesh, const Mesh& source);

}  // namespace korvo::geometry::csg::consolidate::supported_cells
