// The profile front end: turns any supported IfcProfileDef into planar regions with holes
// (Profile2D), dispatching parametric profiles to their outline builders, expanding composite
// profiles and resolving derived ones. One ProfileProcessor belongs to each profile-consuming item
// processor; it is prepared (budgets reset, quality set) immediately before every top-level call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/profile.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {

// A conic's 2D Position: origin, rotation of its x axis (radians) and handedness (-1 for
// left-handed axes, else 1).
struct Placement2D {
  Point2 origin;
  double angle = 0.0;
  double handedness = 1.0;
};

// One trim list of a trimmed curve as the 2D sampler reads it: a parameter, a point, or none.
using TrimSelect = std::variant<std::monostate, double, Point2>;

// The frame of a circle or ellipse in space: the placement's origin and its first two axes.
struct ConicFrame {
  Point3 center;
  Vector3 x_axis;
  Vector3 y_axis;
};

class ProfileProcessor {
 public:
  static constexpr std::uint32_t kCurveBudget = 100000;
  static constexpr std::uint32_t kRegionBudget = 4096;
  static constexpr std::uint32_t kPointBudget = 65536;
  static constexpr std::uint32_t kMaxDepth = 16;
  // Curves nested deeper than this below the top-level request are refused.
  static constexpr std::uint32_t kMaxCurveDepth = 50;
  // Points one curve request may append, counted at every level as they are appended; bounds the
  // memory a small file can ask for by naming one long curve many times.
  static constexpr std::uint32_t kCurvePointAllowance = 4194304;

  explicit ProfileProcessor(core::IfcSchema schema) : schema_(std::move(schema)) {}

  // Sets the item's quality and resets the three budgets; required before every top-level call.
  void prepare(TessellationQuality quality) noexcept {
    quality_ = quality;
    curve_budget = kCurveBudget;
    curve_point_allowance = kCurvePointAllowance;
    region_budget = kRegionBudget;
    point_budget = kPointBudget;
  }

  // The regions of a profile in order (never an empty list; an outer ring may have fewer than 3
  // points). Top-level callers pass depth 0 and inside_composite false.
  [[nodiscard]] Result<std::vector<Profile2D>> regions_with_depth(const core::DecodedEntity& profile,
                                                                  core::EntityDecoder& decoder, std::uint32_t depth,
                                                                  bool inside_composite);
  // One region of a profile that is neither derived, mirrored nor composite.
  [[nodiscard]] Result<Profile2D> process_with_depth(const core::DecodedEntity& profile, core::EntityDecoder& decoder,
                                                     std::uint32_t depth);
  // One of the twelve parametric shapes, re-centred, counter-clockwise, placed by its Position.
  [[nodiscard]] Result<Profile2D> process_parametric(const core::DecodedEntity& profile, core::EntityDecoder& decoder);
  // Transforms one region by the derived or mirrored profile's operator.
  [[nodiscard]] Result<void> apply_derived_operator(const core::IfcType& type, const core::DecodedEntity& profile,
                                                    core::EntityDecoder& decoder, Profile2D& region);
  // Reads the first attribute of a conic (its Position); the identity placement when absent.
  [[nodiscard]] Result<Placement2D> get_placement_2d(std::span<const core::AttributeValue> attributes,
                                                     core::EntityDecoder& decoder);


  // ---- Curves in the profile plane (points keep x and y).

