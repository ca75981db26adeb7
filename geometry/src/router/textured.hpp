// Textured face sets of styled and mapped products: the face set meshed with its texture
// coordinates (rebased near its element's frame when that helps), and the accounted admission of
// one more textured part.
#pragma once

#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/program/outputs.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::textured {

// The frame hint of a product's textured items: the run's offset in the element's frame (none when
// the placement cannot be read or is singular).
[[nodiscard]] std::optional<Vec3d> element_frame_rtc(GeometryRouter& router, const core::DecodedEntity& product,
                                                     core::EntityDecoder& decoder);

// The face set's mesh with its texture coordinates; none for other item types and on any error.
[[nodiscard]] std::optional<program::TexturedMesh> textured_face_set(GeometryRouter& router,
                                                                    const core::DecodedEntity& item,
                                                                    core::EntityDecoder& decoder,
                                                                    const texture::ResolvedTextureMap& map,
                                                                    const std::optional<Vec3d>& hint);

// Makes room for one more textured part under the active account, or the stop.
[[nodiscard]] std::expected<void, core::ProgramStop> admit_textured_part(std::vector<program::TypePart>& parts);

}  // namespace korvo::geometry::router::textured
