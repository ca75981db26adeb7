// One part of a meshed type representation map.
#pragma once

#include <optional>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::geometry {

// The mesh, its texture coordinates (two per vertex; empty for an untextured part) and its texture.
struct TypePart {
  Mesh mesh;
  std::vector<float> uvs;
  std::optional<TextureAttachment> texture;
};

}  // namespace korvo::geometry
