// Positions of the cross-sections of a horizontal sectioned solid along its directrix: read from
// the file, interpolated between neighbours, counted into lofting intervals where the directrix
// turns, and turned into the 3D frame in which a profile is placed.
#pragma once

#include <cstdint>
#include <optional>

#include "alignment/alignment.hpp"
#include "alignment_arc_length/arc_length.hpp"
#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::processors::sectioned {

struct PositionAlongDirectrix {
  std::optional<Vector3> axis;           // unit; an IfcAxis2PlacementLinear's Axis
  std::optional<Vector3> ref_direction;  // unit; its RefDirection
  double distance_along = 0.0;           // a length (parameter values converted)
  // Linear placements: minus OffsetLateral (-0 when absent); distance expressions: OffsetLateral.
  double offset_lateral = 0.0;
  double offset_vertical = 0.0;
  double offset_longitudinal = 0.0;
  bool along_horizontal = true;   // measured along the plan, no arc-length conversion
  bool linear_placement = false;  // the IfcAxis2PlacementLinear form

  // An IFCAXIS2PLACEMENTLINEAR (whose location must lie on the solid's directrix) or, for any
  // other type, an IfcDistanceExpression.
  [[nodiscard]] static Result<PositionAlongDirectrix> parse(const core::DecodedEntity& position,
                                                            core::EntityDecoder& decoder, std::uint32_t directrix_id);
};

// Where a profile lands: (x, y) goes to origin + x·x_axis + y·y_axis; `normal` is the direction
// of travel (the end cap's normal).
struct SectionFrame {
  Point3 origin;
  Vector3 x_axis;
  Vector3 y_axis;
  Vector3 normal;
};

// An optional unit direction at the attribute: "IfcAxis2PlacementLinear direction has zero length"
// at or below 1e-12.
[[nodiscard]] Result<std::optional<Vector3>> read_direction(const core::DecodedEntity& entity, std::size_t index,
                                                            core::EntityDecoder& decoder);

// The station at which the alignment is evaluated: a 3D length turned into a horizontal station
// through the map when the position is not measured along the plan.
[[nodiscard]] double station_of(const PositionAlongDirectrix& position, const ArcLengthMap* map) noexcept;

// Lofting intervals between two positions: one per 0.0349 radians the tangent turns (16 samples),
// scaled by the quality within 1 to 256 (scaled); 1 without an alignment or between coincident
// positions.
[[nodiscard]] std::uint32_t subdivisions(const PositionAlongDirectrix& a, const PositionAlongDirectrix& b,
                                         const AlignmentCurve* curve, const ArcLengthMap* map,
                                         TessellationQuality quality);

[[nodiscard]] PositionAlongDirectrix lerp_position(const PositionAlongDirectrix& a, const PositionAlongDirectrix& b,
                                                   double t);

// Without an alignment the directrix is the y axis. A distance expression gives a left-handed frame
// (the profile's x to the right of travel); a linear placement a right-handed one.
[[nodiscard]] Result<SectionFrame> compute_frame(const AlignmentCurve* curve, const ArcLengthMap* map,
                                                 const PositionAlongDirectrix& position, bool fixed_axis_vertical);

}  // namespace korvo::geometry::processors::sectioned
