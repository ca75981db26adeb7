// Placement queries of a product in the router's current frame, and the steps that weld a finished
// mesh and place it in the world (or a local) frame.
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/mesh_weld.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/shared_arrays.hpp"
#include "mesh/fresh_arrays.hpp"
#include "router/decode_util.hpp"
#include "router/state.hpp"

#include <cmath>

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

// Whether the placement keeps outward orientation as it is: affine, its linear part a rotation
// times one positive scale (columns orthogonal and of one length, determinant positive).
bool keeps_orientation(const Matrix4& m) noexcept {
  if (m(3, 0) != 0.0 || m(3, 1) != 0.0 || m(3, 2) != 0.0 || m(3, 3) != 1.0) return false;
  double col[3][3];
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t r = 0; r < 3; ++r) col[c][r] = m(r, c);
  const auto dot = [&](std::size_t a, std::size_t b) {
    return col[a][0] * col[b][0] + col[a][1] * col[b][1] + col[a][2] * col[b][2];
  };
  const double s = dot(0, 0);
  if (!(s > 0.0) || !std::isfinite(s)) return false;
  constexpr double kTolerance = 1e-9;
  for (std::size_t a = 1; a < 3; ++a) {
    if (std::fabs(dot(a, a) - s) > kTolerance * s) return false;
  }
  if (std::fabs(dot(0, 1)) > kTolerance * s || std::fabs(dot(0, 2)) > kTolerance * s ||
      std::fabs(dot(1, 2)) > kTolerance * s) {
    return false;
  }
  const double det = col[0][0] * (col[1][1] * col[2][2] - col[1][2] * col[2][1]) -
                     col[1][0] * (col[0][1] * col[2][2] - col[0][2] * col[2][1]) +
                     col[2][0] * (col[0][1] * col[1][2] - col[0][2] * col[1][1]);
  return det > 0.0;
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
  return use_local_frame(mesh, mesh.positions, placement);
}

bool GeometryRouter::use_local_frame(const Mesh& mesh, std::span<const float> positions,
                                     const Matrix4& placement) const {
  if (world_frame().needs_local_frame(mesh, positions, placement)) return true;
  if (state_->local_frame_mode == kLocalFrameOn) return true;
  return state_->local_frame_mode == kLocalFrameUnset && router::local_frame_enabled();
}

