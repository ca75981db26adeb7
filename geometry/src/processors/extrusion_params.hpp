// The attributes that plain and tapered extruded area solids share: Position, ExtrudedDirection
// and Depth.
#pragma once

#include <optional>
#include <string_view>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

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

}  // namespace korvo::geometry::processors
