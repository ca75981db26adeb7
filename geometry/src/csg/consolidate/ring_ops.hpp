// 2D ring operations on the union of a plane's triangles: a weld of near-coincident points that
// records every merge, collinear simplification that never changes the topology of the plane's
// rings, and the noise test that drops rings too small or too thin.
#pragma once

#include <cstdint>
#include <vector>

#include "csg/consolidate/plan_records.hpp"

namespace korvo::geometry::csg::consolidate::ring_ops {

// Guard tests allowed in one consolidation; past them no further point is removed.
inline constexpr std::uint64_t kGuardTestLimit = std::uint64_t{1} << 26;

// Counts the guard tests of one consolidation on this thread. The outermost scope starts the
// count; nested scopes share it.
class GuardScope {
 public:
  GuardScope() noexcept;
  ~GuardScope();
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
  // Tests counted so far by the running consolidation on this thread.
  [[nodiscard]] static std::uint64_t tests() noexcept;
};

struct WeldResult {
  Ring ring;
  std::vector<Welded> welds;
};
[[nodiscard]] WeldResult weld_near_coincident_2d_tracked(const Ring& ring);

[[nodiscard]] bool ring_is_noise(const Ring& ring, double min_area, double unit_scale);

namespace topology {
// Winding number test in a closed triangle of orientation sign s.
[[nodiscard]] bool inside(const P2& a, const P2& b, const P2& c, const P2& p, int s) noexcept;
// Does the ring edge (p, q) conflict with the chord (b, e)?
[[nodiscard]] bool chord_conflict(const P2& b, const P2& e, const P2& p, const P2& q) noexcept;
}  // namespace topology

// Collinear removal of one ring with the guard against the plane's other rings; `rings` holds the
// plane's rings as they stand, `originals` as they came out of the weld, `keep` their flags.
[[nodiscard]] Ring simplify_with_guard(std::size_t ring_index, const std::vector<Ring>& rings,
                                       const std::vector<Ring>& originals, const std::vector<bool>& keep);

namespace regions {
struct CleanShape {
  Ring outer;
  std::vector<Welded> outer_welds;
  std::vector<Ring> holes;
  std::vector<std::vector<Welded>> hole_welds;
};
// Shapes are outer ring first, then holes. `area` is the plane's total triangle area.
[[nodiscard]] std::vector<CleanShape> clean_shapes(const std::vector<std::vector<Ring>>& shapes, double area,
                                                   double unit_scale);
}  // namespace regions

}  // namespace korvo::geometry::csg::consolidate::ring_ops