namespace {

// Welds the mesh and places it with the frame. A weld the process keeps is placed straight from
// its arrays into the mesh's new ones, so the placed mesh is written once and the kept result is
// not copied first.
// With `finish`: when the weld is kept and the placement keeps orientation, the kept weld's finish
// (its outward winding and the triangles the degenerate backstop drops, found once for the arrays)
// is applied to the placed mesh and handed back; else it is reset.
std::optional<std::vector<float>> weld_and_place(Mesh& mesh, std::optional<std::vector<float>> uvs,
                                                 const router::WorldFrame& frame, const GeometryRouter& router,
                                                 const PlacementStep& step,
                                                 std::shared_ptr<const mesh_weld::WeldFinish>* finish = nullptr) {
  mesh_weld::WeldLookup welded = mesh_weld::weld_lookup(mesh, uvs);
  if (welded.owned) {
    mesh.positions = std::move(welded.owned->positions);
    mesh.normals = std::move(welded.owned->normals);
    mesh.indices = std::move(welded.owned->indices);
    uvs = std::move(welded.owned->uvs);
  }
  mesh.placed = true;
  if (step.record && mesh.instance_source) mesh.instance_source->base_transform = row_major(step.matrix);
  std::shared_ptr<const mesh_weld::WeldFinish> found;
  if (finish != nullptr) {
    if (keeps_orientation(step.matrix)) found = mesh_weld::kept_weld_finish(welded);
    *finish = found;
  }
  if (const mesh_weld::WeldedArrays* kept = welded.kept) {
    const bool local = router.use_local_frame(mesh, kept->positions, step.matrix);
    const std::vector<float>& normals = found && found->normals ? *found->normals : kept->normals;
    frame.transform_mesh_world_framed(mesh, kept->positions, normals, step.matrix, local);
    const std::vector<std::uint32_t>& indices = found && found->indices ? *found->indices : kept->indices;
    mesh.indices.assign(indices.begin(), indices.end());
    return kept->uvs;
  }
  // Nothing merged: the mesh's own arrays are the weld and are placed where they are.
  if (found && found->indices) {
    mesh.indices.assign(found->indices->begin(), found->indices->end());
    mesh.normals.assign(found->normals->begin(), found->normals->end());
  }
  const bool local = router.use_local_frame(mesh, step.matrix);
  frame.transform_mesh_world_framed(mesh, step.matrix, local);
  return uvs;
}

// Places a sub-mesh whose arrays are shared ones as `weld_and_place` places a copy of them: from
// the arrays' weld (looked up once for them, not once per occurrence) straight into the mesh's new
// arrays, so that each placed array is written once. False, with nothing changed, when the arrays'
// weld is not known (the sub-mesh then takes a copy and goes the ordinary way).
bool place_shared(SubMesh& sub, const router::WorldFrame& frame, const GeometryRouter& router, const PlacementStep& step,
                  std::shared_ptr<const mesh_weld::WeldFinish>& finish) {
  const mesh_weld::WeldLookup* welded = sub.shared->weld();
  if (welded == nullptr) return false;
  const Mesh& own = *sub.shared->mesh;
  Mesh& mesh = sub.mesh;
  mesh.placed = true;
  if (step.record && mesh.instance_source) mesh.instance_source->base_transform = row_major(step.matrix);
  std::shared_ptr<const mesh_weld::WeldFinish> found;
  if (keeps_orientation(step.matrix)) found = mesh_weld::kept_weld_finish(*welded);
  finish = found;
  // Nothing merged: the shared arrays are the weld.
  const mesh_weld::WeldedArrays* arrays = welded->arrays();
  const std::vector<float>& positions = arrays != nullptr ? arrays->positions : own.positions;
  const std::vector<float>& normals =
      found && found->normals ? *found->normals : arrays != nullptr ? arrays->normals : own.normals;
  const std::vector<std::uint32_t>& indices =
      found && found->indices ? *found->indices : arrays != nullptr ? arrays->indices : own.indices;
  const bool local = router.use_local_frame(mesh, positions, step.matrix);
  frame.transform_mesh_world_framed(mesh, positions, normals, step.matrix, local);
  mesh.indices = fresh_arrays::copy(indices);
  sub.shared.reset();
  return true;
}

// The triangles the degenerate backstop drops from a placed copy, from the representation's audit
// done once. Placing can make corners that were apart the same float (rounding far from the
// origin), so the copy's own degenerate triangles are found (a cheap pass): a copy of a strictly
// closed representation with just its representation's degenerate triangles is closed as it was and
// keeps them; any other copy (of an open representation, or one that placing collapsed further) is
// open and loses its own.
std::vector<std::uint32_t> copy_drops(const Mesh& mesh, const mesh_weld::WeldFinish& finish) {
  std::vector<std::uint32_t> found;
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    if (mesh.is_degenerate_triangle(mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2])) {
      found.push_back(static_cast<std::uint32_t>(t / 3));
    }
  }
  if (finish.closed && found == finish.degenerate) found.clear();
  return found;
}

}  // namespace

void GeometryRouter::place_mesh(Mesh& mesh, const PlacementStep& step) {
  (void)weld_and_place(mesh, std::nullopt, world_frame(), *this, step);
}

void GeometryRouter::place_sub_meshes(SubMeshCollection& sub_meshes, const PlacementStep& step) {
  const router::WorldFrame frame = world_frame();
  for (SubMesh& sub : sub_meshes) {
    std::shared_ptr<const mesh_weld::WeldFinish> finish;
    const bool placed_shared = sub.shared && !sub.uvs && place_shared(sub, frame, *this, step, finish);
    if (!placed_shared) {
      SharedArrays::materialize(sub);
      sub.uvs = weld_and_place(sub.mesh, std::move(sub.uvs), frame, *this, step, &finish);
    }
    if (finish) {
      sub.mark_outward();
      sub.known_degenerate = std::make_shared<const std::vector<std::uint32_t>>(copy_drops(sub.mesh, *finish));
    } else {
      sub.outward.reset();
      sub.known_degenerate.reset();
    }
  }
}

}  // namespace korvo::geometry
