// The router's product entry points: each runs one per-product geometry program over the router.
#include "korvo/geometry/program/controls.hpp"
#include "korvo/geometry/program/program.hpp"
#include "korvo/geometry/router/router.hpp"

namespace korvo::geometry {

namespace {

// Turns a product into meshes by wrapping it in a control, building a geometry program from that
// and running it against this router and the decoder. The entry points differ in the control they
// choose: plain, with openings, styled, or for a type's representation map. A program serves one
// call and is consumed when its result is taken. Errors are passed on in place of a result, so a
// caller gets no partial output. The openings are copied from the index, as the control takes its
// own list; a product not in the index gets an empty one.
std::vector<std::uint32_t> openings_of(const core::DecodedEntity& product, const VoidIndex& voids) {
  const auto it = voids.find(product.id);
  return it == voids.end() ? std::vector<std::uint32_t>{} : it->second;
}

}  // namespace

// Openings are not looked up here, so the parts come back uncut even if the product has some.
Result<std::vector<Mesh>> GeometryRouter::process_element_parts(const core::DecodedEntity& product,
                                                                core::EntityDecoder& decoder) {
  program::GeometryProgram program(program::ProductControl(product, program::ProductControl::kNoOpenings, nullptr,
                                                           program::ProductControl::kLinkTopLevel));
  if (auto ran = program.run(*this, decoder); !ran) return std::unexpected(std::move(ran.error()));
  return std::move(program).finish_parts();
}

Result<std::vector<Mesh>> GeometryRouter::process_element_with_voids_parts(const core::DecodedEntity& product,
                                                                           core::EntityDecoder& decoder,
                                                                           const VoidIndex& voids) {
  std::vector<std::uint32_t> openings = openings_of(product, voids);
  // The flag has to be worked out before the list is moved into the control below; a moved-from
  // list could no longer tell whether there were openings.
  const std::uint8_t flags =
      openings.empty() ? program::ProductControl::kNoOpenings : program::ProductControl::kWithOpenings;
  program::GeometryProgram program(program::VoidControl(
      program::ProductControl(product, flags, nullptr, program::ProductControl::kLinkTopLevel), std::move(openings)));
  if (auto ran = program.run(*this, decoder); !ran) return std::unexpected(std::move(ran.error()));
  return std::move(program).finish_parts();
}

Result<SubMeshCollection> GeometryRouter::process_element_with_submeshes_and_voids(const core::DecodedEntity& product,
                                                                                  core::EntityDecoder& decoder,
                                                                                  const VoidIndex& voids) {
  // Unlike the parts version, no flag is chosen here: the list goes to with_openings even when it
  // is empty.
  program::GeometryProgram program(program::StyledControl::with_openings(product, openings_of(product, voids)));
  auto sub_meshes = std::move(program).drain_styled(*this, decoder);
  if (!sub_meshes) return std::unexpected(std::move(sub_meshes.error()));
  SubMeshCollection collection;
  collection.sub_meshes = std::move(*sub_meshes);
  return collection;
}

// The map supplies the geometry and the product is passed along with it. The result of the drain,
// parts or error, is returned unchanged.
Result<std::vector<TypePart>> GeometryRouter::process_representation_map_for_product(
    const core::DecodedEntity& representation_map, const core::DecodedEntity& product, core::EntityDecoder& decoder,
    const texture::TextureIndex* textures) {
  program::GeometryProgram program = program::GeometryProgram::type_map_for_product(representation_map, textures, product);
  return std::move(program).drain_type_parts(*this, decoder);
}

}  // namespace korvo::geometry
