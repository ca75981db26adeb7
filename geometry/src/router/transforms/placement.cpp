// Placement queries of a product in the router's current frame, and the steps that weld a finished
// mesh and place it in the world (or a local) frame.
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/decode_util.hpp"
#include "router/state.hpp"

#include <fmt/format.h>

namespace korvo::geometry {

namespace {

Matrix4 scaled(Matrix4 m, double scale) noexcept {
  if (scale != 1.0) {
    m.m[12] *= scale;
    m.m[13] *= scale;
    m.m[14] *= scale;
  }
  return m;
}

RowMajorMatrix4 row_major(const Matrix4& m) noexcept {
  RowMajorMatrix4 r{};
  for (std::size_t row = 0; row < 4; ++row)
    for (std::size_t col = 0; col < 4; ++col) r[4 * row + col] = m(row, col);
  return r;
}

Error refused_unit_error() { return Error::geometry("length unit refused (#7678): no scaled placement"); }

}  // namespace

Result<ResolvedPlacement> GeometryRouter::resolve_object_placement(const core::DecodedEntity& product,
                                                                  core::EntityDecoder& decoder) {
  auto placement = placement_in_frame(product, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  if (!*placement) return ResolvedPlacement{Matrix4::identity(), false};
  return ResolvedPlacement{scaled(**placement, state_->unit_scale), true};
}

Result<Matrix4> GeometryRouter::resolve_scaled_placement(const core::DecodedEntity& product,
                                                         core::EntityDecoder& decoder) {
  if (state_->length_unit_refused) return std::unexpected(refused_unit_error());
  auto placement = placement_in_frame(product, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  if (!*placement) return Matrix4::identity();
  return scaled(**placement, state_->unit_scale);
}

Result<Matrix4> GeometryRouter::resolve_scaled_placement_strict(const core::DecodedEntity& product,
                                                                core::EntityDecoder& decoder) {
  if (state_->length_unit_refused) return std::unexpected(refused_unit_error());
  if (product.size() >= 6) {
    const core::AttributeValue& attribute = *product.get(5);
    if (!attribute.is_null() && !attribute.is_derived()) {
      const Error unresolved = Error::geometry(fmt::format("ObjectPlacement for #{} cannot be resolved", product.id));
      const auto ref = attribute.as_entity_ref();
      if (!ref) return std::unexpected(unresolved);
      auto decoded = decode_util::decode_if_present(decoder, *ref);
      if (!decoded) return std::unexpected(Error(std::move(decoded.error())));
      if (!*decoded) return std::unexpected(unresolved);
    }
  }
  return resolve_scaled_placement(product, decoder);
}

Result<Matrix4> GeometryRouter::get_placement_transform_from_element(const core::DecodedEntity& element,
                                                                     core::EntityDecoder& decoder) {
  auto placement = placement_in_frame(element, decoder);
  if (!placement) return std::unexpected(Error(std::move(placement.error())));
  if (!*placement) return Matrix4::identity();
  return **placement;
}

router::WorldFrame GeometryRouter::world_frame() const noexcept {
  if (state_->current_cut_frame) return router::WorldFrame{{0.0, 0.0, 0.0}};
  return router::WorldFrame{state_->rtc_offset};
}

bool GeometryRouter::use_local_frame(const Mesh& mesh, const Matrix4& placement) const {
  if (world_frame().needs_local_frame(mesh, placement)) return true;
  if (state_->local_frame_mode == kLocalFrameOn) return true;
  return state_->local_frame_mode == kLocalFrameUnset && router::local_frame_enabled();
}

void GeometryRouter::place_mesh(Mesh& mesh, const PlacementStep& step) {
  (void)mesh_weld::weld(mesh);
  mesh.placed = true;
  if (step.record && mesh.instance_source) mesh.instance_source->base_transform = row_major(step.matrix);
  const router::WorldFrame frame = world_frame();
  const bool local = use_local_frame(mesh, step.matrix);
  frame.transform_mesh_world_framed(mesh, step.matrix, local);
}

void GeometryRouter::place_sub_meshes(SubMeshCollection& sub_meshes, const PlacementStep& step) {
  for (SubMesh& sub : sub_meshes) {
    auto uvs = mesh_weld::weld(sub.mesh, std::move(sub.uvs));
    sub.uvs = std::move(uvs);
    sub.mesh.placed = true;
  }
  if (step.record) {
    for (SubMesh& sub : sub_meshes) {
      if (sub.mesh.instance_source) sub.mesh.instance_source->base_transform = row_major(step.matrix);
    }
  }
  const router::WorldFrame frame = world_frame();
  for (SubMesh& sub : sub_meshes) {
    const bool local = use_local_frame(sub.mesh, step.matrix);
    frame.transform_mesh_world_framed(sub.mesh, step.matrix, local);
  }
}

}  // namespace korvo::geometry
