// The attributes that plain and tapered extruded area solids share: Position, ExtrudedDirection
// and Depth.
#pragma once

#include <optional>
#include <string_view>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::processors {

struct ExtrusionParams {
  std::optional<Matrix4> position;  // absent: no transform at all
  Vector3 direction;                // as read, rescaled only when its square would overflow
  double depth = 0.0;               // file length units; its sign is checked at evaluation

  // Reads attributes 1 (Position), 2 (ExtrudedDirection) and 3 (Depth); `label` names the item
  // in the error texts ("ExtrudedAreaSolid", "ExtrudedAreaSolidTapered"). A zero-length direction
  // or one without a Z component refuses the item in the decoder.
  [[nodiscard]] static Result<ExtrusionParams> decode(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                      std::string_view label);
};

// How an extruded solid built along +z (profile at z = 0, far end at z = depth) is carried onto its
// ExtrudedDirection.
struct DirectionTransform {
  std::optional<Matrix4> matrix;  // absent: the solid stays as built
  bool flipped = false;           // negative determinant: triangles must be reversed

  // Reverses every triangle when the matrix mirrors; the normals (inverse transpose) stay outward.
  void fix_winding(Mesh& mesh) const;
};

// What a near-vertical downward direction does: a plain prism is moved below the profile plane
// (same mesh, start profile at the top); a lofted solid is mirrored in z so that its start profile
// stays in the Position's plane and its end profile lies at -depth.
enum class DownwardVertical { Translate, Mirror };

// The transform of a direction within 0.001 of vertical in x and y: none upwards, the downward rule
// otherwise. Any other direction shears onto the unit direction, so that the side edges follow it
// with length `depth`.
[[nodiscard]] DirectionTransform direction_transform(Vector3 direction, double depth, DownwardVertical downward);

}  // namespace korvo::geometry::processors
