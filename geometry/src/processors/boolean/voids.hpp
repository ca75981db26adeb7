// B-reps with voids used as boolean operands: the outer shell minus the void shells. Subtracting
// the voids is not built yet: the outer shell's mesh is kept and the operand recorded as
// unsupported.
#pragma once

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/diagnostics.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::geometry::processors {

class BooleanClippingProcessor;
struct StepMesh;

// The outer mesh minus the meshes of the void shells, with a failed flag.
[[nodiscard]] Result<StepMesh> without_voids(BooleanClippingProcessor& processor, const core::IfcType& base_type,
                                             diagnostics::BoolOp op, const core::DecodedEntity& entity, Mesh outer,
                                             core::EntityDecoder& decoder, TessellationQuality quality);

}  // namespace korvo::geometry::processors
