/*
 * Answers the questions asked before a cutter corner is moved: which host planes it must stay on,
 * how the host's edges are used, and whether two host faces are joined by a nearly flat patch.
 * Exact predicates decide the incidences and edges; checked_band alone uses a tolerance. Guard
 * builds its edge index and corner adjacency on first need and keeps them for later calls. Work is
 * charged to the incidence budget in Edges::make, checked_band and Guard::separate, and a trip is
 * passed up as nullopt, null or 2, never as a yes or no.
 */
#include "kernel/plane_weld/incidence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/predicates.hpp"
#include "kernel/retriangulate/projection_axis.hpp"

namespace korvo::geometry::kernel::plane_weld {

namespace {
double o3(const Point3& a, const Point3& b, const Point3& c, const Point3& d) noexcept {
  return robust::orient3d(a.data(), b.data(), c.data(), d.data());
}
ImplicitPoint ex(const Point3& p) noexcept { return ImplicitPoint::make_explicit(p); }
std::array<std::uint64_t, 3> bits_of(const Point3& p) noexcept {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}
bool finite_tri(const Triangle3& t) noexcept { return finite3(t[0]) && finite3(t[1]) && finite3(t[2]); }
}  // namespace

near_band::VertexKey positive_zero_key(const Point3& p) noexcept {
  // Adding 0.0 turns -0.0 into +0.0 and leaves other finite values alone, so corners that compare
  // equal share one key.
  return near_band::vertex_key({p[0] + 0.0, p[1] + 0.0, p[2] + 0.0});
}

// ---- Exact face incidences ----

ExactFaceIncidences ExactFaceIncidences::make(std::span<const Triangle3> cutter, std::span<const Triangle3> host) {
  return make(cutter, host, broadphase::Bvh::build(host));
}

// The tree must be built from this same host, since its candidates are used as indices into it.
ExactFaceIncidences ExactFaceIncidences::make(std::span<const Triangle3> cutter, std::span<const Triangle3> host,
                                              const broadphase::Bvh& tree) {
  ExactFaceIncidences out;
  if (tree.empty()) return out;
  std::vector<std::uint32_t> cand;
  for (const Triangle3& t : cutter) {
    cand.clear();
    tree.descend(tree.root(), broadphase::triangle_box(t), cand);
    // Ascending order makes the lowest matching host triangle win, whatever order the tree was
    // walked in.
    std::sort(cand.begin(), cand.end());
    for (const std::uint32_t h : cand) {
      const Triangle3& H = host[h];
      if (o3(H[0], H[1], H[2], t[0]) != 0.0 || o3(H[0], H[1], H[2], t[1]) != 0.0 || o3(H[0], H[1], H[2], t[2]) != 0.0) {
        continue;
      }
      const auto [axis, sh] = retriangulate::projection_axis(H[0], H[1], H[2]);
      // A collinear H gives zero for every point in the plane test above, so that test cannot
      // reject it; without a projection axis it is skipped here.
      if (axis == retriangulate::kNoAxis) continue;
      const Sign st = predicates::orient2d_any(ex(t[0]), ex(t[1]), ex(t[2]), axis);
      if (st == Sign::Zero) continue;
      // Two triangles in one plane are apart when some edge of either has no corner of the other
      // strictly on its inner side. Corners on the edge line do not count, so triangles that only
      // touch along an edge or at a corner are separated.
      bool separated = false;
      for (int e = 0; e < 3 && !separated; ++e) {
        bool any = false;
        for (int c = 0; c < 3 && !any; ++c) {
          any = predicates::orient2d_any(ex(H[e]), ex(H[(e + 1) % 3]), ex(t[c]), axis) == sh;
        }
        separated = !any;
      }
      for (int e = 0; e < 3 && !separated; ++e) {
        bool any = false;
        for (int c = 0; c < 3 && !any; ++c) {
          any = predicates::orient2d_any(ex(t[e]), ex(t[(e + 1) % 3]), ex(H[c]), axis) == st;
        }
        separated = !any;
      }
      if (separated) continue;
      for (const Point3& c : t) {
        auto& list = out.map_[positive_zero_key(c)];
        if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
      }
      break;
    }
  }
  return out;
}

const std::vector<std::uint32_t>* ExactFaceIncidences::of(const Point3& corner) const {
  return map_.find(positive_zero_key(corner));
}

// The source must be the corner's position as it was in the cutter given to make, since it is the
// lookup key; a corner with no record may move anywhere. The test is against each triangle's
// plane, so p may slide past the triangle's border.
bool ExactFaceIncidences::admits(const Point3& source, const Point3& p, std::span<const Triangle3> host) const {
  const std::vector<std::uint32_t>* list = of(source);
  if (!list) return true;
  for (const std::uint32_t h : *list) {
    const Triangle3& H = host[h];
    if (o3(H[0], H[1], H[2], p) != 0.0) return false;
  }
  return true;
}

// ---- Edge index ----

Edges::Key Edges::key(const Point3& a, const Point3& b) noexcept {
  auto ka = bits_of(a), kb = bits_of(b);
  if (kb < ka) std::swap(ka, kb);
  return {ka[0], ka[1], ka[2], kb[0], kb[1], kb[2]};
}

std::optional<Edges> Edges::make(std::span<const Triangle3> tris) {
  Edges out;
  bool sound = true;
  for (const Triangle3& t : tris) {
    if (incidence_work::spend(7)) return std::nullopt;
    if (!finite_tri(t)) {
      sound = false;
    } else {
      // A triangle has area if any of its three axis projections does. One lying in the plane x =
      // 0 is flat in the first two pairs and only shows its area in the third. An unsound triangle
      // still records its edges; it only rules out closure.
      bool any = false;
      const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
      for (const auto& pr : pairs) {
        const double a[2] = {t[0][pr[0]], t[0][pr[1]]}, b[2] = {t[1][pr[0]], t[1][pr[1]]},
                     c[2] = {t[2][pr[0]], t[2][pr[1]]};
        if (robust::orient2d(a, b, c) != 0.0) {
          any = true;
          break;
        }
      }
      sound = sound && any;
    }
    for (int e = 0; e < 3; ++e) {
      const Point3& a = t[e];
      const Point3& b = t[(e + 1) % 3];
      if (bits_of(a) == bits_of(b)) continue;
      const Key k = key(a, b);
      auto [edge, fresh] = out.map_.try_emplace(k, Edge{a, b, {}, false});
      // Keys are listed as first seen, so walking the edges does not depend on the seeded hash.
      if (fresh) out.order_.push_back(k);
      const EdgeUse use{bits_of(a) < bits_of(b), t[(e + 2) % 3]};
      if (!edge->uses[0]) edge->uses[0] = use;
      else if (!edge->uses[1]) edge->uses[1] = use;
      else edge->third = true;
    }
  }
  bool closed = sound && !out.order_.empty();
  for (const Key& k : out.order_) {
    if (!closed) break;
    const Edge* e = out.map_.find(k);
    closed = e->uses[0] && e->uses[1] && !e->third && e->uses[0]->forward != e->uses[1]->forward;
  }
  out.closed_ = closed;
  return out;
}

bool on_segment(const Point3& a, const Point3& b, const Point3& p) noexcept {
  for (int k = 0; k < 3; ++k) {
    // The negated test also turns away a NaN in p; both endpoints count as on the segment.
    if (!(p[k] >= std::min(a[k], b[k]) && p[k] <= std::max(a[k], b[k]))) return false;
  }
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pr : pairs) {
    const double x[2] = {a[pr[0]], a[pr[1]]}, y[2] = {b[pr[0]], b[pr[1]]}, z[2] = {p[pr[0]], p[pr[1]]};
    if (robust::orient2d(x, y, z) != 0.0) return false;
  }
  return true;
}

