// The texture index of a model file: the texture maps of its face sets, built once per processing
// run. Reading texture maps and decoding their images is not supported yet, so every file's index is
// empty and no item is meshed with a texture.
#pragma once

#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry::texture {

[[nodiscard]] TextureIndex build_texture_index(std::string_view content, core::EntityDecoder& decoder);

}  // namespace korvo::geometry::texture
