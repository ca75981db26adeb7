#include "csg/consolidate/ring_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::csg::consolidate::ring_ops {

namespace {

thread_local std::uint64_t t_guard_tests = 0;
thread_local int t_guard_depth = 0;

// Counts one test; false once the consolidation's allowance is spent.
bool spend(std::uint64_t n = 1) noexcept {
  t_guard_tests += n;
  return t_guard_tests <= kGuardTestLimit;
}
bool spent() noexcept { return t_guard_tests > kGuardTestLimit; }

double orient(const P2& a, const P2& b, const P2& c) noexcept {
  return robust::orient2d(a[0], a[1], b[0], b[1], c[0], c[1]);
}
int sign_of(double v) noexcept { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
Point2 pt(const P2& p) noexcept { return {p[0], p[1]}; }
bool finite(const P2& p) noexcept { return std::isfinite(p[0]) && std::isfinite(p[1]); }
double dist2(const P2& a, const P2& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return dx * dx + dy * dy;
}

// Box tests ahead of the exact predicates: a point outside a triangle's box is not in the
// triangle, and segments whose boxes are apart do not meet.
bool outside_box(const P2& p, const double lo[2], const double hi[2]) noexcept {
  return p[0] < lo[0] || p[0] > hi[0] || p[1] < lo[1] || p[1] > hi[1];
}
bool boxes_apart(const P2& a, const P2& b, const P2& c, const P2& d) noexcept {
  for (int k = 0; k < 2; ++k) {
    if (std::max(a[k], b[k]) < std::min(c[k], d[k]) || std::max(c[k], d[k]) < std::min(a[k], b[k])) return true;
  }
  return false;
}

struct Box {
  double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double hi[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  void add(const P2& p) noexcept {
    for (int a = 0; a < 2; ++a) {
      if (!std::isfinite(p[a])) continue;
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  [[nodiscard]] bool empty() const noexcept { return !(lo[0] <= hi[0] && lo[1] <= hi[1]); }
};

// Is c, between its neighbours b and e, close enough to their line to be considered for removal?
bool removal_candidate(const P2& b, const P2& c, const P2& e) noexcept {
  const P2 d1{e[0] - c[0], e[1] - c[1]};
  const P2 d2{c[0] - b[0], c[1] - b[1]};
  const double l = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1]) * std::sqrt(d2[0] * d2[0] + d2[1] * d2[1]);
  return l < 1e-18 || std::fabs(d1[0] * d2[1] - d1[1] * d2[0]) / l < 1e-4;
}

// Segment (or point) ids over a fixed box, in a quadtree over a 2^kDepth x 2^kDepth grid of the
// box. A segment belongs at the lowest level at which it spans at most two cells per axis, so it
// is stored in at most four nodes however long it is. Where the tree is not yet that deep it waits
// in the leaves that cover it, and a leaf holding more than kSplit ids splits, handing down the
// ids that belong lower: crowded ground ends up in small nodes, so a query next to one point of a
// long densely sampled side visits a bounded number of ids, not a fixed cell's share of the side.
// Every node counts the live ids stored in it and below it, and a query descends only into nodes
// that meet its box and hold something live: a long thin query over ground its own ring has just
// cleared (the chord across a run of removed points) costs a few nodes per level, not one per cell
// it spans. Killed ids leave the counts at once and their entries at the next visit; hidden ids
// leave the counts only (queries that pass by still report them). Queries return each id at most
// once; every node and id visited counts as a guard test.
class SegGrid {
 public:
  void init(const Box& box, std::size_t expected) {
    box_ = box;
    depth_ = box.empty() ? 0 : kDepth;
    n_ = std::size_t{1} << depth_;
    for (int a = 0; a < 2; ++a) {
      const double extent = box.empty() ? 0.0 : box.hi[a] - box.lo[a];
      inv_[a] = extent > 0 && std::isfinite(extent) ? static_cast<double>(n_) / extent : 0.0;
    }
    nodes_.clear();
    nodes_.reserve(expected / kSplit * 2 + 1);
    nodes_.emplace_back();
    nodes_[0].level = depth_;
    items_.clear();
    items_.reserve(expected);
    stamp_.clear();
    round_ = 0;
  }

  void insert(const P2& a, const P2& b, std::uint32_t id) {
    if (id >= items_.size()) {
      items_.resize(id + 1);
      stamp_.resize(id + 1, 0);
    }
    Item& it = items_[id];
    std::size_t c0[2], c1[2];
    cell_range(std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]), std::max(a[1], b[1]), c0, c1);
    std::uint8_t l = 0;
    while (l < depth_ && (((c1[0] >> l) - (c0[0] >> l)) > 1 || ((c1[1] >> l) - (c0[1] >> l)) > 1)) ++l;
    it.level = l;
    for (int k = 0; k < 2; ++k) {
      it.c0[k] = static_cast<std::uint32_t>(c0[k]);
      it.c1[k] = static_cast<std::uint32_t>(c1[k]);
    }
    it.state = kLive;
    place(id);
  }

  void kill(std::uint32_t id) {
    Item& it = items_[id];
    if (it.state == kLive) count(id, -1);
    it.state = kDead;
  }

  void hide(std::uint32_t id, bool hidden) {
    Item& it = items_[id];
    if (hidden && it.state == kLive) {
      count(id, -1);
      it.state = kHidden;
    } else if (!hidden && it.state == kHidden) {
      count(id, +1);
      it.state = kLive;
    }
  }

  // Calls f(id) for every id whose nodes meet the box; stops early and answers false when f does.
  template <class F>
  bool query(const double lo[2], const double hi[2], F&& f) {
    ++round_;
    if (round_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      round_ = 1;
    }
    std::size_t q0[2], q1[2];
    cell_range(lo[0], lo[1], hi[0], hi[1], q0, q1);
    stack_.clear();
    stack_.push_back(0);
    while (!stack_.empty()) {
      const std::uint32_t at = stack_.back();
      stack_.pop_back();
      if (nodes_[at].live == 0) continue;
      if (!spend()) return false;
      if (!visit_node(nodes_[at].ids, f)) return false;
      const Node& nd = nodes_[at];
      if (!nd.split) continue;
      const std::uint8_t l = nd.level - 1;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t c = nd.child[k];
        if (c == 0) continue;
        const Node& ch = nodes_[c];
        if (ch.x < (q0[0] >> l) || ch.x > (q1[0] >> l) || ch.y < (q0[1] >> l) || ch.y > (q1[1] >> l)) continue;
        stack_.push_back(c);
      }
    }
    return true;
  }

