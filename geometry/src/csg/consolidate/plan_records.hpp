// The records of one consolidation's plan: one plan per plane bucket with its plane frame, loose
// triangles and merged 2D regions, the geometry kept for a retry from the source triangles, and
// the records of the 2D ring weld.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "csg/consolidate/buckets.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg::consolidate {

using P2 = std::array<double, 2>;
using Ring = std::vector<P2>;

namespace ring_ops {
// One merge of the 2D ring weld: `removed` was merged into `kept`; `removed_before` marks merges
// across the ring's closing seam, where the removed point precedes the kept one.
struct Welded {
  P2 kept{};
  P2 removed{};
  bool removed_before = false;
};
}  // namespace ring_ops

namespace plan {
struct RetryGeometry {
  std::vector<Ring> first_triangle;   // one ring: the bucket's first triangle, projected
  std::vector<Ring> other_triangles;  // the others, in bucket order
  double area = 0.0;                  // total projected triangle area of the bucket
};
}  // namespace plan

namespace conform {

struct RegionTriangulation {
  std::vector<P2> points;
  std::vector<std::size_t> indices;
};

struct PlanRegion {
  Ring outer;
  std::vector<Ring> holes;
  Ring conformed_outer;
  std::vector<Ring> conformed_holes;
  std::vector<ring_ops::Welded> outer_welds;
  std::vector<std::vector<ring_ops::Welded>> per_hole_welds;
  std::optional<RegionTriangulation> triangulation;
  bool conformed = false;
};

struct PlanBucket {
  std::vector<Tri3> triangles;
  std::vector<PlanRegion> regions;
  std::optional<std::vector<Tri3>> conformed_triangles;
  std::optional<plan::RetryGeometry> retry_geometry;
  P3 normal{};
  P3 origin{};
  P3 u_axis{};
  P3 v_axis{};
  std::uint32_t id = 0;

  // Back to the state as built: no conformed loose triangles, conformed rings equal to the built
  // ones, no region marked conformed. Cached triangulations and weld records stay.
  void reset_for_retry();

  [[nodiscard]] P2 project(const P3& p) const noexcept {
    const P3 d = sub(p, origin);
    return {dot(d, u_axis), dot(d, v_axis)};
  }
  [[nodiscard]] P3 lift(const P2& q) const noexcept {
    return {origin[0] + q[0] * u_axis[0] + q[1] * v_axis[0], origin[1] + q[0] * u_axis[1] + q[1] * v_axis[1],
            origin[2] + q[0] * u_axis[2] + q[1] * v_axis[2]};
  }
};

}  // namespace conform

namespace plans {
struct Planned {
  std::set<std::uint32_t> supported_ids;
  Mesh cell_mesh;
  std::vector<conform::PlanBucket> plans;
};
}  // namespace plans

}  // namespace korvo::geometry::csg::consolidate
