#include "kernel/broadphase/bvh.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::broadphase {

namespace {

// IEEE-754 total order as a signed integer key.
std::int64_t total_key(double x) noexcept {
  auto b = std::bit_cast<std::int64_t>(x);
  if (b < 0) b ^= std::int64_t{0x7FFFFFFFFFFFFFFF};
  return b;
}

Box unite(const Box& a, const Box& b) noexcept {
  Box r;
  for (int k = 0; k < 3; ++k) {
    r.min[k] = fmin_inline(a.min[k], b.min[k]);
    r.max[k] = fmax_inline(a.max[k], b.max[k]);
  }
  return r;
}

bool overlaps(const Box& q, const Box& b) noexcept {
  return q.max[0] >= b.min[0] && q.min[0] <= b.max[0] && q.max[1] >= b.min[1] && q.min[1] <= b.max[1] &&
         q.max[2] >= b.min[2] && q.min[2] <= b.max[2];
}

}  // namespace

Box triangle_box(const Triangle3& t) noexcept {
  Box b{t[0], t[0]};
  for (int c = 1; c < 3; ++c) {
    for (int k = 0; k < 3; ++k) {
      b.min[k] = fmin_inline(b.min[k], t[c][k]);
      b.max[k] = fmax_inline(b.max[k], t[c][k]);
    }
  }
  return b;
}

namespace {

// One segment prepared for many slab tests: its direction and the reciprocals, worked out once per
// descent instead of once per node. Every node sees the same operations on the same values as
// seg_hits_aabb performs, so the two answer alike.
struct Ray {
  Point3 p;
  double r[3];
  bool flat[3];  // |q - p| on the axis at most the least normal double: tested as a point there

  Ray(const Point3& a, const Point3& b) noexcept : p(a) {
    for (int k = 0; k < 3; ++k) {
      const double d = b[k] - a[k];
      flat[k] = std::fabs(d) <= 2.2250738585072014e-308;
      r[k] = flat[k] ? 0.0 : 1.0 / d;
    }
  }

  [[nodiscard]] bool hits(const Box& box, double t) const noexcept {
    double s0 = 0.0, s1 = 1.0;
    for (int k = 0; k < 3; ++k) {
      const double lo = box.min[k] - t, hi = box.max[k] + t;
      if (flat[k]) {
        if (p[k] < lo || p[k] > hi) return false;
      } else {
        const double e1 = (lo - p[k]) * r[k], e2 = (hi - p[k]) * r[k];
        const double enter = fmin_inline(e1, e2), exit = fmax_inline(e1, e2);
        if (enter > s0) s0 = enter;  // a NaN leaves the bound unchanged
        if (exit < s1) s1 = exit;
      }
      if (s0 > s1) return false;
    }
    return true;
  }
};

// Deep enough for any hierarchy of median splits (about log2 of the item count) with room to spare.
constexpr std::size_t kStack = 96;

}  // namespace

bool seg_hits_aabb(const Point3& p, const Point3& q, const Box& box, double t) noexcept {
  return Ray(p, q).hits(box, t);
}

