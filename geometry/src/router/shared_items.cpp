// The run's store of finished item meshes shared by mapped representations, and the router's link
// to it.
#include "korvo/geometry/router/shared_items.hpp"

#include <mutex>

#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace router {

// The returned pointer shares ownership, so the entry stays alive for its reader after the lock is
// released. Null means the item is not stored.
std::shared_ptr<const SharedItemMeshes::Entry> SharedItemMeshes::find(std::uint32_t item) const {
  std::shared_lock lock(mutex_);
  const auto* hit = entries_.find(item);
  return hit == nullptr ? nullptr : *hit;
}

bool SharedItemMeshes::insert(std::uint32_t item, std::shared_ptr<const Entry> entry) {
  if (!entry) return false;
  // The size is summed before the exclusive lock is taken, so readers are not held up by it.
  const std::size_t cost = mesh_bytes(entry->mesh);
  std::unique_lock lock(mutex_);
  // The first entry stored for an item stays, and a later one is refused. Subtracting keeps the
  // sum from overflowing, and cannot wrap while bytes_ stays within budget_: with a budget of 100
  // and 70 used, a cost of 30 fits and 31 is refused.
  if (entries_.contains(item) || cost > budget_ - bytes_) return false;
  bytes_ += cost;
  entries_.insert_or_assign(item, std::move(entry));
  return true;
}

std::size_t SharedItemMeshes::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

std::size_t SharedItemMeshes::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::size_t SharedItemMeshes::mesh_bytes(const Mesh& mesh) noexcept {
  // Counts elements in use, not vector capacity, so spare room is not charged.
  std::size_t bytes = sizeof(Mesh) + (mesh.positions.size() + mesh.normals.size()) * sizeof(float) +
                      mesh.indices.size() * sizeof(std::uint32_t);
  if (mesh.plane_tags) bytes += mesh.plane_tags->size() * sizeof(PlaneTag);
  return bytes;
}

}  // namespace router

std::shared_ptr<router::SharedItemMeshes> GeometryRouter::new_shared_item_meshes() {
  return std::make_shared<router::SharedItemMeshes>();
}

void GeometryRouter::enable_shared_item_meshes(std::shared_ptr<router::SharedItemMeshes> store) {
  bump_epoch();
  state_->shared_item_meshes = std::move(store);
}

const std::shared_ptr<router::SharedItemMeshes>& GeometryRouter::shared_item_meshes() const noexcept {
  return state_->shared_item_meshes;
}

}  // namespace korvo::geometry
