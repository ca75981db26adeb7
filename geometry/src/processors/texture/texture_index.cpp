#include "korvo/geometry/texture_index.hpp"

namespace korvo::geometry::texture {

TextureIndex build_texture_index(std::string_view /*content*/, core::EntityDecoder& /*decoder*/) { return {}; }

}  // namespace korvo::geometry::texture
