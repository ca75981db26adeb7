// The owned plan of an IfcAlignment: the two edges of a flat ribbon 0.5 units wide that follows
// the axis in plan and in elevation, sampled once per unit of station (at most 5001 samples).
#pragma once

#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::processors {

struct AlignmentPlan {
  // Equal lengths; empty, or at least two points each.
  std::vector<Point3> left;
  std::vector<Point3> right;

  // Two vertices per sample (left, then right) with upward normals, two triangles per interval,
  // counter-clockwise from above.
  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace alignment_plan {
// Locates and parses the axis and samples the ribbon's edges. An axis that parses to no curve, or
// whose horizontal is not a positive finite length, gives the empty plan.
[[nodiscard]] Result<AlignmentPlan> lower(const core::DecodedEntity& alignment, core::EntityDecoder& decoder);
}  // namespace alignment_plan

}  // namespace korvo::geometry::processors
