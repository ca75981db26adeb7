/*
 * Sorts a product's meshes into a main mesh, an alternate one for rebased meshes and frame parts
 * for far origins, then cleans and places the result. Calls run in one direction: Merged::merge
 * fills the accumulator, merged::finish consumes it into a Prepared value, and place consumes that
 * and hands the geometry to the router. Sub-mesh collections enter at the second finish and leave
 * through the same place function. Bounds are gathered beside the meshes while merging, so finish
 * does not scan the positions again.
 */
#include "program/merged.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/shared_arrays.hpp"

namespace korvo::geometry::program {

namespace detail {
void opaque_delete(Prepared* p) noexcept { delete p; }
}  // namespace detail

Bounds6 mesh_bounds(const Mesh& mesh) {
  if (mesh.local_bounds) return *mesh.local_bounds;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The box starts inverted so that the first number on an axis sets both ends. With no usable
  // coordinate it stays inverted, and widening an existing box by it changes nothing.
  Bounds6 b{kInf, kInf, kInf, -kInf, -kInf, -kInf};
  for (std::size_t v = 0; v < mesh.vertex_count(); ++v) {
    for (std::size_t a = 0; a < 3; ++a) {
      const float c = mesh.positions[3 * v + a];
      if (std::isnan(c)) continue;
      b[a] = std::min(b[a], c);
      b[3 + a] = std::max(b[3 + a], c);
    }
  }
  return b;
}

namespace {

void widen(std::optional<Bounds6>& target, const Bounds6& b) {
  if (!target) {
    target = b;
    return;
  }
  for (std::size_t a = 0; a < 3; ++a) {
    (*target)[a] = std::min((*target)[a], b[a]);
    (*target)[3 + a] = std::max((*target)[3 + a], b[3 + a]);
  }
}

bool far_apart(const Vec3d& a, const Vec3d& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    // The test is per axis, not by distance: origins 999 apart on all three axes stay together,
    // while exactly 1000 on one axis separates them.
    if (std::abs(a[i] - b[i]) >= 1000.0) return true;
  }
  return false;
}

void drop_thin(Mesh& mesh, std::uint8_t mode) { mesh.drop_thin_triangles_inner(mode, Mesh::kThinHeight); }

}  // namespace

bool Merged::merge(std::vector<Mesh> meshes) {
  for (Mesh& mesh : meshes) {
    if (mesh.positions.empty()) continue;
    const Bounds6 bounds = mesh_bounds(mesh);
    ++count;
    // The header describes a single source mesh, so it survives only while one non-empty mesh has
    // been taken in; a second one clears it for good. Empty meshes are skipped before the count
    // and do not disturb it.
    if (count == 1 && (mesh.instance_source || mesh.world_transform)) {
      header = MeshHeader{mesh.instance_source, mesh.world_transform};
    } else {
      header.reset();
    }
    if (mesh.rtc_rebased) {
      // The box is widened only after the mesh is admitted, so a refused mesh never stretches it.
      if (!router::frame_parts::merge_admitted(alternate, mesh)) return false;
      // Rebased meshes are tested first and skip the origin comparison, because that comparison is
      // made only against the main mesh.
      widen(alternate_bounds, bounds);
    } else if (!main.positions.empty() && far_apart(mesh.origin, main.origin)) {
      if (!frame_parts.merge(mesh, bounds)) return false;
    } else {
      if (!router::frame_parts::merge_admitted(main, mesh)) return false;
      widen(main_bounds, bounds);
    }
  }
  return true;
}

namespace merged {

std::uint8_t thin_mode(std::uint8_t flags) noexcept {
  switch (flags) {
    case 0: return Mesh::kThinRepairAll;
    case 1: return Mesh::kThinRemoveOnly;
    default: return Mesh::kThinRepairCollinear;
  }
}

Result<Opaque<detail::Prepared>> finish(Merged merged, std::uint8_t flags) {
  if (resource::is_active()) {
    if (auto stop = resource::check_current()) return std::unexpected(Error(std::move(*stop)));
  }
  // Without a main mesh the alternate takes its place, together with its bounds. Frame parts need
  // no such step: merge fills them only once main has positions.
  if (merged.main.positions.empty()) {
    std::swap(merged.main, merged.alternate);
    merged.main_bounds = merged.alternate_bounds;
    merged.alternate_bounds.reset();
  }
  merged.main.instance_source = merged.header ? merged.header->instance_source : std::nullopt;
  merged.main.world_transform = merged.header ? merged.header->world_transform : std::nullopt;
  merged.main.local_bounds = merged.main_bounds;
  // Only the main mesh is thinned here. The alternate and the frame parts keep their triangles and
  // travel with the flags byte, which place passes on to the router.
  drop_thin(merged.main, thin_mode(flags));
  return Opaque<detail::Prepared>(new detail::Prepared{detail::Prepared::MergedOut{
      std::move(merged.alternate), merged.alternate_bounds, std::move(merged.main), std::move(merged.frame_parts),
      flags}});
}

Opaque<detail::Prepared> finish(SubMeshCollection sub_meshes, std::uint8_t flags) {
  const std::uint8_t mode = thin_mode(flags);
  for (SubMesh& sub : sub_meshes) {
    const bool textured = sub.uvs.has_value() || sub.texture.has_value();
    // Textured parts ignore the flags: with flags 0 a plain part gets kThinRepairAll, a textured
    // one kThinRemoveOnly.
    const std::uint8_t sub_mode = textured ? Mesh::kThinRemoveOnly : mode;
    if (sub.shared) {
      // Dropped once for every occurrence of the arrays; else from a copy of its own.
      if (auto thinned = SharedArrays::thinned(sub.shared, sub_mode)) {
        // The part's own mesh must take over the fields before the pointer is moved away on the
        // next line; when the arrays came back unchanged there is nothing to take over.
        if (thinned != sub.shared) SharedArrays::adopt_fields(sub.mesh, *thinned->mesh);
        sub.shared = std::move(thinned);
        continue;
      }
      SharedArrays::materialize(sub);
    }
    drop_thin(sub.mesh, sub_mode);
  }
  return Opaque<detail::Prepared>(new detail::Prepared{detail::Prepared::SubMeshes{std::move(sub_meshes)}});
}

}  // namespace merged

Result<ProductOutput> place(detail::Prepared prepared, const ResolvedPlacement& placement, GeometryRouter& router) {
  const PlacementStep step{placement.matrix, placement.present};
  if (auto* m = std::get_if<detail::Prepared::MergedOut>(&prepared.value)) {
    // The main mesh has to be placed before the next call, which moves it out.
    router.place_mesh(m->main, step);
    auto parts = router.place_frame_parts(step, m->flags, std::move(m->main), std::move(m->frame_parts),
                                          router::SourcePart{std::move(m->alternate), m->alternate_bounds});
    if (!parts) return std::unexpected(Error(std::move(parts.error())));
    return ProductOutput{ProductOutput::Parts{std::move(*parts)}};
  }
  if (auto* single = std::get_if<detail::Prepared::Single>(&prepared.value)) {
    router.place_mesh(single->mesh, step);
    std::vector<Mesh> parts;
    parts.push_back(std::move(single->mesh));
    return ProductOutput{ProductOutput::Parts{std::move(parts)}};
  }
  auto& subs = std::get<detail::Prepared::SubMeshes>(prepared.value).sub_meshes;
  router.place_sub_meshes(subs, step);
  return ProductOutput{ProductOutput::SubMeshes{std::move(subs.sub_meshes)}};
}

}  // namespace korvo::geometry::program
