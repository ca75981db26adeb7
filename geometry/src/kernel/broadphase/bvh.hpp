// The broad phase of the exact kernel: a bounding-volume hierarchy over axis-aligned boxes (of a
// soup's triangles, or given boxes) with descents by box, by segment and by point, and the search
// for triangle pairs of two soups whose boxes overlap. Everything here only filters: candidate
// lists may hold pairs that do not meet and never lose a pair whose boxes meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::broadphase {

struct Box {
  Point3 min{};
  Point3 max{};
};

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Node {
  Box box;
  std::uint32_t item = kNone;  // the leaf's one item; kNone in an internal node
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// The box of a triangle: per axis the minimum and maximum of its corners, a NaN ignored next to a
// number.
[[nodiscard]] Box triangle_box(const Triangle3& t) noexcept;

// Whether the segment p-q meets the box widened by t on every side (slab test).
[[nodiscard]] bool seg_hits_aabb(const Point3& p, const Point3& q, const Box& box, double t) noexcept;

class Bvh {
 public:
  // Over the triangles of a soup (item id = triangle index), or over boxes (item id = index).
  [[nodiscard]] static Bvh build(std::span<const Triangle3> tris);
  [[nodiscard]] static Bvh from_aabbs(std::span<const Box> boxes);

  [[nodiscard]] const std::vector<Node>& nodes() const noexcept { return nodes_; }
  [[nodiscard]] double tolerance() const noexcept { return tolerance_; }
  // Widens every later descent's margin to t when that is larger (a NaN t changes nothing).
  void raise_tolerance(double t) noexcept {
    if (t > tolerance_) tolerance_ = t;
  }
  [[nodiscard]] std::uint32_t root() const noexcept { return root_; }
  [[nodiscard]] bool empty() const noexcept { return root_ == kNone; }

  // The descents start at a node (callers pass root(), never on an empty hierarchy), visit the
  // left child before the right one and append item ids.
  // Items whose box overlaps the query (closed intervals, no tolerance).
  void descend(std::uint32_t node, const Box& query, std::vector<std::uint32_t>& out) const;
  // Items whose box, widened by the tolerance, the segment p-q meets.
  void descend_ray(std::uint32_t node, const Point3& p, const Point3& q, std::vector<std::uint32_t>& out) const;
  // Items whose box, widened by the tolerance plus `extra`, contains the point.
  void descend_point(std::uint32_t node, const Point3& p, double extra, std::vector<std::uint32_t>& out) const;

 private:
  struct Item {
    std::uint32_t id;
    Box box;
    Point3 centre;
  };
  struct SortKey {
    std::int64_t key;
    std::uint32_t pos;
    std::uint32_t item;
  };
  static std::uint32_t build_node(std::vector<Node>& nodes, std::span<const Item> items,
                                  std::span<std::uint32_t> order, std::vector<SortKey>& keys);
  static Bvh from_items(std::vector<Item> items);

  std::vector<Node> nodes_;
  double tolerance_ = 0.0;
  std::uint32_t root_ = kNone;
};

// Walks the candidate pairs of soups a and b host triangle by host triangle: for each i of a in
// order, the j of b whose boxes overlap a[i]'s, ascending; `visit(i, js)` returns false to stop.
// Only one triangle's candidates are held at a time.
void for_each_candidate(std::span<const Triangle3> a, std::span<const Triangle3> b,
                        const std::function<bool(std::size_t, std::span<const std::uint32_t>)>& visit);

// All candidate pairs (i, j), ascending by i then j.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> candidate_pairs(std::span<const Triangle3> a,
                                                                              std::span<const Triangle3> b);

}  // namespace korvo::geometry::kernel::broadphase