std::uint32_t Bvh::build_node(std::vector<Node>& nodes, std::span<const Item> items, std::span<std::uint32_t> order,
                              std::vector<SortKey>& keys) {
  if (order.size() == 1) {
    const Item& it = items[order[0]];
    nodes.push_back(Node{it.box, it.id, 0, 0});
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  Box box = items[order[0]].box;
  Point3 clo = items[order[0]].centre, chi = items[order[0]].centre;
  for (const std::uint32_t k : order) {
    const Item& it = items[k];
    box = unite(box, it.box);
    for (int a = 0; a < 3; ++a) {
      clo[a] = fmin_inline(clo[a], it.centre[a]);
      chi[a] = fmax_inline(chi[a], it.centre[a]);
    }
  }
  const double ex = chi[0] - clo[0], ey = chi[1] - clo[1], ez = chi[2] - clo[2];
  const int axis = (ex >= ey && ex >= ez) ? 0 : (ey >= ez ? 1 : 2);
  // A stable sort by the centre on the axis: equal centres keep their order through the position.
  // Sorting these small keys and not the items themselves keeps the build cheap; the order, and so
  // the tree, is the same.
  keys.clear();
  for (std::uint32_t i = 0; i < order.size(); ++i) keys.push_back({total_key(items[order[i]].centre[axis]), i, order[i]});
  std::sort(keys.begin(), keys.end(),
            [](const SortKey& a, const SortKey& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = keys[i].item;
  const std::size_t m = order.size() / 2;
  const std::uint32_t left = build_node(nodes, items, order.first(m), keys);
  const std::uint32_t right = build_node(nodes, items, order.subspan(m), keys);
  nodes.push_back(Node{box, kNone, left, right});
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

Bvh Bvh::from_items(std::vector<Item> items) {
  Bvh h;
  if (items.empty()) return h;
  h.nodes_.reserve(items.size() * 2 - 1);
  std::vector<std::uint32_t> order(items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  h.root_ = build_node(h.nodes_, items, order, keys);
  const Box& r = h.nodes_[h.root_].box;
  const double dx = r.max[0] - r.min[0], dy = r.max[1] - r.min[1], dz = r.max[2] - r.min[2];
  const double d = std::sqrt(dz * dz + (dy * dy + dx * dx));
  h.tolerance_ = std::isnan(d) ? 1e-12 : std::max(1e-9 * d, 1e-12);
  return h;
}

Bvh Bvh::build(std::span<const Triangle3> tris) {
  std::vector<Item> items;
  items.reserve(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const Box b = triangle_box(tris[i]);
    items.push_back(Item{static_cast<std::uint32_t>(i), b,
                         {(b.min[0] + b.max[0]) * 0.5, (b.min[1] + b.max[1]) * 0.5, (b.min[2] + b.max[2]) * 0.5}});
  }
  return from_items(std::move(items));
}

Bvh Bvh::from_aabbs(std::span<const Box> boxes) {
  std::vector<Item> items;
  items.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    items.push_back(Item{static_cast<std::uint32_t>(i), b,
                         {(b.min[0] + b.max[0]) * 0.5, (b.min[1] + b.max[1]) * 0.5, (b.min[2] + b.max[2]) * 0.5}});
  }
  return from_items(std::move(items));
}

namespace {

// The descents walk the tree with a stack of pending right children, in the order of a recursion
// that visits the left child first; past the stack's depth the walk recurses.
template <class Hits>
void walk_left_first(const std::vector<Node>& nodes, std::uint32_t node, const Hits& hits,
                     std::vector<std::uint32_t>& out) {
  std::uint32_t stack[kStack];
  std::size_t top = 0;
  for (;;) {
    const Node& n = nodes[node];
    if (hits(n.box)) {
      if (n.item != kNone) {
        out.push_back(n.item);
      } else if (top < kStack) {
        stack[top++] = n.right;
        node = n.left;
        continue;
      } else {
        walk_left_first(nodes, n.left, hits, out);
        node = n.right;
        continue;
      }
    }
    if (top == 0) return;
    node = stack[--top];
  }
}

}  // namespace

void Bvh::descend(std::uint32_t node, const Box& query, std::vector<std::uint32_t>& out) const {
  walk_left_first(nodes_, node, [&](const Box& box) { return overlaps(query, box); }, out);
}

void Bvh::descend_ray(std::uint32_t node, const Point3& p, const Point3& q, std::vector<std::uint32_t>& out) const {
  const Ray ray(p, q);
  const double tolerance = tolerance_;
  walk_left_first(nodes_, node, [&](const Box& box) { return ray.hits(box, tolerance); }, out);
}

void Bvh::descend_point(std::uint32_t node, const Point3& p, double extra, std::vector<std::uint32_t>& out) const {
  const double r = tolerance_ + extra;
  for (;;) {
    const Node& n = nodes_.at(node);
    for (int k = 0; k < 3; ++k) {
      if (!(n.box.min[k] - r <= p[k] && p[k] <= n.box.max[k] + r)) return;
    }
    if (n.item != kNone) {
      out.push_back(n.item);
      return;
    }
    descend_point(n.left, p, extra, out);
    node = n.right;
  }
}

void for_each_candidate(std::span<const Triangle3> a, std::span<const Triangle3> b,
                        const std::function<bool(std::size_t, std::span<const std::uint32_t>)>& visit) {
  const Bvh bvh = Bvh::build(b);
  if (bvh.empty()) return;
  std::vector<std::uint32_t> scratch;
  for (std::size_t i = 0; i < a.size(); ++i) {
    scratch.clear();
    bvh.descend(bvh.root(), triangle_box(a[i]), scratch);
    if (scratch.empty()) continue;
    std::sort(scratch.begin(), scratch.end());
    if (!visit(i, scratch)) return;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> candidate_pairs(std::span<const Triangle3> a,
                                                                std::span<const Triangle3> b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_candidate(a, b, [&](std::size_t i, std::span<const std::uint32_t> js) {
    for (const std::uint32_t j : js) out.emplace_back(i, j);
    return true;
  });
  return out;
}

}  // namespace korvo::geometry::kernel::broadphase
