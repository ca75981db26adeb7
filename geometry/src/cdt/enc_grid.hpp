#pragma once
// Encroachment grid: finds whether a point lies inside the diametral circle of some
// constrained segment without scanning every segment. Circles are bucketed into a uniform
// square grid (at most 64 x 64) over their joint box; circles covering more than 32 cells are
// kept in a short separate list.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "korvo/geometry/cdt.hpp"

namespace korvo::geometry::cdt {

struct EncGrid {
  std::vector<Point> mids;
  std::vector<double> radius_sq;
  std::vector<std::uint32_t> cell_start;
  std::vector<std::uint32_t> cell_items;
  std::vector<std::uint32_t> big;
  double min_x = 0.0;
  double min_y = 0.0;
  double inv_cell = 0.0;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;

  // Fills the grid from the constraints (ascending); `mids` and `radius_sq` are always filled,
  // the cells only when the circles' box has a positive finite extent.
  void build(const std::set<std::pair<std::uint64_t, std::uint64_t>>& constraints, const std::vector<Point>& points);

  // Whether `p` encroaches some segment. Meaningful only when nx != 0.
  [[nodiscard]] bool encroached(const Point& p) const;

  // Back to the empty grid.
  void reset() { *this = EncGrid{}; }
};

// Whether p lies inside the diametral circle of centre `mid` and squared radius `radius_sq`, by
// more than a relative 1e-12 of the squared radius.
[[nodiscard]] inline bool encroaches(const Point& p, const Point& mid, double radius_sq) {
  const double dx = p.x - mid.x;
  const double dy = p.y - mid.y;
  return radius_sq * 0.999999999999 > dx * dx + dy * dy;
}

}  // namespace korvo::geometry::cdt
