// Curve primitives of advanced-face edges: B-spline curves read into an owned form and sampled
// (whole, or from an edge's start vertex over a parameter range), the trim parameters of trimmed
// curves, edge vertex coordinates and optional references. Pure readers; the only side effect is
// the per-thread capped-curve flag, set when a curve passes the size caps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face::curves {

inline constexpr std::size_t kMaxCurveDegree = 64;
inline constexpr std::size_t kMaxControlPoints = 8192;

using Polyline = std::vector<Point3>;

struct BSplineCurve {
  std::vector<Point3> control_points;
  std::vector<double> knots;  // expanded
  std::optional<std::vector<double>> weights;
  std::size_t degree = 0;
};

// A curve that cannot be used (skipped, or replaced by a straight connection).
struct Unusable {};
// Broken curve data: the caller refuses what it was sampling.
struct Malformed {};
using ParsedCurve = std::variant<BSplineCurve, Unusable, Malformed>;

using TrimRange = std::pair<double, double>;

[[nodiscard]] ParsedCurve parse_bspline_curve(const core::DecodedEntity& curve, core::EntityDecoder& decoder);

struct CurveKnots {
  std::vector<std::int64_t> multiplicities;
  std::vector<double> values;
};
// Absent (none) or malformed (Malformed) or the knots.
[[nodiscard]] std::variant<CurveKnots, Unusable, Malformed> parse_curve_knots(const core::DecodedEntity& curve);
[[nodiscard]] std::optional<std::vector<double>> parse_curve_weights(const core::DecodedEntity& curve,
                                                                     std::size_t control_points);

// The start point, then the interior samples of the (trimmed) range; never the end.
[[nodiscard]] Polyline sample_between(const BSplineCurve& curve, const Point3& start, bool forward,
                                      const std::optional<TrimRange>& trim, TessellationQuality quality);
// The whole curve, end point included; none when malformed, empty when unusable.
[[nodiscard]] std::optional<Polyline> sample_bspline_curve_polyline(const core::DecodedEntity& curve,
                                                                    core::EntityDecoder& decoder,
                                                                    TessellationQuality quality);
// From an edge's start point, no end point; none when malformed, [start] when unusable.
[[nodiscard]] std::optional<Polyline> sample_bspline_edge_curve_range(const core::DecodedEntity& curve,
                                                                      const Point3& start, bool forward,
                                                                      const std::optional<TrimRange>& trim,
                                                                      core::EntityDecoder& decoder,
                                                                      TessellationQuality quality);

[[nodiscard]] std::optional<double> read_trim_parameter(const core::AttributeValue& trim);
[[nodiscard]] std::optional<TrimRange> trim_parameter_range(const core::DecodedEntity& trimmed);

// The coordinates of an IFCVERTEXPOINT; none on any failure.
[[nodiscard]] std::optional<Point3> extract_vertex_coords(const core::DecodedEntity& vertex,
                                                          core::EntityDecoder& decoder);

struct Absent {};
struct Failed {};
using Presence = std::variant<core::DecodedEntity, Absent, Failed>;
[[nodiscard]] Presence resolve_present(const core::AttributeValue* value, core::EntityDecoder& decoder);

// Reads a decoder point as a Point3.
[[nodiscard]] std::optional<Point3> read_point(core::EntityDecoder& decoder, std::uint32_t id);

}  // namespace korvo::geometry::advanced_face::curves
