// Finished meshes of the representation items that mapped representations share.
//
// A representation map used by thousands of products (sleepers along a track, the same window in
// every storey) names the same face sets every time; each product job would otherwise read, lower
// and triangulate them again. The routers of one run share this store: the first job to finish such
// an item keeps its mesh here, and later occurrences copy it. Only clean outcomes are kept (a mesh,
// no diagnostics, no record refused on the way), so a copy stands exactly for what the job would
// have computed. The store is bounded by a byte budget: past it, further items are not kept and are
// meshed as before; nothing is ever evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "korvo/core/id_map.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/shared_arrays.hpp"

namespace korvo::geometry::router {

class SharedItemMeshes {
 public:
  // What the meshes cost together at most (their vectors' payload).
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

  struct Entry {
    Mesh mesh;                          // as the item control finishes it
    double unit_scale = 1.0;            // the router's settings it was made under
    std::uint8_t quality = 0;
    std::optional<Vec3d> first_vertex;  // in metres, when the maker's frame choice read it
    bool first_vertex_read = false;
    // The mesh's arrays as its occurrences refer to them instead of copying them.
    SharedArrays arrays{&mesh};
  };

  explicit SharedItemMeshes(std::size_t byte_budget = kDefaultByteBudget) : budget_(byte_budget) {}

  // The kept entry of the item, if any.
  [[nodiscard]] std::shared_ptr<const Entry> find(std::uint32_t item) const;
  // Keeps the entry unless the item already has one or the budget cannot cover it; true when kept.
  bool insert(std::uint32_t item, std::shared_ptr<const Entry> entry);

  [[nodiscard]] std::size_t bytes() const;
  [[nodiscard]] std::size_t size() const;

  // The payload bytes of a mesh as the budget counts them.
  [[nodiscard]] static std::size_t mesh_bytes(const Mesh& mesh) noexcept;

 private:
  mutable std::shared_mutex mutex_;
  core::IdMap<std::shared_ptr<const Entry>> entries_;
  std::size_t bytes_ = 0;
  std::size_t budget_;
};

}  // namespace korvo::geometry::router
