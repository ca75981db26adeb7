// The router's product entry points: each runs one per-product geometry program over the router.
#include "korvo/geometry/router/router.hpp"
#include "router/state.hpp"

namespace korvo::geometry {

namespace {

Error program_missing() { return Error::geometry("not supported yet: per-product geometry program"); }

}  // namespace

Result<std::vector<Mesh>> GeometryRouter::process_element_parts(const core::DecodedEntity&, core::EntityDecoder&) {
  return std::unexpected(program_missing());
}

Result<std::vector<Mesh>> GeometryRouter::process_element_with_voids_parts(const core::DecodedEntity&,
                                                                           core::EntityDecoder&, const VoidIndex&) {
  return std::unexpected(program_missing());
}

Result<SubMeshCollection> GeometryRouter::process_element_with_submeshes_and_voids(const core::DecodedEntity&,
                                                                                  core::EntityDecoder&,
                                                                                  const VoidIndex&) {
  return std::unexpected(program_missing());
}

Result<std::vector<TypePart>> GeometryRouter::process_representation_map_for_product(const core::DecodedEntity&,
                                                                                     const core::DecodedEntity&,
                                                                                     core::EntityDecoder&,
                                                                                     const texture::TextureIndex*) {
  return std::unexpected(program_missing());
}

}  // namespace korvo::geometry
