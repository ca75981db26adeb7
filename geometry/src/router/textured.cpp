#include "router/textured.hpp"

#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/resource.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry::router::textured {

std::optional<Vec3d> element_frame_rtc(GeometryRouter& router, const core::DecodedEntity& product,
                                       core::EntityDecoder& decoder) {
  auto offset = router.element_frame_rtc(product, decoder);
  if (!offset) return std::nullopt;
  return *offset;
}

std::optional<program::TexturedMesh> textured_face_set(GeometryRouter&, const core::DecodedEntity&,
                                                      core::EntityDecoder&, const texture::ResolvedTextureMap&,
                                                      const std::optional<Vec3d>&) {
  return std::nullopt;
}

std::expected<void, core::ProgramStop> admit_textured_part(std::vector<program::TypePart>& parts) {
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
  auto sub_meshes = std::move(program).drain_styled(*this, decoder);
  if (!sub_meshes) return std::unexpected(std::move(sub_meshes.error()));
  SubMeshCollection collection;
  collection.sub_meshes = std::move(*sub_meshes);
  return collection;
}

}  // namespace korvo::geometry
