#include "router/voids/prism_cut/crowd_refine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>

#include "router/voids/prism_cut/keys.hpp"

namespace korvo::geometry::router::voids::prism_cut::crowd_refine {

namespace {

using Box = BoxTree<3>::Box;
using EdgeKey = std::array<std::uint64_t, 6>;
using ptri::PTri;

constexpr std::uint32_t kNone = 0xffffffffU;
// An edge that more than two triangles share: splitting it on two sides would leave the others
// with a T-junction, so it is never split.
constexpr std::uint32_t kShared = 0xfffffffeU;
// Splits per prism beyond the host's own triangles: a face crowded by n prisms needs a few
// triangles per prism, and the budget only has to stop inputs that would keep splitting.
constexpr std::size_t kBudgetPerPrism = 64;

// The edge from a to b, the same key from either side.
EdgeKey edge_key(const Vector3& a, const Vector3& b) {
  const auto ka = bits_of(a), kb = bits_of(b);
  const auto& lo = ka <= kb ? ka : kb;
  const auto& hi = ka <= kb ? kb : ka;
  return {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
}

struct Node {
  PTri t;
  std::array<std::uint32_t, 2> child{kNone, kNone};
  bool alive = true;
};

class Refiner {
 public:
  Refiner(std::vector<PTri> tris, std::span<const Box> reach, std::size_t crowd)
      : tree_(std::vector<Box>(reach.begin(), reach.end())), crowd_(crowd), original_(tris.size()) {
    least_.reserve(reach.size());
    for (const Box& b : reach) least_.push_back(std::min({b[3] - b[0], b[4] - b[1], b[5] - b[2]}));
    budget_ = tris.size() + kBudgetPerPrism * reach.size();
    nodes_.reserve(tris.size());
    for (PTri& t : tris) nodes_.push_back({std::move(t)});
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) link(i);
    live_ = nodes_.size();
  }

  void run() {
    std::deque<std::uint32_t> queue;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) queue.push_back(i);
    while (!queue.empty() && live_ < budget_) {
      const std::uint32_t id = queue.front();
      queue.pop_front();
      if (!nodes_[id].alive || !crowded(nodes_[id].t)) continue;
      const std::size_t before = nodes_.size();
      split_with_neighbours(id);
      for (std::size_t k = before; k < nodes_.size(); ++k) queue.push_back(static_cast<std::uint32_t>(k));
    }
  }

  // Every original triangle replaced by the leaves under it, in order.
  std::vector<PTri> leaves() const {
    std::vector<PTri> out;
    out.reserve(live_);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t i = 0; i < original_; ++i) {
      stack.push_back(i);
      while (!stack.empty()) {
        const Node& n = nodes_[stack.back()];
        stack.pop_back();
        if (n.child[0] == kNone) {
          out.push_back(n.t);
          continue;
        }
        stack.push_back(n.child[1]);
        stack.push_back(n.child[0]);
      }
    }
    return out;
  }

 private:
  // Whether more than crowd_ prism boxes meet the triangle's box and the triangle is still larger
  // than half the least extent of one of them.
  bool crowded(const PTri& t) const {
    const ptri::Aabb a = t.aabb();
    const Box q{a.min.x, a.min.y, a.min.z, a.max.x, a.max.y, a.max.z};
    for (double c : q) {
      if (!std::isfinite(c)) return false;
    }
    std::size_t count = 0;
    double least = INFINITY;
    const bool many = tree_.any(q, [&](std::uint32_t id) {
      least = std::fmin(least, least_[id]);
      return ++count > crowd_;
    });
    if (!many) return false;
    const int k = longest_edge(t);
    return (t.p[(k + 1) % 3] - t.p[k]).norm() > 0.5 * least;
  }

  // The longest edge (k from p[k] to p[k + 1]); ties go to the larger key, so that neighbours
  // agree on which of two equal edges is the longest.
  static int longest_edge(const PTri& t) {
    int best = 0;
    double best_len = -1.0;
    EdgeKey best_key{};
    for (int k = 0; k < 3; ++k) {
      const double len = (t.p[(k + 1) % 3] - t.p[k]).norm_squared();
      const EdgeKey key = edge_key(t.p[k], t.p[(k + 1) % 3]);
      if (len > best_len || (len == best_len && key > best_key)) {
        best = k;
        best_len = len;
        best_key = key;
      }
    }
    return best;
  }

