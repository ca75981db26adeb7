// Shared state of one near-coplanar facet weld.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::facet_weld {

using V3 = std::array<double, 3>;

struct Facet {
  std::array<std::size_t, 3> corners;  // welded vertex indices, winding order
  V3 normal;                           // unit normal
  double offset;                       // normal . (p0 - working origin)
  double weight;                       // |cross product|, twice the area
};

// The welded vertex table: one entry per distinct quantised position (first vertex wins), and the
// map from input vertices to it.
struct WeldedVertices {
  std::vector<V3> positions;
  std::vector<std::size_t> vertex_map;
};

// Welds the input vertices on the 1e-4 grid (saturating keys).
[[nodiscard]] WeldedVertices weld_vertices(const Mesh& mesh);

enum class Conformity : std::uint8_t { Unknown, No, Yes };

struct WeldState {
  const Mesh& mesh;
  const WeldedVertices& welded;
  V3 origin;  // working origin, subtracted before products and plane tests
  const std::vector<Facet>& facets;
  std::vector<std::vector<V3>>& proposals;
  Conformity conformity = Conformity::Unknown;
  std::vector<std::uint32_t> stamp;  // per welded vertex: last projection call that handled it
  std::uint32_t call = 0;
};

namespace components {
// Partitions a run (ascending facet indices) into edge-connected components and projects it.
void for_each(std::span<const std::size_t> run, const V3& reference, WeldState& state);
}  // namespace components

namespace fit {
// Fits one plane to the listed facets and adds proposals for their vertices.
void project_component(std::span<const std::size_t> facets, const V3& reference, WeldState& state);
}  // namespace fit

namespace eligibility {
// True when every corner of the listed facets lies exactly on the first facet's plane.
[[nodiscard]] bool patch_is_planar(std::span<const std::size_t> facets, const WeldState& state);
// True when the whole input is a closed, consistently oriented surface on exact grids.
[[nodiscard]] bool source_is_conforming(const WeldState& state);
}  // namespace eligibility

}  // namespace korvo::geometry::facet_weld
