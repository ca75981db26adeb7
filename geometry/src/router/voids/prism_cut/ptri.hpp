// Host triangles in double precision as the prism cut works on them, and the conversions between
// a mesh and a list of them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::prism_cut::ptri {

// An axis-aligned box: minimum and maximum corner.
struct Aabb {
  Vector3 min{};
  Vector3 max{};
};

// One cut triangle: positions in winding order and one vertex normal per position.
struct PTri {
  std::array<Vector3, 3> p{};
  std::array<Vector3, 3> n{};

  // Componentwise minimum and maximum of the corners (NaN ignored).
  [[nodiscard]] Aabb aabb() const noexcept;
};

// Every triangle of the mesh in index order (origin not added). Absent when the position or index
// count is not a multiple of 3, an index names no vertex, or a coordinate is not finite. Without
// usable per-vertex normals every corner takes the unit face normal ((0, 0, 1) when degenerate).
[[nodiscard]] std::optional<std::vector<PTri>> ptris_from_mesh(const Mesh& mesh);

// Three fresh vertices per triangle (single precision), unit normals (the face normal where a
// vertex normal cannot be normalised), the reference's origin and rebased flag; never fails.
[[nodiscard]] Mesh mesh_from_ptris(std::span<const PTri> tris, const Mesh& reference);

// The boxes of every triangle, in order.
[[nodiscard]] std::vector<Aabb> boxes_of(std::span<const PTri> tris);

}  // namespace korvo::geometry::router::voids::prism_cut::ptri
