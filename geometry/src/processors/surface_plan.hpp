// The owned plan of an IFCSURFACEOFLINEAREXTRUSION: the swept curve as a planar polyline, its
// placement and the extrusion vector, evaluated into an open strip of quads (no caps).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::processors {

struct LinearExtrusionSurfacePlan {
  std::optional<std::array<double, 3>> rtc_offset;  // subtracted from every vertex; flags the mesh
  std::vector<Point2> curve_points;                 // file units, at least 2
  Matrix4 placement_matrix;
  Vector3 extrusion_vector;  // Depth along the unit direction, through the placement's linear part

  // Bottom row (the placed curve), top row (plus the extrusion vector), two triangles per curve
  // edge; single-sided and without normals.
  [[nodiscard]] Mesh evaluate() const;
};

namespace surface {

// The state of one reading of a swept curve.
struct CurveGuard {
  static constexpr std::uint32_t kMaxDepth = 32;
  static constexpr std::uint32_t kVisitBudget = 100000;
  // Points one reading may gather, counted as they are appended.
  static constexpr std::uint32_t kPointAllowance = 4194304;

  core::IdHashSet visited;  // the curves on the current nesting path
  std::uint32_t budget = kVisitBudget;
  std::uint32_t points_left = kPointAllowance;
};

// The curve of a profile (its third attribute) as 2D points, read with a fresh guard and admitted
// to single precision.
[[nodiscard]] Result<std::vector<Point2>> get_profile_curve_points(std::uint32_t profile_id,
                                                                   core::EntityDecoder& decoder);
// One polyline or composite curve, under the guard.
[[nodiscard]] Result<std::vector<Point2>> curve_points_guarded(std::uint32_t curve_id, core::EntityDecoder& decoder,
                                                               std::uint32_t depth, CurveGuard& guard);
[[nodiscard]] Result<std::vector<Point2>> extract_composite_curve_points(const core::DecodedEntity& curve,
                                                                         core::EntityDecoder& decoder,
                                                                         std::uint32_t depth, CurveGuard& guard);

namespace plan {
// Reads the item into its plan; with an offset the plan is relative to it.
[[nodiscard]] Result<LinearExtrusionSurfacePlan> lower(const core::DecodedEntity& entity,
                                                       core::EntityDecoder& decoder,
                                                       std::optional<Vector3> offset);
// Position's matrix: the identity when absent or not a reference.
[[nodiscard]] Result<Matrix4> placement_matrix(const core::DecodedEntity& entity, core::EntityDecoder& decoder);
}  // namespace plan

}  // namespace surface
}  // namespace korvo::geometry::processors