 private:
  static constexpr std::uint8_t kLive = 0, kHidden = 1, kDead = 2;
  static constexpr std::uint8_t kDepth = 24;
  static constexpr std::size_t kSplit = 8;
  struct Item {
    std::uint32_t c0[2] = {0, 0}, c1[2] = {0, 0};  // cell range at the finest level
    std::uint8_t level = 0;
    std::uint8_t state = kDead;
  };
  struct Node {
    std::uint32_t child[4] = {0, 0, 0, 0};  // 0: none (the root is no one's child)
    std::uint32_t live = 0;
    std::uint32_t x = 0, y = 0;  // cell at its level
    std::uint8_t level = 0;
    bool split = false;
    std::vector<std::uint32_t> ids;
  };

  // Does the item's range meet cell (x, y) of level l?
  bool meets(const Item& it, std::uint8_t l, std::uint32_t x, std::uint32_t y) const noexcept {
    return (it.c0[0] >> l) <= x && x <= (it.c1[0] >> l) && (it.c0[1] >> l) <= y && y <= (it.c1[1] >> l);
  }

  std::uint32_t child(std::uint32_t n, int k) {
    if (nodes_[n].child[k] != 0) return nodes_[n].child[k];
    Node c;
    c.level = nodes_[n].level - 1;
    c.x = 2 * nodes_[n].x + static_cast<std::uint32_t>(k & 1);
    c.y = 2 * nodes_[n].y + static_cast<std::uint32_t>(k >> 1);
    const auto at = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(std::move(c));
    nodes_[n].child[k] = at;
    return at;
  }

