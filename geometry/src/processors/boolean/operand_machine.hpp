// The seam between the boolean and CSG-solid processors and the boolean operand machine of the
// per-product program, which walks the operand tree and performs each step.
#pragma once

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::processors {

class BooleanClippingProcessor;

// Builds the machine for a boolean result, clipping result or CSG solid and drains it, recording
// into `recorder`'s failure list; the item's mesh or error.
[[nodiscard]] Result<Mesh> drain_boolean_machine(const core::DecodedEntity& item, BooleanClippingProcessor& recorder,
                                                 core::EntityDecoder& decoder, TessellationQuality quality);

}  // namespace korvo::geometry::processors
