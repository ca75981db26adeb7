/*
 * Tests a point against the circles that have the constraint edges as diameters, without trying
 * each circle. Building copies each circle's midpoint and squared radius, then files its index
 * under every cell its bounding box meets, or in `big` if it spans too many cells. A query
 * therefore needs `big` and the one cell that holds the point.
 */
#include "cdt/enc_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/geometry/numeric.hpp"

namespace korvo::geometry::cdt {
namespace {

constexpr std::uint64_t kMaxCellsPerAxis = 64;
constexpr std::uint64_t kMaxCellsPerCircle = 32;

// Cell of value v on an axis starting at m, clamped onto [0, g - 1].
std::uint64_t cell_of(double v, double m, double inv_cell, std::uint64_t g) {
  const double c = std::floor((v - m) * inv_cell);
  if (c < 0.0) return 0;
  // The upper edge of the box falls one past the last cell: with g = 4, a value four cell widths
  // from m gives 4 and goes to cell 3.
  if (c >= static_cast<double>(g)) return g - 1;
  return saturate_to_u64(c);
}

}  // namespace

void EncGrid::build(const std::set<std::pair<std::uint64_t, std::uint64_t>>& constraints,
                    const std::vector<Point>& points) {
  // The arrays below are appended to, and a circle's index is its position in them, so they must
  // start empty.
  reset();
  std::vector<double> radius;
  mids.reserve(constraints.size());
  radius_sq.reserve(constraints.size());
  radius.reserve(constraints.size());
  for (const auto& [a, b] : constraints) {
    const Point& pa = points[a];
    const Point& pb = points[b];
    mids.push_back({(pa.x + pb.x) / 2.0, (pa.y + pb.y) / 2.0});
    const double dx = pa.x - pb.x;
    const double dy = pa.y - pb.y;
    radius_sq.push_back((dx * dx + dy * dy) / 4.0);
    radius.push_back(std::sqrt(radius_sq.back()));
  }
  const std::size_t count = mids.size();
  if (count == 0) return;

  // Joint box of the circles (NaN values ignored).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double lo_x = kInf, lo_y = kInf, hi_x = -kInf, hi_y = -kInf;
  for (std::size_t i = 0; i < count; ++i) {
    lo_x = nan_min(lo_x, mids[i].x - radius[i]);
    lo_y = nan_min(lo_y, mids[i].y - radius[i]);
    hi_x = nan_max(hi_x, mids[i].x + radius[i]);
    hi_y = nan_max(hi_y, mids[i].y + radius[i]);
  }
  const double extent = std::max(hi_x - lo_x, hi_y - lo_y);
  // Written as a negation so that a NaN extent also leaves here, before the division by the cell
  // size.
  if (!(extent > 0.0) || !std::isfinite(extent)) return;

  // About one cell per circle: 10 circles give 4 cells per axis, while 5,000 would give 71 and are
  // held to 64.
  const std::uint64_t g =
      std::clamp<std::uint64_t>(saturate_to_u64(std::ceil(std::sqrt(static_cast<double>(count)))), 1,
                                kMaxCellsPerAxis);
  const double cell = extent / static_cast<double>(g);
  const double inv = 1.0 / cell;

  struct Range {
    std::uint64_t c0, c1, r0, r1;
  };
  std::vector<Range> ranges(count);
  std::vector<bool> is_big(count, false);
  std::vector<std::uint32_t> starts(g * g + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const double r = radius[i];
    Range& rg = ranges[i];
    rg.c0 = cell_of(mids[i].x - r, lo_x, inv, g);
    rg.c1 = cell_of(mids[i].x + r, lo_x, inv, g);
    rg.r0 = cell_of(mids[i].y - r, lo_y, inv, g);
    rg.r1 = cell_of(mids[i].y + r, lo_y, inv, g);
    const std::uint64_t cols = rg.c1 >= rg.c0 ? rg.c1 - rg.c0 + 1 : 0;
    const std::uint64_t rows = rg.r1 >= rg.r0 ? rg.r1 - rg.r0 + 1 : 0;
    // A span of 5 by 6 cells (30) is filed in the grid; 6 by 6 (36) goes to `big`.
    if (cols * rows > kMaxCellsPerCircle) {
      big.push_back(static_cast<std::uint32_t>(i));
      is_big[i] = true;
      continue;
    }
    for (std::uint64_t row = rg.r0; row <= rg.r1 && rows != 0; ++row) {
      for (std::uint64_t col = rg.c0; col <= rg.c1 && cols != 0; ++col) ++starts[row * g + col + 1];
    }
  }
  // Counts were stored one slot late, so the running sum yields each cell's first item: counts 2,
  // 0, 3 become 0, 2, 2, 5.
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];

  std::vector<std::uint32_t> items(starts.back());
  // Filling advances a copy, since `starts` must keep the cell bounds for queries.
  std::vector<std::uint32_t> cursor(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (is_big[i]) continue;
    const Range& rg = ranges[i];
    if (rg.c1 < rg.c0 || rg.r1 < rg.r0) continue;
    for (std::uint64_t row = rg.r0; row <= rg.r1; ++row) {
      for (std::uint64_t col = rg.c0; col <= rg.c1; ++col) items[cursor[row * g + col]++] = static_cast<std::uint32_t>(i);
    }
  }

  cell_start = std::move(starts);
  cell_items = std::move(items);
  min_x = lo_x;
  min_y = lo_y;
  inv_cell = inv;
  nx = g;
  ny = g;
}

bool EncGrid::encroached(const Point& p) const {
  for (const std::uint32_t i : big) {
    if (encroaches(p, mids[i], radius_sq[i])) return true;
  }
  const double u = (p.x - min_x) * inv_cell;
  const double w = (p.y - min_y) * inv_cell;
  // Rejects NaN and negative coordinates before the unsigned conversion; no filed circle reaches
  // outside the box.
  if (!(u >= 0.0) || !(w >= 0.0)) return false;
  const std::uint64_t cu = saturate_to_u64(u);
  const std::uint64_t cw = saturate_to_u64(w);
  if (cu >= nx || cw >= ny) return false;
  const std::uint64_t cell = cw * nx + cu;
  for (std::uint32_t k = cell_start[cell]; k < cell_start[cell + 1]; ++k) {
    const std::uint32_t i = cell_items[k];
    if (encroaches(p, mids[i], radius_sq[i])) return true;
  }
  return false;
}

}  // namespace korvo::geometry::cdt
