// Helpers of the indexed poly curve samplers: the classification of one Segments item and the
// three-point arc in the plane.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry::profiles::curves_2d {

struct IndexedSegment {
  bool is_arc = false;
  std::span<const core::AttributeValue> indices;  // 1-based point indices as written
};

// A bare list is a line over its items; a typed value over a list is an arc when its type name
// contains "ARC" (as IFCARCINDEX), else a line; a typed value over one value is a line through
// that value alone. Anything else: nothing.
[[nodiscard]] std::optional<IndexedSegment> indexed_segment(const core::AttributeValue& item);

// The arc from p1 through p2 to p3 as n + 1 points; [p1, p2, p3] when the points are collinear, or
// when a minor arc's radius exceeds 100 chords (a nearly straight bow).
[[nodiscard]] std::vector<Point2> approximate_arc_3pt(Point2 p1, Point2 p2, Point2 p3, std::uint32_t n);

// Eight segments per quarter turn of the sweep a three-point arc is estimated to have.
[[nodiscard]] std::uint32_t arc_index_segments(double chord, double sagitta) noexcept;

}  // namespace korvo::geometry::profiles::curves_2d