bool is_arris(const Edge& e) noexcept {
  if (!e.uses[0] || !e.uses[1] || e.third || e.uses[0]->forward == e.uses[1]->forward) return false;
  if (!finite3(e.a) || !finite3(e.b) || !finite3(e.uses[0]->wing) || !finite3(e.uses[1]->wing)) return false;
  // Zero means all four points share a plane, so faces folded flat onto each other are no arris
  // either.
  const double o = o3(e.a, e.b, e.uses[0]->wing, e.uses[1]->wing);
  return std::isfinite(o) && o != 0.0;
}

std::uint8_t checked_band(const selection::Face& a, const selection::Face& b) noexcept {
  if (incidence_work::spend(3)) return 2;
  for (const Point3& q : a.tri) {
    const double v = b.plane_value(q);
    const double d = v * v / b.norm_sq;
    // Written so that a NaN distance counts as outside the band. The test is one-way: a's corners
    // against b's plane.
    if (!(d <= b.band_sq)) return 0;
  }
  return 1;
}

// ---- Guard ----

const Edges* Guard::host_edges() {
  if (!edges_ && !edges_failed_) {
    edges_ = Edges::make(host_);
    // A failed build is remembered, so this guard does not try it again.
    edges_failed_ = !edges_;
  }
  return edges_ ? &*edges_ : nullptr;
}

