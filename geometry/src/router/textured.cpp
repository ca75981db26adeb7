/*
 * Turns triangulated face sets into meshes that carry texture coordinates, and runs a product's
 * textured program to collect its sub-meshes. A face set is meshed in file units, optionally
 * rebased by an offset, then finished with the unit scale and the same offset in metres. Failures
 * while meshing a face set come back as no mesh, while those of the whole program are returned as
 * errors.
 */
#include "router/textured.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"
#include "processors/tessellated/triangulated.hpp"
#include "router/finished_mesh.hpp"

namespace korvo::geometry::router::textured {

std::optional<Vec3d> element_frame_rtc(GeometryRouter& router, const core::DecodedEntity& product,
                                       core::EntityDecoder& decoder) {
  auto offset = router.element_frame_rtc(product, decoder);
  if (!offset) return std::nullopt;
  return *offset;
}

std::optional<program::TexturedMesh> textured_face_set(GeometryRouter& router, const core::DecodedEntity& item,
                                                      core::EntityDecoder& decoder,
                                                      const texture::ResolvedTextureMap& map,
                                                      const std::optional<Vec3d>& hint) {
  if (item.ifc_type != core::IfcType::IfcTriangulatedFaceSet &&
      item.ifc_type != core::IfcType::IfcTriangulatedIrregularNetwork) {
    return std::nullopt;
  }
  const double scale = router.unit_scale();
  // Mesh a far set near its element's frame, so that its coordinates keep their precision in
  // single floats: only when that frame's origin is nearer to the set than the world origin is.
  std::optional<Vector3> offset;
  const Vec3d& rtc = router.rtc_offset();
  // Rebasing is considered only outside a cut frame and when the run has a non-zero offset;
  // otherwise the set is meshed with its coordinates as they are.
  if (hint && !router.current_cut_frame() && (rtc[0] != 0.0 || rtc[1] != 0.0 || rtc[2] != 0.0)) {
    if (const auto vertex = router.representation_item_first_vertex_meters(item, decoder)) {
      const auto& v = *vertex;
      const auto& h = *hint;
      const double far = std::max({std::abs(v[0]), std::abs(v[1]), std::abs(v[2])});
      const double near = std::max({std::abs(v[0] - h[0]), std::abs(v[1] - h[1]), std::abs(v[2] - h[2])});
      // Both distances are the largest axis difference, in metres. A first vertex at (5000, 0, 0)
      // with a hint of (4990, 0, 0) gives far 5000 and near 10, so the set is rebased. The
      // division takes the hint back to file units: at scale 0.001, 4990 becomes 4990000.
      if (far > 1000.0 && far > near) offset = Vector3{h[0] / scale, h[1] / scale, h[2] / scale};
    }
  }
  auto textured = processors::TriangulatedFaceSetProcessor::process_with_texture_rebased(item, decoder, map, offset);
  if (!textured || textured->mesh.positions.empty()) return std::nullopt;
  // The hint goes along only if the offset was applied, since finishing must know about the same
  // shift that meshing made.
  if (!router::processing::finish_item_mesh_checked(textured->mesh, offset ? hint : std::nullopt, scale)) return std::nullopt;
  return program::TexturedMesh{std::move(textured->mesh), std::move(textured->uvs)};
}

std::expected<void, core::ProgramStop> admit_textured_part(std::vector<program::TypePart>& parts) {
  // Room is reserved before the part is appended, so a refusal reaches the caller as a stop while
  // the list still holds just its earlier parts.
  auto reservation = resource::storage::reserve_headers(parts, 1);
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  reservation->release();
  return {};
}

}  // namespace korvo::geometry::router::textured

namespace korvo::geometry {

Result<SubMeshCollection> GeometryRouter::process_element_with_submeshes_textured(
    const core::DecodedEntity& product, core::EntityDecoder& decoder, const texture::TextureIndex* textures) {
  program::GeometryProgram program(program::StyledControl::textured(product, textures));
  // Draining consumes the program, which is why it is moved from and not used afterwards.
  auto sub_meshes = std::move(program).drain_styled(*this, decoder);
  if (!sub_meshes) return std::unexpected(std::move(sub_meshes.error()));
  SubMeshCollection collection;
  collection.sub_meshes = std::move(*sub_meshes);
  return collection;
}

}  // namespace korvo::geometry
