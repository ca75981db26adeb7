// Preservation checks: consolidation may only replace a boolean result by a cleaner mesh of the
// same solid.
#pragma once

#include <array>
#include <vector>

#include "csg/consolidate/buckets.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::csg::consolidate::preservation {

using Segment = std::array<P3, 2>;

// Closed and consistently oriented once vertices are welded on the 1e-4 grid.
[[nodiscard]] bool public_weld_closed(const Mesh& mesh);
// a has more open edges than b on the 1e-3 grid, or else on the 1e-4 grid.
[[nodiscard]] bool signed_boundary_worse(const Mesh& a, const Mesh& b);
// The segments cover the open edge (a, b) within a tolerance growing with the coordinates.
[[nodiscard]] bool edge_covered_by(const P3& a, const P3& b, const std::vector<const Segment*>& segments);

// The source segments with a grid over them, so that each open edge meets only the segments
// near it.
class SegmentIndex {
 public:
  explicit SegmentIndex(std::vector<Segment> segments);
  // Whether the segments near the edge cover it (the same answer as against all of them).
  [[nodiscard]] bool covers(const P3& a, const P3& b) const;

 private:
  std::vector<Segment> segments_;
  double cell_ = 1.0;
  std::vector<std::size_t> big_;
  std::vector<std::pair<std::array<std::int64_t, 3>, std::size_t>> cells_;  // sorted by cell
};

}  // namespace korvo::geometry::csg::consolidate::preservation
