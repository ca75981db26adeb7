// Seam conformance of plane plans: where two planes meet, the new triangles of one plane must
// have the vertices the other plane's boundary has. Every plan's vertices go into a seam map on
// the 1e-4 grid; each plan then takes into its rings and loose triangles the seam vertices of
// other plans lying on its plane and boundary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "csg/consolidate/plan_records.hpp"

namespace korvo::geometry::csg::consolidate::conform {

struct SeamVert {
  P3 point{};
  std::uint32_t plans = 0;
  std::uint32_t first_plan = 0;
  std::uint32_t last_plan = 0;
};
using SeamKey = std::array<std::int64_t, 3>;
using SeamMap = std::map<SeamKey, SeamVert>;

[[nodiscard]] SeamKey seam_key(const P3& p) noexcept;
[[nodiscard]] SeamMap build_seam_map(const std::vector<PlanBucket>& plans);
bool conform_plans(std::vector<PlanBucket>& plans, const SeamMap& seams);
bool conform_ring(Ring& ring, const std::vector<P2>& points);

namespace raw {
bool conform_raw_triangles(PlanBucket& plan, const std::vector<P2>& seams);
}
namespace snap {
bool snap_near_duplicates(Ring& ring, const std::vector<P2>& seams, const P3& origin, const P3& u, const P3& v);
}
namespace restore {
bool restore_welded(Ring& ring, const std::vector<ring_ops::Welded>& welds, const std::vector<P2>& seams);
}

}  // namespace korvo::geometry::csg::consolidate::conform