  // Stores a live id in the nodes that cover it, counting it on the way down.
  void place(std::uint32_t id) {
    const Item it = items_[id];
    walk_.clear();
    walk_.push_back(0);
    while (!walk_.empty()) {
      const std::uint32_t n = walk_.back();
      walk_.pop_back();
      ++nodes_[n].live;
      if (!nodes_[n].split || nodes_[n].level == it.level) {
        nodes_[n].ids.push_back(id);
        if (!nodes_[n].split && nodes_[n].level > 0 && nodes_[n].ids.size() > kSplit) split(n);
        continue;
      }
      const std::uint8_t l = nodes_[n].level - 1;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t x = 2 * nodes_[n].x + static_cast<std::uint32_t>(k & 1);
        const std::uint32_t y = 2 * nodes_[n].y + static_cast<std::uint32_t>(k >> 1);
        if (meets(it, l, x, y)) walk_.push_back(child(n, k));
      }
    }
  }

  // A leaf past kSplit ids hands the ids that belong lower to its children (and so on down while a
  // child is still crowded); ids of its own level stay.
  void split(std::uint32_t first) {
    pending_.clear();
    pending_.push_back(first);
    while (!pending_.empty()) {
      const std::uint32_t n = pending_.back();
      pending_.pop_back();
      if (nodes_[n].split || nodes_[n].level == 0) continue;
      nodes_[n].split = true;
      std::vector<std::uint32_t> ids = std::move(nodes_[n].ids);
      nodes_[n].ids.clear();
      const std::uint8_t l = nodes_[n].level - 1;
      for (const std::uint32_t id : ids) {
        const Item& it = items_[id];
        if (it.state == kDead) continue;
        if (it.level > l) {
          nodes_[n].ids.push_back(id);
          continue;
        }
        for (int k = 0; k < 4; ++k) {
          const std::uint32_t x = 2 * nodes_[n].x + static_cast<std::uint32_t>(k & 1);
          const std::uint32_t y = 2 * nodes_[n].y + static_cast<std::uint32_t>(k >> 1);
          if (!meets(it, l, x, y)) continue;
          const std::uint32_t c = child(n, k);
          nodes_[c].ids.push_back(id);
          if (it.state == kLive) ++nodes_[c].live;
        }
      }
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t c = nodes_[n].child[k];
        if (c != 0 && nodes_[c].ids.size() > kSplit) pending_.push_back(c);
      }
    }
  }

  // Adds d to the live counts of the nodes the item is stored in and of every node above them.
  void count(std::uint32_t id, int d) {
    const Item& it = items_[id];
    walk_.clear();
    walk_.push_back(0);
    while (!walk_.empty()) {
      const std::uint32_t n = walk_.back();
      walk_.pop_back();
      nodes_[n].live += static_cast<std::uint32_t>(d);
      if (!nodes_[n].split || nodes_[n].level == it.level) continue;
      const std::uint8_t l = nodes_[n].level - 1;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t c = nodes_[n].child[k];
        if (c != 0 && meets(it, l, nodes_[c].x, nodes_[c].y)) walk_.push_back(c);
      }
    }
  }

  // The ids stored in one node, dropping the entries of killed ids on the way.
  template <class F>
  bool visit_node(std::vector<std::uint32_t>& ids, F& f) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < ids.size(); ++r) {
      const std::uint32_t id = ids[r];
      if (items_[id].state == kDead) continue;
      ids[w++] = id;
      if (stamp_[id] == round_) continue;
      stamp_[id] = round_;
      if (!spend() || !f(id)) {
        for (++r; r < ids.size(); ++r) ids[w++] = ids[r];
        ids.resize(w);
        return false;
      }
    }
    ids.resize(w);
    return true;
  }

  std::size_t cell_of(double v, int a) const noexcept {
    if (!(v == v)) return 0;
    const double t = (v - box_.lo[a]) * inv_[a];
    if (!(t > 0)) return 0;
    if (t >= static_cast<double>(n_ - 1)) return n_ - 1;
    return static_cast<std::size_t>(t);
  }
  void cell_range(double lx, double ly, double hx, double hy, std::size_t c0[2], std::size_t c1[2]) const noexcept {
    c0[0] = cell_of(lx, 0);
    c0[1] = cell_of(ly, 1);
    c1[0] = std::max(c0[0], cell_of(hx, 0));
    c1[1] = std::max(c0[1], cell_of(hy, 1));
    // A non-finite end spans the whole axis.
    if (!std::isfinite(lx) || !std::isfinite(hx)) {
      c0[0] = 0;
      c1[0] = n_ - 1;
    }
    if (!std::isfinite(ly) || !std::isfinite(hy)) {
      c0[1] = 0;
      c1[1] = n_ - 1;
    }
  }

  Box box_;
  std::uint8_t depth_ = 0;
  std::size_t n_ = 1;
  double inv_[2] = {0, 0};
  std::vector<Node> nodes_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t round_ = 0;
  std::vector<std::uint32_t> stack_, walk_, pending_;
};

