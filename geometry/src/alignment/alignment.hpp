// Alignments: the axis of a road or railway read into horizontal segments (plan view, by station),
// IFC4X1 vertical segments or an IFC4X3 gradient profile, and evaluated at any station.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gradient/gradient.hpp"
#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

enum class TransitionKind : std::uint8_t {
  Clothoid = 0,
  Bloss = 1,
  Cosine = 2,
  Sine = 3,
  CubicParabola = 4,
  BiquadraticParabola = 5,
};

// TransitionCurveType's enumeration text (without dots); any text not listed is a clothoid.
[[nodiscard]] TransitionKind transition_kind_from_enum(std::string_view text) noexcept;

// A railway axis sampled from a polyline is tens of thousands of these, kept for the whole run: the
// one-byte members share the first word rather than each padding one of their own.
struct HorizontalSegment {
  enum class Kind : std::uint8_t { Line = 0, CircularArc = 1, Transition = 2 };
  Kind kind = Kind::Line;
  bool ccw = false;                                           // CircularArc
  TransitionKind transition_kind = TransitionKind::Clothoid;  // Transition
  Point2 start;
  double heading = 0.0;  // direction of travel at the start, counter-clockwise from +x
  double length = 0.0;   // at least 0
  double station = 0.0;  // station of the start
  // CircularArc
  double radius = 0.0;
  // Transition: curvatures positive when turning left, 0 for an infinite radius
  double start_curvature = 0.0;
  double end_curvature = 0.0;
};
static_assert(sizeof(HorizontalSegment) <= 8 + sizeof(Point2) + 6 * sizeof(double));

struct VerticalSegment {
  enum class Kind : std::uint8_t { Line = 0, ParabolicArc = 1, CircularArc = 2 };
  Kind kind = Kind::Line;
  bool is_convex = false;
  double start_station = 0.0;  // StartDistAlong less the horizontal's StartDistAlong
  double length = 0.0;         // HorizontalLength
  double start_height = 0.0;
  double start_gradient = 0.0;
  double radius = 0.0;  // ParabolaConstant or Radius
};

// Position and frame at a station.
struct AlignmentFrame {
  Point3 position;
  Vector3 lateral;  // (sin h, −cos h, 0): horizontal, to the right of the direction of travel
  Vector3 up;       // (0, 0, 1)
  Vector3 tangent;  // (cos h, sin h, g) / √(1 + g²)
};

// (x, y, heading) at local distance u along one horizontal segment.
struct PlanPoint {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
};
[[nodiscard]] PlanPoint h_eval(const HorizontalSegment& segment, double u) noexcept;

// Vertical segments in any order, indexed so that a station finds the segment the list-order scan
// would find (the first containing it, else the nearer of the last ending before and the first
// starting after) in logarithmic time.
struct VerticalIndex;

struct AlignmentCurve {
  std::vector<HorizontalSegment> horizontal;
  std::vector<VerticalSegment> vertical;          // ignored when a gradient profile is present
  std::optional<gradient::GradientProfile> gradient;
  // Set by index_vertical when the vertical segments' starts and ends both ascend, so that
  // evaluate can search them by bisection; otherwise index_vertical builds vertical_index. With
  // neither, evaluate scans them in list order.
  bool vertical_sorted = false;
  std::shared_ptr<const VerticalIndex> vertical_index;

  // IfcAlignmentCurve, IfcPolyline, IfcCompositeCurve or IfcGradientCurve; nothing (no error) for
  // any other type.
  [[nodiscard]] static Result<std::optional<AlignmentCurve>> parse_with_policy(const core::DecodedEntity& axis,
                                                                               core::EntityDecoder& decoder);
  // Straight horizontal and vertical segments between consecutive points apart in plan.
  [[nodiscard]] static Result<AlignmentCurve> from_points(std::span<const Point3> points);
  [[nodiscard]] static Result<std::optional<AlignmentCurve>> from_gradient_curve(const core::DecodedEntity& curve,
                                                                                 core::EntityDecoder& decoder);

  // Notes whether the vertical segments can be bisected, else indexes them (see vertical_sorted).
  void index_vertical();

  // The station at the end of the horizontal (0 without segments).
  [[nodiscard]] double end_station() const noexcept;
  // Position and frame at a station; beyond the end the plan extends along the final tangent.
  [[nodiscard]] AlignmentFrame evaluate(double station) const noexcept;
  // Ascending stations where the geometry changes character, within [0, end].
  [[nodiscard]] std::vector<double> station_breaks() const;
};

// The segments of an IfcAlignment2DHorizontal and its StartDistAlong.
[[nodiscard]] Result<std::pair<std::vector<HorizontalSegment>, double>> parse_horizontal(std::uint32_t id,
                                                                                         core::EntityDecoder& decoder,
                                                                                         double angle_scale);
// The segments of an IfcAlignment2DVertical, stations relative to the horizontal's start.
[[nodiscard]] Result<std::vector<VerticalSegment>> parse_vertical(std::uint32_t id, core::EntityDecoder& decoder,
                                                                  double horizontal_start);

}  // namespace korvo::geometry
