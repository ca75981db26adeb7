// A static tree over a fixed set of 2D points, for the seam searches of consolidation: each node
// halves its points across the longer side of their box, down to leaves of a few points, so a
// search near a point or an edge visits the points around it however the plane's points crowd
// (a finely divided opening in one corner of a wide plane has most of them in a speck).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvo::geometry::csg::consolidate {

class PointGrid2 {
 public:
  using Pt = std::array<double, 2>;

  explicit PointGrid2(const std::vector<Pt>& points) : points_(points) {
    order_.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (std::isfinite(points[i][0]) && std::isfinite(points[i][1])) {
        order_.push_back(static_cast<std::uint32_t>(i));
      } else {
        loose_.push_back(static_cast<std::uint32_t>(i));
      }
    }
    if (!order_.empty()) {
      nodes_.emplace_back();
      build(0, 0, order_.size());
    }
  }

  // Calls f(index) in ascending index order for every point that may lie in the box.
  template <class F>
  void query(double lx, double ly, double hx, double hy, F&& f) const {
    if (std::isnan(lx) || std::isnan(ly) || std::isnan(hx) || std::isnan(hy)) {
      for (std::size_t i = 0; i < points_.size(); ++i) f(i);
      return;
    }
    // A little slack, so that a point on the box's edge is never lost to the rounding of the
    // caller's bounds.
    lx -= slack(lx);
    ly -= slack(ly);
    hx += slack(hx);
    hy += slack(hy);
    std::vector<std::uint32_t> ids(loose_);
    if (!nodes_.empty()) {
      std::vector<std::uint32_t> stack{0};
      while (!stack.empty()) {
        const Node& n = nodes_[stack.back()];
        stack.pop_back();
        if (n.hi[0] < lx || n.lo[0] > hx || n.hi[1] < ly || n.lo[1] > hy) continue;
        if (n.left == 0) {
          ids.insert(ids.end(), order_.begin() + n.begin, order_.begin() + n.end);
          continue;
        }
        stack.push_back(n.left);
        stack.push_back(n.left + 1);
      }
    }
    std::sort(ids.begin(), ids.end());
    for (const std::uint32_t i : ids) f(i);
  }

 private:
  static constexpr std::size_t kLeaf = 8;
  struct Node {
    double lo[2], hi[2];              // box of its points
    std::uint32_t begin = 0, end = 0;  // its points in order_
    std::uint32_t left = 0;            // children at left and left + 1; 0 for a leaf
  };

  static double slack(double v) noexcept { return std::max(std::fabs(v), 1.0) * 0x1p-40; }

  // Fills node `at` with order_[begin, end), splitting it while it holds more than a leaf.
  void build(std::uint32_t at, std::size_t begin, std::size_t end) {
    Node n;
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(end);
    n.lo[0] = n.lo[1] = INFINITY;
    n.hi[0] = n.hi[1] = -INFINITY;
    for (std::size_t k = begin; k < end; ++k) {
      const Pt& p = points_[order_[k]];
      for (int a = 0; a < 2; ++a) {
        n.lo[a] = std::min(n.lo[a], p[a]);
        n.hi[a] = std::max(n.hi[a], p[a]);
      }
    }
    if (end - begin > kLeaf && (n.lo[0] < n.hi[0] || n.lo[1] < n.hi[1])) {
      const int axis = n.hi[0] - n.lo[0] >= n.hi[1] - n.lo[1] ? 0 : 1;
      const std::size_t mid = begin + (end - begin) / 2;
      std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.begin() + static_cast<std::ptrdiff_t>(mid),
                       order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t x, std::uint32_t y) {
                         const double px = points_[x][axis], py = points_[y][axis];
                         return px != py ? px < py : x < y;
                       });
      // The two children sit side by side, so a node names them with one index.
      const auto left = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_.emplace_back();
      build(left, begin, mid);
      build(left + 1, mid, end);
      n.left = left;
    }
    nodes_[at] = n;
  }

  const std::vector<Pt>& points_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> loose_;
  std::vector<Node> nodes_;
};

}  // namespace korvo::geometry::csg::consolidate
