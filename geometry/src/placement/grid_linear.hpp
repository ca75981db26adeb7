// Local frames of the placement links that carry no axis placement of their own: grid placements
// (at the intersection of two grid axes, optionally offset) and linear placements (at a distance
// along a curve, offset sideways, vertically and along it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/placement.hpp"
#include "placement/chain_walk.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::placement {

namespace grid {

// A grid axis in the grid's plan: origin and (not normalised) direction.
struct AxisLine {
  Point2 origin;
  Vector2 direction;
};

struct Offsets {
  double d1 = 0.0;  // from the first axis, to its left
  double d2 = 0.0;  // from the second axis, to its left
  double d3 = 0.0;  // elevation
};

[[nodiscard]] PlacementResult<Matrix4> local_frame(const core::DecodedEntity& placement,
                                                   const GridPlacementData& data, core::EntityDecoder& decoder);
[[nodiscard]] PlacementResult<std::optional<Point3>> grid_intersection_point(const core::DecodedEntity& intersection,
                                                                             core::EntityDecoder& decoder);
[[nodiscard]] PlacementResult<std::optional<AxisLine>> grid_axis_line(const core::DecodedEntity& axis,
                                                                      core::EntityDecoder& decoder);
[[nodiscard]] std::optional<Offsets> grid_offsets(const core::DecodedEntity& intersection);

}  // namespace grid

namespace linear {

// A point on the basis curve and the curve's unit tangent there.
struct Basis {
  Point3 point;
  Vector3 tangent;
};

[[nodiscard]] PlacementResult<Matrix4> local_frame(const core::DecodedEntity& placement, core::EntityDecoder& decoder);
// The point at distance s along the curve: a station on a gradient curve, a length along any other
// curve's sampled polyline (clamped to its ends).
[[nodiscard]] PlacementResult<std::optional<Basis>> sample_basis(const core::DecodedEntity& curve,
                                                                 core::EntityDecoder& decoder, double s);
// Attribute `index` of a distance expression as an offset: (readable, value); absent reads as 0.
[[nodiscard]] std::pair<bool, double> optional_offset(const core::DecodedEntity& location, std::size_t index);
[[nodiscard]] PlacementResult<std::optional<Vector3>> read_linear_direction(const core::DecodedEntity& placement,
                                                                            std::size_t index,
                                                                            core::EntityDecoder& decoder);

}  // namespace linear

}  // namespace korvo::geometry::placement