  // Any curve that can bound a profile, as 2D points. Spends one curve visit after the depth check.
  [[nodiscard]] Result<std::vector<Point2>> process_curve_with_depth(const core::DecodedEntity& curve,
                                                                     core::EntityDecoder& decoder,
                                                                     std::uint32_t depth);
  [[nodiscard]] Result<std::vector<Point2>> process_composite_curve_with_depth(const core::DecodedEntity& curve,
                                                                               core::EntityDecoder& decoder,
                                                                               std::uint32_t depth);
  // No guard of its own: runs at its caller's depth.
  [[nodiscard]] Result<std::vector<Point2>> process_trimmed_curve_with_depth(const core::DecodedEntity& curve,
                                                                             core::EntityDecoder& decoder,
                                                                             std::uint32_t depth);
  [[nodiscard]] Result<TrimSelect> extract_trim_select(const core::AttributeValue* trim, bool prefer_cartesian,
                                                       core::EntityDecoder& decoder);
  // Indexed poly curves with line and arc indices, in 2D and in 3D.
  [[nodiscard]] Result<std::vector<Point2>> process_indexed_polycurve(const core::DecodedEntity& curve,
                                                                      core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::vector<Point3>> process_indexed_polycurve_3d(const core::DecodedEntity& curve,
                                                                         core::EntityDecoder& decoder);

  // ---- Curves in space.

  // The general sampler: any supported curve as 3D points (2D curves lifted to z = 0).
  [[nodiscard]] Result<std::vector<Point3>> get_curve_points_with_depth(const core::DecodedEntity& curve,
                                                                        core::EntityDecoder& decoder,
                                                                        std::uint32_t depth);
  // A directrix trimmed by parameters in the curve's own parameter; starts a request (quality set,
  // budgets reset).
  [[nodiscard]] Result<std::vector<Point3>> get_directrix_points(const core::DecodedEntity& curve,
                                                                 core::EntityDecoder& decoder,
                                                                 std::optional<double> start, std::optional<double> end,
                                                                 TessellationQuality quality);
  [[nodiscard]] Result<std::vector<Point3>> get_composite_curve_points_trimmed(const core::DecodedEntity& curve,
                                                                               core::EntityDecoder& decoder,
                                                                               std::optional<double> start,
                                                                               std::optional<double> end);
  [[nodiscard]] Result<std::vector<Point3>> process_composite_curve_3d_with_depth(const core::DecodedEntity& curve,
                                                                                  core::EntityDecoder& decoder,
                                                                                  std::uint32_t depth);
  [[nodiscard]] Result<std::vector<Point3>> process_circle_3d(const core::DecodedEntity& circle,
                                                              core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::vector<Point3>> process_trimmed_conic_3d(const core::DecodedEntity& curve,
                                                                     const core::DecodedEntity& basis,
                                                                     core::EntityDecoder& decoder);
  [[nodiscard]] Result<std::vector<Point3>> process_trimmed_ellipse_3d(const core::DecodedEntity& curve,
                                                                       const core::DecodedEntity& basis,
                                                                       core::EntityDecoder& decoder);
  // count + 1 points of the conic arc from start to end (radians).
  [[nodiscard]] Result<std::vector<Point3>> sample_conic_arc_3d(const ConicFrame& frame, core::EntityDecoder& decoder,
                                                                double a, double b, double start, double end);
  // Segments of a conic arc of sweep magnitude `sweep` and semi-axes a and b: eight per quarter
  // turn, more when a chord would stray over 0.5 mm, scaled down at levels 0 and 1, then 2 to 128.
  [[nodiscard]] std::uint32_t conic_arc_segment_count(double sweep, double a, double b,
                                                      core::EntityDecoder& decoder) const;

  // A bounding curve of an arbitrary profile: sampled at depth 0, admitted to single precision,
  // thinned when it densely samples a smooth outline.
  [[nodiscard]] Result<std::vector<Point2>> bounding_ring(const core::DecodedEntity& curve,
                                                          core::EntityDecoder& decoder, double length_unit_scale);

  // Counts n points (or list members) about to be appended or walked against the request's
  // allowance: "Curve sampling exceeded {} points" once it is spent.
  [[nodiscard]] Result<void> spend_points(std::size_t n);
  // process_polyline_3d with its points counted first.
  [[nodiscard]] Result<std::vector<Point3>> spent_polyline(const core::DecodedEntity& polyline,
                                                           core::EntityDecoder& decoder);
  // A B-spline curve (rational or not) sampled whole, its points counted.
  [[nodiscard]] Result<std::vector<Point3>> bspline_curve_points(const core::DecodedEntity& curve,
                                                                 core::EntityDecoder& decoder);

  [[nodiscard]] TessellationQuality quality() const noexcept { return quality_; }
  void set_quality(TessellationQuality quality) noexcept { quality_ = quality; }
  [[nodiscard]] const core::IfcSchema& schema() const noexcept { return schema_; }

  // Work still allowed in the current request; spent by the calls above.
  std::uint32_t curve_budget = 0;
  std::uint32_t curve_point_allowance = 0;
  std::uint32_t region_budget = 0;
  std::uint32_t point_budget = 0;

 private:
  core::IfcSchema schema_;
  TessellationQuality quality_;
};

// The parent profile of a derived or mirrored profile.
[[nodiscard]] Result<core::DecodedEntity> derived_parent(const core::DecodedEntity& profile,
                                                         core::EntityDecoder& decoder);

// Refuses sweeps of several rings that would place more than 131072 ring vertices.
[[nodiscard]] Result<void> check_sweep_vertices(std::size_t count, bool several, std::uint32_t id);

// Leaves of the 3D samplers that need no processor state.
// [origin + t0·vector, origin + t1·vector] of the tolerant line basis.
[[nodiscard]] Result<std::vector<Point3>> get_line_points_3d(const core::DecodedEntity& line,
                                                             core::EntityDecoder& decoder, double t0, double t1);
// The points of a polyline in order, nothing merged.
[[nodiscard]] Result<std::vector<Point3>> process_polyline_3d(const core::DecodedEntity& polyline,
                                                              core::EntityDecoder& decoder);
// A polyline between vertex parameters (vertex k at parameter k), clamped to its ends.
[[nodiscard]] Result<std::vector<Point3>> get_polyline_points_trimmed(const core::DecodedEntity& polyline,
                                                                      core::EntityDecoder& decoder,
                                                                      std::optional<double> start,
                                                                      std::optional<double> end);
// The two end points of a trimmed line (missing trims default to the line's ends).
[[nodiscard]] Result<std::vector<Point3>> process_trimmed_line_3d(const core::DecodedEntity& curve,
                                                                  const core::DecodedEntity& basis,
                                                                  core::EntityDecoder& decoder);
// The frame of a conic's Position.
[[nodiscard]] Result<ConicFrame> read_conic_placement_3d(const core::DecodedEntity& conic,
                                                         core::EntityDecoder& decoder);
// The angle of one conic trim in the conic's parametric sense, or none.
[[nodiscard]] Result<std::optional<double>> trim_to_angle_3d(const core::AttributeValue* trim, bool prefer_cartesian,
                                                             const ConicFrame& frame, double a, double b,
                                                             double angle_factor, core::EntityDecoder& decoder);

}  // namespace korvo::geometry
