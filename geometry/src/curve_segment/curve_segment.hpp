// IFC4X3 curve segments (IFCCURVESEGMENT) sampled into polylines: the parent line, circle or
// clothoid evaluated in its canonical frame between SegmentStart and SegmentStart + SegmentLength,
// moved to the segment's Placement and turned to its reference direction. Never an error: an
// unusable segment gives no points and the caller decides what that means.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::curve_segment {

struct LineParent {};
struct CircleParent {
  double radius = 0.0;  // above 1e-12
};
struct ClothoidParent {
  double constant = 0.0;  // |A| above 1e-12; its sign gives the turning direction
};

// A parent curve as far as sampling needs it.
struct Parent {
  std::variant<LineParent, CircleParent, ClothoidParent> kind;

  struct Eval {
    double x = 0.0;
    double y = 0.0;
    double theta = 0.0;  // tangent angle, radians
  };
  // Point and tangent angle at arc length s in the canonical frame.
  [[nodiscard]] Eval eval(double s) const noexcept;
};

[[nodiscard]] std::optional<Parent> read_parent(const core::DecodedEntity& parent);

// (∫cos(k t²) dt, ∫sin(k t²) dt) over [sa, sb] by composite Simpson, four steps per unit, 2 to
// 20000 steps.
[[nodiscard]] std::pair<double, double> clothoid_interval(double sa, double sb, double k) noexcept;

// Reads SegmentStart or SegmentLength (attribute index) of a segment whose parent is read: on a
// circle, a value written as IFCPARAMETERVALUE is an angle in the plane-angle unit and becomes an
// arc length (× unit factor × radius); any other value is a length. Non-finite values give none.
[[nodiscard]] std::optional<double> segment_measure(const core::AttributeValue* value, const Parent& parent,
                                                    core::EntityDecoder& decoder);

// The n + 1 points from the segment's start to its end, or nothing.
[[nodiscard]] std::optional<std::vector<Point3>> sample_curve_segment(const core::DecodedEntity& segment,
                                                                      core::EntityDecoder& decoder);

}  // namespace korvo::geometry::curve_segment
