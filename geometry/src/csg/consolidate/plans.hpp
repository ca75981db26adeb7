// Region plans: how each plane bucket is emitted again. An ordinary bucket's triangles are
// projected into a plane frame and united (Clipper, non-zero fill) into regions whose rings are
// cleaned; a supported plane keeps its triangles as they are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "csg/consolidate/plan_records.hpp"

namespace korvo::geometry::csg::consolidate {

namespace supported_cells {
struct Supported;
}

namespace plan {

// The plan of one bucket (or of one group of it). `area` is read only when `retry` is set.
[[nodiscard]] conform::PlanBucket plan_one(const std::vector<PlaneTri>& tris, bool merged, std::uint32_t id,
                                           bool retry, double unit_scale, double area);

// Every corner of the later triangles exactly on the first triangle's plane.
[[nodiscard]] bool coplanar_with_first(const Tri3& first, const std::vector<const Tri3*>& others);

using Groups = std::vector<std::vector<std::size_t>>;

namespace disjoint {
// Triangles split into groups separated along x (else y) after quantisation; nothing when they
// overlap along both axes or a coordinate is not finite.
[[nodiscard]] std::optional<Groups> separated_groups(const std::vector<Ring>& first_triangle,
                                                     const std::vector<Ring>& other_triangles);
}  // namespace disjoint

namespace pair_union {
using IPoint = std::array<std::int64_t, 2>;
// The ring Clipper's non-zero union gives for two counter-clockwise triangles (in its integer
// coordinates) that share one edge and lie on either side of it: the quad, counter-clockwise, from
// the end of the shared edge with the least y (of two, the greater x). Nothing where Clipper may
// answer otherwise: corners near another side's line or near another corner's height, where its
// rounded sweep can order edges wrongly and move a corner, and the layout (both other corners
// beyond that end) in which it meets the two sides leaving the shared edge in the wrong order and
// puts their rounded crossing in the corner's place.
[[nodiscard]] std::optional<std::array<IPoint, 4>> shared_edge_quad(const std::array<IPoint, 3>& a,
                                                                    const std::array<IPoint, 3>& b);
}  // namespace pair_union

[[nodiscard]] bool certified_groups(const Groups& groups, const std::vector<PlaneTri>& tris);
[[nodiscard]] std::vector<PlaneTri> append_groups(const std::vector<std::size_t>& group, const std::vector<PlaneTri>& tris);

// The plane frame of a normal: u = normalise(n x h) for the axis h of the smallest |n|
// component, v = normalise(n x u).
void set_frame(conform::PlanBucket& plan, const P3& normal, const P3& origin);

}  // namespace plan

namespace plans {
[[nodiscard]] Planned build(const BucketMap& buckets, const std::set<PlaneKey>& merged,
                            const supported_cells::Supported& supported, double unit_scale);
}  // namespace plans

}  // namespace korvo::geometry::csg::consolidate
