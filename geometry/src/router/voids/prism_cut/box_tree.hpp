// A static tree of axis-aligned boxes (median splits, small leaves) for the overlap queries of the
// prism cut: which host triangles can reach a region, which segments can cross, which points can
// lie on a segment. Callers that must visit candidates in a fixed order collect and sort the ids;
// the tree only guarantees that every box overlapping the query is reported, exactly once.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::geometry::router::voids::prism_cut {

template <std::size_t D>
class BoxTree {
 public:
  // Minimum corner in [0, D), maximum corner in [D, 2D).
  using Box = std::array<double, 2 * D>;

  BoxTree() = default;
  explicit BoxTree(std::vector<Box> boxes) { build(std::move(boxes)); }

  // Ids are the positions in `boxes`. A box with a coordinate that is not a number is reported by
  // every query, so that no comparison against it can hide a candidate.
  void build(std::vector<Box> boxes) {
    boxes_ = std::move(boxes);
    nodes_.clear();
    order_.clear();
    always_.clear();
    order_.reserve(boxes_.size());
    for (std::uint32_t i = 0; i < boxes_.size(); ++i) {
      bool finite = true;
      for (double c : boxes_[i]) finite = finite && !std::isnan(c);
      if (finite) {
        order_.push_back(i);
      } else {
        always_.push_back(i);
      }
    }
    if (order_.empty()) return;
    nodes_.reserve(2 * order_.size() / kLeaf + 2);
    struct Pending {
      std::uint32_t node, begin, end;
    };
    std::vector<Pending> stack;
    nodes_.push_back({});
    stack.push_back({0, 0, static_cast<std::uint32_t>(order_.size())});
    while (!stack.empty()) {
      const Pending p = stack.back();
      stack.pop_back();
      Box whole = boxes_[order_[p.begin]];
      for (std::uint32_t k = p.begin + 1; k < p.end; ++k) grow(whole, boxes_[order_[k]]);
      nodes_[p.node].box = whole;
      if (p.end - p.begin <= kLeaf) {
        nodes_[p.node].first = p.begin;
        nodes_[p.node].count = p.end - p.begin;
        continue;
      }
      // Split at the median centre along the widest extent of the centres.
      std::array<double, D> lo, hi;
      lo.fill(INFINITY);
      hi.fill(-INFINITY);
      for (std::uint32_t k = p.begin; k < p.end; ++k) {
        const Box& c = boxes_[order_[k]];
        for (std::size_t d = 0; d < D; ++d) {
          const double m = 0.5 * (c[d] + c[D + d]);
          lo[d] = std::min(lo[d], m);
          hi[d] = std::max(hi[d], m);
        }
      }
      std::size_t axis = 0;
      for (std::size_t d = 1; d < D; ++d) {
        if (hi[d] - lo[d] > hi[axis] - lo[axis]) axis = d;
      }
      const std::uint32_t mid = p.begin + (p.end - p.begin) / 2;
      std::nth_element(order_.begin() + p.begin, order_.begin() + mid, order_.begin() + p.end,
                       [&](std::uint32_t x, std::uint32_t y) {
                         return boxes_[x][axis] + boxes_[x][D + axis] < boxes_[y][axis] + boxes_[y][D + axis];
                       });
      const auto left = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({});
      nodes_.push_back({});
      nodes_[p.node].first = left;
      nodes_[p.node].count = 0;
      stack.push_back({left, p.begin, mid});
      stack.push_back({left + 1, mid, p.end});
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return boxes_.size(); }
  [[nodiscard]] const Box& box(std::size_t id) const { return boxes_[id]; }

  // Calls f(id) for every box that overlaps q (closed intervals), in no particular order.
  template <class F>
  void query(const Box& q, F&& f) const {
    (void)any(q, [&](std::uint32_t id) {
      f(id);
      return false;
    });
  }

  // Whether pred(id) holds for some box that overlaps q; stops at the first one found. Every
  // overlapping box may be offered, and others too (those that are not numbers), so pred decides.
  template <class Pred>
  [[nodiscard]] bool any(const Box& q, Pred&& pred) const {
    for (std::uint32_t id : always_) {
      if (pred(id)) return true;
    }
    if (nodes_.empty()) return false;
    std::uint32_t stack[128];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top != 0) {
      const Node& n = nodes_[stack[--top]];
      if (!overlaps(n.box, q)) continue;
      if (n.count != 0) {
        for (std::uint32_t k = n.first; k < n.first + n.count; ++k) {
          if (overlaps(boxes_[order_[k]], q) && pred(order_[k])) return true;
        }
        continue;
      }
      stack[top++] = n.first;
      stack[top++] = n.first + 1;
    }
    return false;
  }