// The rings of one plane and a grid over their edges: every original edge, and the edges of the
// rings simplified since (while their ring keeps its flag).
class PlaneGuard {
 public:
  PlaneGuard(const std::vector<Ring>& rings, const std::vector<Ring>& originals, const std::vector<bool>& keep)
      : rings_(rings), originals_(originals), keep_(keep) {
    Box box;
    std::size_t edges = 0;
    nonfinite_.assign(originals.size(), false);
    version_.assign(originals.size(), 0);
    ids_.assign(originals.size(), {});
    current_.assign(originals.size(), {});
    for (std::size_t r = 0; r < originals.size(); ++r) {
      for (const P2& p : originals[r]) {
        box.add(p);
        if (!finite(p)) nonfinite_[r] = true;
      }
      for (const P2& p : rings[r]) {
        box.add(p);
        if (!finite(p)) nonfinite_[r] = true;
      }
      edges += originals[r].size() + rings[r].size();
      if (nonfinite_[r]) ++nonfinite_count_;
    }
    grid_.init(box, edges);
    for (std::size_t r = 0; r < originals.size(); ++r) {
      add_ring_edges(originals[r], r, kOriginal);
      if (rings[r] != originals[r]) add_ring_edges(rings[r], r, 0);
    }
  }

  // After ring r was simplified: its current edges are replaced. Edges of an outdated version,
  // or of a ring that lost its flag, never stop a removal, so they leave the grid.
  void replace_current(std::size_t r) {
    ++version_[r];
    for (const std::uint32_t id : current_[r]) grid_.kill(id);
    current_[r].clear();
    if (rings_[r] != originals_[r] && keep_[r]) add_ring_edges(rings_[r], r, version_[r]);
  }

  // While ring r is being simplified its own edges never stop a removal: out of the grid's counts,
  // they no longer draw its queries down into the cells along the ring.
  void hide_ring(std::size_t r, bool hidden) {
    for (const std::uint32_t id : ids_[r]) grid_.hide(id, hidden);
    for (const std::uint32_t id : current_[r]) grid_.hide(id, hidden);
  }

