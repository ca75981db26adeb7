// Exact lifts of the plane weld: points moved onto a triangle's plane so that they lie on it
// exactly (every coordinate a multiple of 2^-36 and an exact affine combination of corners on the
// 2^-16 grid), the axis rescue that snaps a vertex onto nearby axis-aligned faces, and two small
// corner tests of the transversal and contact-stability checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/near_band.hpp"
#include "kernel/sign.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::plane_weld {

namespace lift {
// The point A + (a/2^20)(B - A) + (b/2^20)(C - A) nearest the orthogonal foot of p, with a and b
// integers of magnitude at most 2^23, computed exactly; none for a degenerate triangle (Gram
// determinant not positive and finite), a corner off the 2^-16 grid, a foot too far out, or a
// coordinate that no double holds.
[[nodiscard]] std::optional<Point3> exact_on_plane_weld(const Point3& p, const Triangle3& t);
// p with its coordinate on the triangle's common axis (x, else y, else z) replaced by the corners'
// value, when every coordinate lies on the 2^-36 grid; none for a triangle that is not axis-aligned.
[[nodiscard]] std::optional<Point3> exact_axis_plane_foot(Point3 p, const Triangle3& t);
// Whether every coordinate times 2^36 is a finite integer below 2^127 in magnitude.
[[nodiscard]] bool on_grid36(const Point3& p) noexcept;
// The first axis (x, y, z) on which the three corners agree (f64 equality); -1 when none.
[[nodiscard]] int common_axis(const Triangle3& t) noexcept;
}  // namespace lift

namespace axis_rescue {
struct AxisPlane {
  std::size_t axis;  // 0 x, 1 y, 2 z
  double coordinate;
  double reach_sq;   // the largest squared distance at which a vertex may move onto the plane
  Triangle3 triangle;
};
// Moves p onto at most two further axis planes within their reach (nearest first, the earlier on
// ties), each move gated by the exact lift onto that plane's triangle; axes on which p already lies
// on a listed plane stay. A point whose key is in `keep` is not moved. Answers the final point.
Point3 complete_axis_rescue(Point3& p, std::span<const AxisPlane> planes, const near_band::VertexSet& keep);
}  // namespace axis_rescue

namespace transversal {
// The signs of the adaptive orient3d of T's corners against U's plane, packed in corner order into
// the three low bytes.
[[nodiscard]] std::uint32_t certificate(const Triangle3& t, const Triangle3& u) noexcept;
[[nodiscard]] inline Sign corner_sign(std::uint32_t packed, int corner) noexcept {
  return static_cast<Sign>((packed >> (8 * corner)) & 0xFFu);
}
}  // namespace transversal

namespace contact_stability {
// The corner indices in [lo, hi] whose corner equals p bit for bit, ascending.
[[nodiscard]] std::vector<int> equal_corners(const Triangle3& t, const Point3& p, int lo, int hi);
}  // namespace contact_stability

}  // namespace korvo::geometry::kernel::plane_weld