  // The largest a . c over the boxes' minimum corners c (for trees of points), computed as
  // (a0 c0 + a1 c1) + a2 c2; -infinity for an empty tree. Subtrees whose bound cannot beat the best
  // so far are skipped; the bound is never below what a point inside gives, so the answer is the
  // one a scan of every point would give.
  [[nodiscard]] double max_dot(const std::array<double, D>& a) const
    requires(D == 3)
  {
    double best = -INFINITY;
    maximise([&](const Box& b) { return dot_bound(a, b); },
             [&](std::uint32_t id) {
               const Box& b = boxes_[id];
               return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
             },
             best);
    return best;
  }

  // Raises `best` (by fmax) to the largest value(id) over every box, visiting only subtrees whose
  // bound(node box) exceeds the best so far. bound must never be below value(id) of a box inside
  // the node box; the answer is then the one a scan of every box would give.
  template <class Bound, class Value>
  void maximise(Bound&& bound, Value&& value, double& best) const {
    for (std::uint32_t id : always_) best = std::fmax(best, value(id));
    if (nodes_.empty()) return;
    std::uint32_t stack[128];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top != 0) {
      const Node& n = nodes_[stack[--top]];
      if (!(bound(n.box) > best)) continue;
      if (n.count != 0) {
        for (std::uint32_t k = n.first; k < n.first + n.count; ++k) best = std::fmax(best, value(order_[k]));
        continue;
      }
      // Visit the more promising child first.
      const std::uint32_t l = n.first, r = n.first + 1;
      const bool left_first = bound(nodes_[l].box) >= bound(nodes_[r].box);
      stack[top++] = left_first ? r : l;
      stack[top++] = left_first ? l : r;
    }
  }

  // An upper bound of (a0 c0 + a1 c1) + a2 c2 over the points c of box b: each product and each
  // sum rounds monotonically, so the corner that maximises every term bounds the rounded value.
  [[nodiscard]] static double dot_bound(const std::array<double, 3>& a, const Box& b)
    requires(D == 3)
  {
    return (std::max(a[0] * b[0], a[0] * b[3]) + std::max(a[1] * b[1], a[1] * b[4])) + std::max(a[2] * b[2], a[2] * b[5]);
  }

  // The ids overlapping q, ascending.
  [[nodiscard]] std::vector<std::uint32_t> collect(const Box& q) const {
    std::vector<std::uint32_t> out;
    query(q, [&](std::uint32_t id) { out.push_back(id); });
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::uint32_t kLeaf = 4;
  struct Node {
    Box box{};
    std::uint32_t first = 0;  // leaf: first entry of order_; inner: left child (right = first + 1)
    std::uint32_t count = 0;  // leaf: number of entries; inner: 0
  };
  static void grow(Box& a, const Box& b) {
    for (std::size_t d = 0; d < D; ++d) {
      a[d] = std::min(a[d], b[d]);
      a[D + d] = std::max(a[D + d], b[D + d]);
    }
  }
  static bool overlaps(const Box& a, const Box& q) {
    for (std::size_t d = 0; d < D; ++d) {
      if (a[d] > q[D + d] || q[d] > a[D + d]) return false;
    }
    return true;
  }

  std::vector<Box> boxes_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> always_;
};