  // Step 7 of the guard: may the chord (b, e) replace (b, c, e) of ring r as far as the other
  // rings are concerned?
  bool others_allow(std::size_t r, const P2& b, const P2& c, const P2& e, int s) {
    if (nonfinite_count_ > (nonfinite_[r] ? 1u : 0u)) return false;
    double lo[2], hi[2];
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min({b[a], c[a], e[a]});
      hi[a] = std::max({b[a], c[a], e[a]});
    }
    return grid_.query(lo, hi, [&](std::uint32_t id) {
      const Edge& ed = edges_[id];
      if (ed.ring == r) return true;
      if (ed.version != kOriginal && (ed.version != version_[ed.ring] || !keep_[ed.ring])) return true;
      const P2& o = ed.a;
      const P2& t = ed.b;
      if (!finite(o) || !finite(t)) return false;
      if (!outside_box(o, lo, hi) && topology::inside(b, c, e, o, s)) return false;
      return boxes_apart(b, e, o, t) || !math::geom2d::segments_intersect(pt(b), pt(e), pt(o), pt(t));
    });
  }

 private:
  static constexpr std::uint32_t kOriginal = std::numeric_limits<std::uint32_t>::max();
  struct Edge {
    P2 a, b;
    std::size_t ring;
    std::uint32_t version;
  };

  void add_ring_edges(const Ring& ring, std::size_t r, std::uint32_t version) {
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const P2& a = ring[i];
      const P2& b = ring[(i + 1) % ring.size()];
      const auto id = static_cast<std::uint32_t>(edges_.size());
      edges_.push_back({a, b, r, version});
      grid_.insert(a, b, id);
      (version == kOriginal ? ids_[r] : current_[r]).push_back(id);
    }
  }

  const std::vector<Ring>& rings_;
  const std::vector<Ring>& originals_;
  const std::vector<bool>& keep_;
  std::vector<bool> nonfinite_;
  std::size_t nonfinite_count_ = 0;
  std::vector<std::uint32_t> version_;
  std::vector<Edge> edges_;
  std::vector<std::vector<std::uint32_t>> ids_;      // each ring's original edges
  std::vector<std::vector<std::uint32_t>> current_;  // each ring's edges as it stands
  SegGrid grid_;
};