std::uint8_t Guard::closed_edge_incidence() {
  const Edges* e = host_edges();
  if (!e) return 2;
  return e->closed() ? 1 : 0;
}

// Floods outward from face s across shared corners. Reaching a target means joined; any other face
// is crossed only if it lies in the band of s or of a target. With s = 0 and target 5, face 3
// touching both joins them if it passes a band test, and otherwise does not. Only the last full
// answer is cached; a trip is not.
std::uint8_t Guard::separate(std::size_t s, const std::vector<std::size_t>& targets) {
  if (incidence_work::spend(targets.size())) return 2;
  if (cached_s_ && *cached_s_ == s && cached_targets_ == targets) return cached_answer_;
  if (!adjacency_) {
    adjacency_.emplace();
    for (std::uint32_t f = 0; f < faces_.size(); ++f) {
      for (const Point3& c : faces_[f].tri) {
        if (incidence_work::spend(1)) {
          // A half-built map would hide neighbours from later calls, so it is dropped.
          adjacency_.reset();
          return 2;
        }
        auto& list = (*adjacency_)[positive_zero_key(c)];
        // Faces are added in ascending order, so checking the last entry is enough to avoid
        // duplicates.
        if (list.empty() || list.back() != f) list.push_back(f);
      }
    }
  }
  std::vector<std::size_t> stack{s};
  std::vector<std::uint8_t> seen_face(faces_.size(), 0);
  seen_face[s] = 1;
  near_band::VertexSet seen_corner;
  std::uint8_t answer = 1;
  while (!stack.empty() && answer == 1) {
    const std::size_t f = stack.back();
    stack.pop_back();
    for (const Point3& c : faces_[f].tri) {
      if (incidence_work::spend(1)) return 2;
      if (!seen_corner.try_emplace(positive_zero_key(c), 1).second) continue;
      const auto* list = adjacency_->find(positive_zero_key(c));
      if (!list) continue;
      for (const std::uint32_t u : *list) {
        if (incidence_work::spend(1)) return 2;
        if (seen_face[u]) continue;
        seen_face[u] = 1;
        // Tested before the band, so a target touching the patch counts as joined however it is
        // tilted.
        if (std::find(targets.begin(), targets.end(), u) != targets.end()) {
          answer = 0;
          break;
        }
        std::uint8_t in = checked_band(faces_[u], faces_[s]);
        if (in == 2) return 2;
        for (std::size_t k = 0; in == 0 && k < targets.size(); ++k) {
          in = checked_band(faces_[u], faces_[targets[k]]);
          if (in == 2) return 2;
        }
        if (in == 1) stack.push_back(u);
      }
      if (answer == 0) break;
    }
  }
  cached_s_ = s;
  cached_targets_ = targets;
  cached_answer_ = answer;
  return answer;
}

}  // namespace korvo::geometry::kernel::plane_weld