// A box index that takes insertions and removals: static trees of doubling sizes (each new batch
// of boxes becomes a tree, and trees of similar size are rebuilt as one), with removed ids only
// marked until they make up half of the stored boxes. Ids are chosen by the caller (dense small
// integers); queries report present ids only, each once.
template <std::size_t D>
class DynamicBoxIndex {
 public:
  using Box = typename BoxTree<D>::Box;

  // Adds boxes under new ids (not present before); one tree per call.
  void insert(std::span<const std::uint32_t> ids, std::span<const Box> boxes) {
    if (ids.empty()) return;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::uint32_t id = ids[k];
      if (id >= present_.size()) {
        present_.resize(std::size_t{id} + 1, 0);
        box_.resize(std::size_t{id} + 1);
      }
      present_[id] = 1;
      box_[id] = boxes[k];
    }
    live_ += ids.size();
    levels_.push_back(make_level(std::vector<std::uint32_t>(ids.begin(), ids.end())));
    // Keep each tree more than twice the size of the next one.
    while (levels_.size() >= 2 && levels_[levels_.size() - 2].ids.size() <= 2 * levels_.back().ids.size()) {
      Level b = std::move(levels_.back());
      levels_.pop_back();
      Level a = std::move(levels_.back());
      levels_.pop_back();
      std::vector<std::uint32_t> ids_ab;
      ids_ab.reserve(a.ids.size() + b.ids.size());
      for (const Level* l : {&a, &b}) {
        for (std::uint32_t id : l->ids) {
          if (present_[id]) ids_ab.push_back(id);
        }
      }
      stored_ -= a.ids.size() + b.ids.size();
      levels_.push_back(make_level(std::move(ids_ab)));
    }
  }

  void erase(std::uint32_t id) {
    if (id >= present_.size() || !present_[id]) return;
    present_[id] = 0;
    --live_;
    if (2 * live_ < stored_) compact();
  }

  [[nodiscard]] bool contains(std::uint32_t id) const noexcept { return id < present_.size() && present_[id]; }
  [[nodiscard]] std::size_t size() const noexcept { return live_; }

  // Calls f(id) for every present box that overlaps q (closed intervals), in no particular order.
  template <class F>
  void query(const Box& q, F&& f) const {
    for (const Level& l : levels_) {
      l.tree.query(q, [&](std::uint32_t pos) {
        const std::uint32_t id = l.ids[pos];
        if (present_[id]) f(id);
      });
    }
  }

  // As BoxTree::maximise over the present ids; value(id) is asked for present ids only.
  template <class Bound, class Value>
  void maximise(Bound&& bound, Value&& value, double& best) const {
    for (const Level& l : levels_) {
      l.tree.maximise(bound,
                      [&](std::uint32_t pos) {
                        const std::uint32_t id = l.ids[pos];
                        return present_[id] ? value(id) : -INFINITY;
                      },
                      best);
    }
  }

 private:
  struct Level {
    std::vector<std::uint32_t> ids;  // tree position to id
    BoxTree<D> tree;
  };

  Level make_level(std::vector<std::uint32_t> ids) {
    std::vector<Box> boxes;
    boxes.reserve(ids.size());
    for (std::uint32_t id : ids) boxes.push_back(box_[id]);
    stored_ += ids.size();
    return Level{std::move(ids), BoxTree<D>(std::move(boxes))};
  }

  void compact() {
    std::vector<std::uint32_t> ids;
    ids.reserve(live_);
    for (const Level& l : levels_) {
      for (std::uint32_t id : l.ids) {
        if (present_[id]) ids.push_back(id);
      }
    }
    levels_.clear();
    stored_ = 0;
    if (!ids.empty()) levels_.push_back(make_level(std::move(ids)));
  }

  std::vector<Box> box_;
  std::vector<char> present_;
  std::vector<Level> levels_;
  std::size_t live_ = 0;    // present ids
  std::size_t stored_ = 0;  // ids held by the trees, present or not
};

}  // namespace korvo::geometry::router::voids::prism_cut