// The collinear removal of one ring, its alive points kept in a linked list with the lowest
// point, the non-finite count and a grid of its own points and edges kept up to date.
class Simplifier {
 public:
  Simplifier(const Ring& ring, std::size_t index, PlaneGuard& plane) : ring_(ring), index_(index), plane_(plane) {
    const std::size_t n = ring.size();
    prev_.resize(n);
    next_.resize(n);
    alive_.assign(n, true);
    alive_count_ = n;
    Box box;
    for (std::size_t i = 0; i < n; ++i) {
      prev_[i] = (i + n - 1) % n;
      next_[i] = (i + 1) % n;
      box.add(ring[i]);
      if (!finite(ring[i])) ++nonfinite_;
    }
    if (nonfinite_ == 0) {
      for (std::size_t i = 0; i < n; ++i) lowest_.insert({ring[i][0], ring[i][1], i});
    }
    box_ = box;
    edges_.init(box_, alive_count_);
    points_.init(box_, alive_count_);
    out_edge_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      add_edge(i, next_[i]);
      points_.insert(ring_[i], ring_[i], static_cast<std::uint32_t>(i));
    }
  }

  Ring run() {
    const std::size_t n = ring_.size();
    bool removed = true;
    while (removed && !spent()) {
      removed = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!alive_[i]) continue;
        if (!spend()) break;
        const std::size_t p = prev_[i], q = next_[i];
        if (i == p || i == q || p == q) continue;
        if (!removal_candidate(ring_[p], ring_[i], ring_[q]) || !admissible(i, p, q)) continue;
        remove(i);
        removed = true;
      }
    }
    Ring out;
    out.reserve(alive_count_);
    for (std::size_t i = 0; i < n; ++i) {
      if (alive_[i]) out.push_back(ring_[i]);
    }
    return out;
  }

 private:
  void add_edge(std::size_t j, std::size_t k) {
    const auto id = static_cast<std::uint32_t>(edge_ends_.size());
    edge_ends_.push_back({j, k});
    edges_.insert(ring_[j], ring_[k], id);
    out_edge_[j] = id;
  }

  // The removed point and its two edges leave the grids at once, so the queries along a long run
  // of removals never wade through its history.
  void remove(std::size_t i) {
    const std::size_t p = prev_[i], q = next_[i];
    alive_[i] = false;
    --alive_count_;
    next_[p] = q;
    prev_[q] = p;
    if (!finite(ring_[i])) --nonfinite_;
    lowest_.erase({ring_[i][0], ring_[i][1], i});
    points_.kill(static_cast<std::uint32_t>(i));
    edges_.kill(out_edge_[p]);
    edges_.kill(out_edge_[i]);
    add_edge(p, q);
  }

  // Orientation of the alive ring, without `excluded` when it names a point.
  int live_winding(std::size_t excluded) const {
    auto it = lowest_.begin();
    while (it != lowest_.end() && std::get<2>(*it) == excluded) ++it;
    if (it == lowest_.end()) return 0;
    const std::size_t low = std::get<2>(*it);
    std::size_t before = prev_[low], after = next_[low];
    if (before == excluded) before = prev_[before];
    if (after == excluded) after = next_[after];
    if (before == low || before == after) return 0;
    return sign_of(orient(ring_[before], ring_[low], ring_[after]));
  }

  bool admissible(std::size_t i, std::size_t p, std::size_t q) {
    if (alive_count_ < 4) return true;
    const P2& b = ring_[p];
    const P2& c = ring_[i];
    const P2& e = ring_[q];
    if (!finite(b) || !finite(c) || !finite(e) || b == e) return false;
    const double x = orient(b, c, e);
    if (x == 0) return math::geom2d::on_segment(pt(b), pt(e), pt(c));
    if (nonfinite_ > 0) return false;
    const int w = live_winding(std::numeric_limits<std::size_t>::max());
    if (w == 0 || live_winding(i) != w) return false;
    const int s = sign_of(x);
    double lo[2], hi[2];
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min({b[a], c[a], e[a]});
      hi[a] = std::max({b[a], c[a], e[a]});
    }
    // Own alive points inside the triangle (b, c, e).
    const bool points_clear = points_.query(lo, hi, [&](std::uint32_t j) {
      if (!alive_[j] || j == i || j == p || j == q) return true;
      return outside_box(ring_[j], lo, hi) || !topology::inside(b, c, e, ring_[j], s);
    });
    if (!points_clear) return false;
    // Own current edges (j, next j) against the chord, for j other than i and p.
    const bool edges_clear = edges_.query(lo, hi, [&](std::uint32_t id) {
      const auto [j, k] = edge_ends_[id];
      if (!alive_[j] || !alive_[k] || next_[j] != k || j == i || j == p) return true;
      return boxes_apart(b, e, ring_[j], ring_[k]) || !topology::chord_conflict(b, e, ring_[j], ring_[k]);
    });
    if (!edges_clear) return false;
    return plane_.others_allow(index_, b, c, e, s);
  }

  const Ring& ring_;
  std::size_t index_;
  PlaneGuard& plane_;
  std::vector<std::size_t> prev_, next_;
  std::vector<bool> alive_;
  std::size_t alive_count_ = 0;
  std::size_t nonfinite_ = 0;
  Box box_;
  std::set<std::tuple<double, double, std::size_t>> lowest_;
  SegGrid points_;
  SegGrid edges_;
  std::vector<std::pair<std::size_t, std::size_t>> edge_ends_;
  std::vector<std::uint32_t> out_edge_;  // the grid id of each alive point's edge to its next
};

// Whether the collinear removal could take a point of the ring at all: a ring without a candidate
// comes back as it is after one pass that counts a guard test per point.
bool has_removal_candidate(const Ring& ring) noexcept {
  const std::size_t n = ring.size();
  if (n <= 3) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (removal_candidate(ring[(i + n - 1) % n], ring[i], ring[(i + 1) % n])) return true;
  }
  return false;
}

