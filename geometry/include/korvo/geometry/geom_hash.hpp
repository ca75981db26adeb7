// Geometry fingerprint of one product: an order-independent hash of its surface on an integer grid,
// with its world bounds and signed volume.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

namespace korvo::geometry::geom_hash {

using GridVertex = std::array<std::int64_t, 3>;

struct GridVertexHash {
  std::size_t operator()(const GridVertex& v) const noexcept;
};

// Passed with each mesh; the hasher only combines the flags and the kind.
struct MeshDescriptor {
  std::uint32_t kind = 0;
  std::uint8_t unused = 0;
  bool flag_a = false;
  bool flag_b = false;
};

class GeometryHasher {
 public:
  // scale = 1 / max(quantum, 1e-6); `shift` is added to every position besides the mesh's origin.
  GeometryHasher(double quantum, const std::array<double, 3>& shift);

  // Accumulates one mesh's triangles (trailing incomplete triples and out-of-range triangles are
  // ignored). Order of meshes, triangles and corners does not change the vertex and surface sums.
  void add_oriented_mesh(std::span<const float> positions, std::span<const std::uint32_t> indices,
                         const std::array<double, 3>& offset, MeshDescriptor descriptor);

  // (min, max) when every bound is finite and min <= max per axis.
  [[nodiscard]] std::optional<std::pair<std::array<double, 3>, std::array<double, 3>>> world_aabb() const;

  [[nodiscard]] const std::unordered_set<GridVertex, GridVertexHash>& vertex_set() const noexcept { return vertices_; }
  [[nodiscard]] double scale() const noexcept { return scale_; }
  [[nodiscard]] const std::array<double, 3>& shift() const noexcept { return shift_; }
  [[nodiscard]] std::uint64_t vertex_sum() const noexcept { return vertex_sum_; }
  [[nodiscard]] std::uint64_t surface_sum() const noexcept { return surface_sum_; }
  [[nodiscard]] std::uint64_t triangle_count() const noexcept { return triangle_count_; }
  [[nodiscard]] double volume_sum() const noexcept { return volume_sum_; }
  [[nodiscard]] std::uint32_t mesh_count() const noexcept { return mesh_count_; }
  [[nodiscard]] bool all_flag_a() const noexcept { return all_flag_a_; }
  [[nodiscard]] bool all_flag_b() const noexcept { return all_flag_b_; }
  [[nodiscard]] bool all_kind1() const noexcept { return all_kind1_; }

 private:
  std::unordered_set<GridVertex, GridVertexHash> vertices_;
  std::array<double, 3> bounds_min_;
  std::array<double, 3> bounds_max_;
  double scale_;
  std::array<double, 3> shift_;
  std::uint64_t vertex_sum_ = 0;
  std::uint64_t surface_sum_ = 0;
  std::uint64_t triangle_count_ = 0;
  double volume_sum_ = 0.0;
  std::uint32_t mesh_count_ = 0;
  bool all_flag_a_ = true;
  bool all_flag_b_ = true;
  bool all_kind1_ = true;
};

// The hash primitives, exposed for the tests and for anyone who must reproduce a fingerprint.
[[nodiscard]] std::uint64_t mix(std::uint64_t z) noexcept;
[[nodiscard]] std::uint64_t vertex_hash(const GridVertex& v) noexcept;
// (a, b, c) the reduced normal and d the plane offset, as 128-bit two's-complement patterns.
[[nodiscard]] std::uint64_t plane_hash(unsigned __int128 a, unsigned __int128 b, unsigned __int128 c,
                                       unsigned __int128 d) noexcept;

}  // namespace korvo::geometry::geom_hash
