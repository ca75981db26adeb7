// Finding the entity that carries an IfcAlignment's axis: the IFC4X1 Axis attribute, else an
// "Axis" (or, failing that, "FootPrint") representation item, or, when no representation is named
// either way, an item of a "Curve3D" (else "Curve2D") representation.
#pragma once

#include <optional>

#include "korvo/core/attribute_value.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::alignment_axis {

// The axis entity (IfcAlignmentCurve, IfcPolyline, IfcCompositeCurve or IfcGradientCurve), or
// nothing; decoder errors only make it try the next candidate.
[[nodiscard]] std::optional<core::DecodedEntity> locate_axis_curve(const core::DecodedEntity& alignment,
                                                                   core::EntityDecoder& decoder);

}  // namespace korvo::geometry::alignment_axis