// The guard tests the removal's one pass over a ring without a candidate counts.
void spend_candidate_free_pass(const Ring& ring) noexcept {
  if (ring.size() <= 3 || spent()) return;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (!spend()) break;
  }
}

Ring simplify_in(std::size_t ring_index, const Ring& ring, PlaneGuard& plane) {
  if (ring.size() <= 3) return ring;
  plane.hide_ring(ring_index, true);
  Ring out = Simplifier(ring, ring_index, plane).run();
  plane.hide_ring(ring_index, false);
  return out;
}

}  // namespace

GuardScope::GuardScope() noexcept {
  if (t_guard_depth++ == 0) t_guard_tests = 0;
}
GuardScope::~GuardScope() { --t_guard_depth; }
std::uint64_t GuardScope::tests() noexcept { return t_guard_tests; }

WeldResult weld_near_coincident_2d_tracked(const Ring& ring) {
  if (ring.size() <= 3) return {ring, {}};
  Box box;
  for (const P2& p : ring) box.add(p);
  double extent = 0.0;
  if (!box.empty()) {
    const double w = box.hi[0] - box.lo[0], h = box.hi[1] - box.lo[1];
    extent = std::isnan(h) ? w : std::max(w, h);
  } else {
    extent = std::numeric_limits<double>::quiet_NaN();
  }
  if (extent == 0.0 || !std::isfinite(extent)) return {ring, {}};
  const double t = std::min(std::ldexp(1.0, std::ilogb(extent) - 13), 0x1p-12);
  const double t2 = t * t;
  Ring kept;
  std::vector<Welded> records;
  std::size_t since_last_keep = 0;  // records made into the last kept point start here
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (i > 0 && dist2(ring[i], kept.back()) < t2) {
      records.push_back({kept.back(), ring[i], false});
      continue;
    }
    kept.push_back(ring[i]);
    since_last_keep = records.size();
  }
  if (kept.size() >= 2 && dist2(kept.back(), kept.front()) < t2) {
    const P2 first = kept.front(), last = kept.back();
    std::reverse(records.begin() + static_cast<std::ptrdiff_t>(since_last_keep), records.end());
    for (std::size_t r = since_last_keep; r < records.size(); ++r) {
      records[r].kept = first;
      records[r].removed_before = true;
    }
    records.push_back({first, last, true});
    kept.pop_back();
  }
  std::erase_if(records, [](const Welded& w) {
    return std::fabs(w.kept[0] - w.removed[0]) <= 1e-4 && std::fabs(w.kept[1] - w.removed[1]) <= 1e-4;
  });
  if (kept.size() < 3) return {ring, {}};
  return {std::move(kept), std::move(records)};
}

bool ring_is_noise(const Ring& ring, double min_area, double unit_scale) {
  const std::size_t n = ring.size();
  if (n < 3) return true;
  double twice = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const P2& a = ring[i];
    const P2& b = ring[(i + 1) % n];
    twice += a[0] * b[1] - a[1] * b[0];
  }
  const double area = std::fabs(twice) / 2.0;
  if (area < 1e-8) return true;
  if (area < min_area) {
    double perimeter = 0.0;
    for (std::size_t i = 0; i < n; ++i) perimeter += std::sqrt(dist2(ring[i], ring[(i + 1) % n]));
    if (perimeter * 0x1p-12 > 2.0 * area * unit_scale) return true;
  }
  return false;
}

namespace topology {

bool inside(const P2& a, const P2& b, const P2& c, const P2& p, int s) noexcept {
  for (const auto& [u, v] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}}) {
    const int o = sign_of(orient(*u, *v, p));
    if (o != 0 && o != s) return false;
  }
  return true;
}

namespace {
// q on the closed segment a-b: bounding box and exact collinearity.
bool on_closed(const P2& a, const P2& b, const P2& q) noexcept { return math::geom2d::on_segment(pt(a), pt(b), pt(q)); }
}  // namespace

