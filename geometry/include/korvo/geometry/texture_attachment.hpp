// The texture reference of a textured sub-mesh. Mesh code only stores, moves and drops it; its
// contents belong to the texture support of the item processors.
#pragma once

namespace korvo::geometry {

struct TextureAttachment {};

}  // namespace korvo::geometry
