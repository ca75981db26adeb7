// The gradient profile of an IFC4X3 IFCGRADIENTCURVE: vertical segments (lines, circular arcs and
// parabolic transitions) placed by distance along the base curve, and elevations along it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::gradient {

enum class SegmentKind : std::uint8_t {
  Line = 0,        // parent IfcLine
  Circle = 1,      // parent IfcCircle
  Polynomial = 2,  // parent IfcPolynomialCurve: a parabola into the next segment's gradient
};

struct Segment {
  std::optional<double> radius;  // circles only
  double start_distance = 0.0;   // distance along the base curve (the Placement's x)
  double elevation = 0.0;        // the Placement's y
  double gradient = 0.0;         // rise over run of the Placement's RefDirection, 0 without one
  double length = 0.0;           // SegmentLength with its sign
  SegmentKind kind = SegmentKind::Line;
};

struct Elevation {
  double z = 0.0;
  double g = 0.0;  // gradient, rise over run
};

struct GradientProfile {
  std::vector<Segment> segments;  // sorted by start_distance, equal distances in file order

  // The profile of a gradient curve's Segments, or nothing when any segment is unusable.
  [[nodiscard]] static std::optional<GradientProfile> from_curve(const core::DecodedEntity& curve,
                                                                 core::EntityDecoder& decoder);
  // Elevation and gradient at station s (0 at the first segment's start distance).
  [[nodiscard]] Elevation at(double s) const noexcept;
};

}  // namespace korvo::geometry::gradient