bool chord_conflict(const P2& b, const P2& e, const P2& p, const P2& q) noexcept {
  if (!math::geom2d::segments_intersect(pt(b), pt(e), pt(p), pt(q))) return false;
  const bool p_end = p == b || p == e;
  const bool q_end = q == b || q == e;
  if (!p_end) {
    if (!q_end) return true;
    return chord_conflict(b, e, q, p);
  }
  const P2& other = p == b ? e : b;
  return on_closed(b, e, q) || on_closed(p, q, other);
}

}  // namespace topology

Ring simplify_with_guard(std::size_t ring_index, const std::vector<Ring>& rings, const std::vector<Ring>& originals,
                         const std::vector<bool>& keep) {
  PlaneGuard plane(rings, originals, keep);
  return simplify_in(ring_index, rings[ring_index], plane);
}

namespace regions {

std::vector<CleanShape> clean_shapes(const std::vector<std::vector<Ring>>& shapes, double area, double unit_scale) {
  std::vector<Ring> rings;
  std::vector<std::vector<Welded>> welds;
  std::vector<std::vector<std::size_t>> shape_rings(shapes.size());
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    for (const Ring& r : shapes[s]) {
      WeldResult w = weld_near_coincident_2d_tracked(r);
      shape_rings[s].push_back(rings.size());
      rings.push_back(std::move(w.ring));
      welds.push_back(std::move(w.welds));
    }
  }
  const double min_area = 1e-4 * area;
  std::vector<CleanShape> out;
  // Most planes' rings have no point near the line of its neighbours (a boolean's faces are rarely
  // more than a few corners): then no ring changes, and the guard over the plane's edges, the
  // costly part for such small rings, is not needed.
  if (std::none_of(rings.begin(), rings.end(), [](const Ring& r) { return has_removal_candidate(r); })) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      const auto& ids = shape_rings[s];
      if (ids.empty()) continue;
      const std::size_t outer = ids.front();
      spend_candidate_free_pass(rings[outer]);
      if (ring_is_noise(rings[outer], min_area, unit_scale)) continue;
      CleanShape shape;
      shape.outer = std::move(rings[outer]);
      shape.outer_welds = std::move(welds[outer]);
      for (std::size_t h = 1; h < ids.size(); ++h) {
        const std::size_t r = ids[h];
        spend_candidate_free_pass(rings[r]);
        if (ring_is_noise(rings[r], min_area, unit_scale)) continue;
        shape.holes.push_back(std::move(rings[r]));
        shape.hole_welds.push_back(std::move(welds[r]));
      }
      out.push_back(std::move(shape));
    }
    return out;
  }
  const std::vector<Ring> originals = rings;
  std::vector<bool> keep(rings.size(), true);
  PlaneGuard plane(rings, originals, keep);
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const auto& ids = shape_rings[s];
    if (ids.empty()) continue;
    const std::size_t outer = ids.front();
    rings[outer] = simplify_in(outer, rings[outer], plane);
    if (ring_is_noise(rings[outer], min_area, unit_scale)) keep[outer] = false;
    plane.replace_current(outer);
    if (!keep[outer]) {
      for (std::size_t h = 1; h < ids.size(); ++h) keep[ids[h]] = false;
      continue;
    }
    for (std::size_t h = 1; h < ids.size(); ++h) {
      const std::size_t r = ids[h];
      rings[r] = simplify_in(r, rings[r], plane);
      if (ring_is_noise(rings[r], min_area, unit_scale)) keep[r] = false;
      plane.replace_current(r);
    }
    CleanShape shape;
    shape.outer = rings[outer];
    shape.outer_welds = welds[outer];
    for (std::size_t h = 1; h < ids.size(); ++h) {
      if (!keep[ids[h]]) continue;
      shape.holes.push_back(rings[ids[h]]);
      shape.hole_welds.push_back(welds[ids[h]]);
    }
    out.push_back(std::move(shape));
  }
  return out;
}

}  // namespace regions

}  // namespace korvo::geometry::csg::consolidate::ring_ops
