// A uniform grid over a fixed set of 2D points, for the seam searches of consolidation: each
// query visits the cells of its box (or every point, when that is fewer), so a search near a
// point or an edge does not scan the whole plane.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::geometry::csg::consolidate {

class PointGrid2 {
 public:
  using Pt = std::array<double, 2>;

  explicit PointGrid2(const std::vector<Pt>& points) : points_(points) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (const Pt& p : points) {
      for (int a = 0; a < 2; ++a) {
        if (!std::isfinite(p[a])) continue;
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    }
    const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    const double n = std::max(1.0, std::sqrt(static_cast<double>(points.size())));
    cell_ = std::isfinite(extent) && extent > 0 ? std::max(extent / n, 1e-6) : 1.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto c = cell(points[i]);
      if (c) {
        cells_.push_back({*c, static_cast<std::uint32_t>(i)});
      } else {
        loose_.push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::sort(cells_.begin(), cells_.end());
  }

  // Calls f(index) in ascending index order for every point that may lie in the box.
  template <class F>
  void query(double lx, double ly, double hx, double hy, F&& f) const {
    std::vector<std::uint32_t> ids(loose_);
    const auto a = cell({lx, ly});
    const auto b = cell({hx, hy});
    const double span = a && b ? static_cast<double>((*b)[0] - (*a)[0] + 1) * static_cast<double>((*b)[1] - (*a)[1] + 1)
                               : INFINITY;
    if (!(span <= static_cast<double>(points_.size()) + 16)) {
      for (std::size_t i = 0; i < points_.size(); ++i) f(i);
      return;
    }
    for (std::int64_t x = (*a)[0]; x <= (*b)[0]; ++x) {
      for (std::int64_t y = (*a)[1]; y <= (*b)[1]; ++y) {
        const Key k{x, y};
        auto it = std::lower_bound(cells_.begin(), cells_.end(), std::pair<Key, std::uint32_t>{k, 0});
        for (; it != cells_.end() && it->first == k; ++it) ids.push_back(it->second);
      }
    }
    std::sort(ids.begin(), ids.end());
    for (const std::uint32_t i : ids) f(i);
  }

 private:
  using Key = std::array<std::int64_t, 2>;
  [[nodiscard]] std::optional<Key> cell(const Pt& p) const noexcept {
    const double x = std::floor(p[0] / cell_), y = std::floor(p[1] / cell_);
    if (!(std::fabs(x) < 1e15) || !(std::fabs(y) < 1e15)) return std::nullopt;
    return Key{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)};
  }

  const std::vector<Pt>& points_;
  double cell_ = 1.0;
  std::vector<std::pair<Key, std::uint32_t>> cells_;
  std::vector<std::uint32_t> loose_;
};

}  // namespace korvo::geometry::csg::consolidate