  void link(std::uint32_t id) {
    const PTri& t = nodes_[id].t;
    for (int k = 0; k < 3; ++k) {
      auto [slot, fresh] = edges_.try_emplace(edge_key(t.p[k], t.p[(k + 1) % 3]), {kNone, kNone});
      auto& s = *slot;
      if (s[0] == kShared) continue;
      if (s[0] == kNone) {
        s[0] = id;
      } else if (s[1] == kNone) {
        s[1] = id;
      } else {
        s = {kShared, kShared};
      }
    }
  }

  void unlink(std::uint32_t id) {
    const PTri& t = nodes_[id].t;
    for (int k = 0; k < 3; ++k) {
      auto* s = edges_.find(edge_key(t.p[k], t.p[(k + 1) % 3]));
      if (s == nullptr || (*s)[0] == kShared) continue;
      if ((*s)[0] == id) {
        (*s)[0] = (*s)[1];
        (*s)[1] = kNone;
      } else if ((*s)[1] == id) {
        (*s)[1] = kNone;
      }
    }
  }

  // Whether every edge has a length and the triangle a plane: only those are split.
  static bool splittable(const PTri& t) {
    for (int k = 0; k < 3; ++k) {
      if (!((t.p[(k + 1) % 3] - t.p[k]).norm_squared() > 0.0)) return false;
    }
    return (t.p[1] - t.p[0]).cross(t.p[2] - t.p[0]).norm_squared() > 0.0;
  }

  // Splits triangle id at the point m of its edge k (from p[k] to p[k + 1]).
  void bisect(std::uint32_t id, int k, const Vector3& m) {
    unlink(id);
    const PTri t = nodes_[id].t;
    const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
    const Vector3 nm = (t.n[k] + t.n[k1]) * 0.5;
    PTri a, b;
    a.p = {t.p[k], m, t.p[k2]};
    a.n = {t.n[k], nm, t.n[k2]};
    b.p = {m, t.p[k1], t.p[k2]};
    b.n = {nm, t.n[k1], t.n[k2]};
    const auto ia = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({a});
    nodes_.push_back({b});
    nodes_[id].alive = false;
    nodes_[id].child = {ia, ia + 1};
    link(ia);
    link(ia + 1);
    ++live_;
  }

  // Splits the triangle on its longest edge. When the triangle across that edge has a longer
  // one, that triangle is split first (and so on along the chain of ever longer edges), until the
  // two triangles of an edge both have it as their longest and are split together at its middle.
  // Every step splits both sides of one edge, so the triangles stay conforming; when a chain
  // meets an edge it may not split, it stops there.
  void split_with_neighbours(std::uint32_t target) {
    std::vector<std::uint32_t> path{target};
    // Each step lengthens the edge under work, so a chain is short; the bound only guards it.
    std::size_t steps = 0;
    while (!path.empty() && ++steps < 4096 && live_ < budget_) {
      const std::uint32_t s = path.back();
      if (!nodes_[s].alive) {
        path.pop_back();
        continue;
      }
      const PTri& t = nodes_[s].t;
      if (!splittable(t)) return;
      const int k = longest_edge(t);
      const Vector3 a = t.p[k], b = t.p[(k + 1) % 3];
      const EdgeKey key = edge_key(a, b);
      const auto* slot = edges_.find(key);
      if (slot == nullptr || (*slot)[0] == kShared) return;
      const std::uint32_t other = (*slot)[0] == s ? (*slot)[1] : (*slot)[0];
      // The sum is the same from both sides, so both triangles get the bit-identical point.
      const Vector3 m = (a + b) * 0.5;
      if (other == kNone) {
        bisect(s, k, m);
        path.pop_back();
        continue;
      }
      const PTri& u = nodes_[other].t;
      if (!splittable(u)) return;
      const int ku = longest_edge(u);
      if (edge_key(u.p[ku], u.p[(ku + 1) % 3]) == key) {
        bisect(s, k, m);
        bisect(other, ku, m);
        path.pop_back();
        continue;
      }
      path.push_back(other);
    }
  }

  BoxTree<3> tree_;
  std::vector<double> least_;
  std::size_t crowd_;
  std::size_t original_;
  std::size_t budget_ = 0;
  std::size_t live_ = 0;
  std::vector<Node> nodes_;
  WordsMap<6, std::array<std::uint32_t, 2>> edges_;
};

}  // namespace

std::vector<PTri> refine_crowded(std::vector<PTri> tris, std::span<const Box> reach, std::size_t crowd) {
  if (reach.size() <= crowd || tris.empty()) return tris;
  Refiner r(std::move(tris), reach, crowd);
  r.run();
  return r.leaves();
}

}  // namespace korvo::geometry::router::voids::prism_cut::crowd_refine
