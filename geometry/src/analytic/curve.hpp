// The exact curve walk: an IFC curve read into straight lines and circular arcs without sampling
// anything, under a shared work counter, a nesting limit, per-list size limits and cycle detection.
// A curve kind the walk does not read makes the whole answer absent rather than an error.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::analytic {

struct LineSegment {
  Point3 start;
  Point3 end;
};

// The point at angle θ is center + radius·(cos θ·x_axis + sin θ·(normal × x_axis)); the arc runs
// from start_angle to start_angle + sweep, counter-clockwise about normal for a positive sweep.
struct ArcSegment {
  Point3 center;
  Vector3 normal;
  Vector3 x_axis;
  double radius = 0.0;
  double start_angle = 0.0;
  double sweep = 0.0;
};

using AnalyticCurveSegment = std::variant<LineSegment, ArcSegment>;
using Segments = std::vector<AnalyticCurveSegment>;

class CurveWalk {
 public:
  static constexpr std::uint64_t kWorkBound = 100000;
  static constexpr std::size_t kMaxInProgress = 127;
  static constexpr std::size_t kListBound = 100000;

  // The segments of a curve; nothing when it holds a kind the walk does not read.
  [[nodiscard]] Result<std::optional<Segments>> extract(const core::DecodedEntity& curve,
                                                        core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::optional<Segments>> polyline(const core::DecodedEntity& curve,
                                                         core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::optional<Segments>> indexed(const core::DecodedEntity& curve,
                                                        core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::optional<Segments>> trimmed(const core::DecodedEntity& curve,
                                                        core::EntityDecoder& decoder);

  [[nodiscard]] std::uint64_t work() const noexcept { return work_; }

 private:
  Result<std::optional<Segments>> composite(const core::DecodedEntity& curve, core::EntityDecoder& decoder);

  core::IdHashSet in_progress_;
  std::uint64_t work_ = 0;
};

// The parameter span of a composite segment's parent curve: polylines count one per side, trimmed
// circles their sweep in the plane-angle unit, trimmed lines their length in vector magnitudes.
[[nodiscard]] Result<std::optional<double>> composite_parent_parameter_span(const core::DecodedEntity& curve,
                                                                            core::EntityDecoder& decoder);

// Helpers of the walk.
// The Line from origin + t0·vector to origin + t1·vector of the strict line basis.
[[nodiscard]] Result<LineSegment> line(const core::DecodedEntity& line, core::EntityDecoder& decoder, double t0,
                                       double t1);
// The arc from p0 through p1 to p2, or nothing when the points are collinear or two coincide.
[[nodiscard]] std::optional<ArcSegment> arc_through(Point3 p0, Point3 p1, Point3 p2) noexcept;
// One span per segment in the parent's own parameter, or nothing when a span is unknown.
[[nodiscard]] Result<std::optional<std::vector<double>>> parent_piece_spans(const core::DecodedEntity& parent,
                                                                            const Segments& segments,
                                                                            core::EntityDecoder& decoder);

}  // namespace korvo::geometry::analytic
