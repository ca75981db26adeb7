// Plane buckets: the triangles of a boolean result grouped by their quantised supporting plane,
// and the merge of buckets that the rounding of the plane offset split apart.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg::consolidate {

using P3 = std::array<double, 3>;
using Tri3 = std::array<P3, 3>;

// (kx, ky, kz, kd): the unit normal quantised at 1e-3 and the offset at 1e-6.
using PlaneKey = std::array<std::int64_t, 4>;

struct PlaneTri {
  // The exact source plane (nx, ny, nz, d) of a tag that the corners lie on.
  std::optional<std::array<double, 4>> source_plane;
  Tri3 vertices{};
  P3 normal{};
};

using BucketMap = std::map<PlaneKey, std::vector<PlaneTri>>;

// Rounds half away from zero and converts with saturation; NaN gives 0.
[[nodiscard]] std::int64_t quantize(double v) noexcept;

namespace buckets {
// Every triangle with indices in range and a cross product of length 1e-10 or more, in the
// bucket of its plane key, in input order.
[[nodiscard]] BucketMap build(const Mesh& mesh);
}  // namespace buckets

namespace plane_merge {
// Merges a bucket with its neighbour of offset key kd + 1 when both come from one source plane
// (every triangle tagged, all tags agreeing within 2^-23) at coordinates below 128; returns the
// keys that absorbed a neighbour.
std::set<PlaneKey> merge_rounding_split_buckets(BucketMap& buckets);
}  // namespace plane_merge

// Shared small vector helpers.
[[nodiscard]] inline P3 sub(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
[[nodiscard]] inline double dot(const P3& a, const P3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
[[nodiscard]] inline P3 cross(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace korvo::geometry::csg::consolidate
