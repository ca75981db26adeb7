// High-aspect sliver refinement: find long, thin triangles, rebuild the mesh welded and without
// degenerate triangles and, when asked, split the slivers' longest edges (and the neighbours
// across them) at snapped midpoints.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "facet_weld/internal.hpp"
#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/numeric.hpp"
#include "router/voids/prism_cut/box_tree.hpp"

namespace korvo::geometry::facet_weld {

namespace {

constexpr double kTiny = 1e-9;        // shorter edges make the aspect infinite
constexpr double kMaxAspect = 8.0;    // longest / shortest above this is a sliver
constexpr double kLoose = 4e-4;       // slack of the quick rejection on raw positions
constexpr double kNear = 4e-4;        // region growth for the confirmation and the splits
constexpr double kFar = 8e-4;         // region growth for the quick rejection
constexpr std::uint32_t kMaxRounds = 64;
constexpr std::size_t kMaxRegionSplits = 2048;

using Tri = std::array<std::size_t, 3>;
using Box = std::array<double, 6>;

double dist(const V3& a, const V3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Edges {
  double shortest, longest;
};
Edges edges_of(const V3& p0, const V3& p1, const V3& p2) {
  const double e0 = dist(p0, p1), e1 = dist(p1, p2), e2 = dist(p2, p0);
  return {std::fmin(std::fmin(e0, e1), e2), std::fmax(std::fmax(e0, e1), e2)};
}

bool strict_sliver(const Edges& e) { return !(e.shortest > kTiny) || e.longest / e.shortest > kMaxAspect; }
bool loose_sliver(const Edges& e) {
  return e.shortest - kLoose <= kTiny || e.longest + kLoose > kMaxAspect * (e.shortest - kLoose);
}

Box bbox(const V3& p0, const V3& p1, const V3& p2) {
  Box b;
  for (int k = 0; k < 3; ++k) {
    b[k] = std::fmin(std::fmin(p0[k], p1[k]), p2[k]);
    b[k + 3] = std::fmax(std::fmax(p0[k], p1[k]), p2[k]);
  }
  return b;
}

bool overlaps(const Box& b, const Box& r) {
  bool all = true;
  for (int k = 0; k < 3 && all; ++k) all = b[k] <= r[k + 3] && r[k] <= b[k + 3];
  return all;
}

// Region boxes searched through a tree, so that asking about every triangle costs about the
// regions it comes near rather than every region (a cut host has one region per opening). The
// tree only narrows the search: each box it offers is tested as a scan of the list would test it.
class RegionBoxes {
 public:
  RegionBoxes() = default;
  explicit RegionBoxes(std::vector<Box> boxes) : boxes_(boxes), tree_(std::move(boxes)) {}
  [[nodiscard]] bool empty() const noexcept { return boxes_.empty(); }
  [[nodiscard]] bool overlaps_any(const Box& b) const {
    return tree_.any(b, [&](std::uint32_t id) { return overlaps(b, boxes_[id]); });
  }

 private:
  std::vector<Box> boxes_;
  router::voids::prism_cut::BoxTree<3> tree_;
};

std::vector<Box> grown(std::span<const Region> regions, double by) {
  std::vector<Box> out;
  out.reserve(regions.size());
  for (const Region& r : regions) out.push_back({r[0] - by, r[1] - by, r[2] - by, r[3] + by, r[4] + by, r[5] + by});
  return out;
}

Mesh emit(const Mesh& input, const std::vector<V3>& p, const std::vector<Tri>& tris) {
  // Every triangle gets three vertices of its own: the arrays are sized once and written in place.
  Mesh out;
  out.positions.resize(9 * tris.size());
  out.normals.resize(9 * tris.size());
  out.indices.resize(3 * tris.size());
  float* position = out.positions.data();
  float* normal = out.normals.data();
  std::uint32_t* index = out.indices.data();
  std::uint32_t k = 0;
  for (const Tri& t : tris) {
    for (std::size_t c : t) {
      for (double x : p[c]) *position++ = static_cast<float>(x);
    }
    const V3 u{p[t[1]][0] - p[t[0]][0], p[t[1]][1] - p[t[0]][1], p[t[1]][2] - p[t[0]][2]};
    const V3 v{p[t[2]][0] - p[t[0]][0], p[t[2]][1] - p[t[0]][1], p[t[2]][2] - p[t[0]][2]};
    V3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (n2 == 0.0) {
      n = {0.0, 0.0, 1.0};
    } else {
      const double l = std::sqrt(n2);
      n = {n[0] / l, n[1] / l, n[2] / l};
    }
    for (int r = 0; r < 3; ++r) {
      for (double x : n) *normal++ = static_cast<float>(x);
    }
    *index++ = k;
    *index++ = k + 1;
    *index++ = k + 2;
    k += 3;
  }
  out.origin = input.origin;
  out.world_transform = input.world_transform;
  out.local_bounds = input.local_bounds;
  out.rtc_rebased = input.rtc_rebased;
  return out;
}

}  // namespace

namespace {

// The refinement of `mesh` near `regions` and, when `plain` is given, the plain rebuild of the
// whole mesh (no regions, no splits) into it: both start from the same weld and triangle list, so
// a caller weighing one against the other welds once.
std::optional<Mesh> refine_core(const Mesh& mesh, std::optional<std::span<const Region>> regions, bool refine,
                                std::optional<Mesh>* plain) {
  if (mesh.positions.size() < 9 || mesh.indices.size() < 6) return std::nullopt;
  const bool with_regions = regions.has_value();
  RegionBoxes near, far;
  if (with_regions) {
    near = RegionBoxes(grown(*regions, kNear));
    far = RegionBoxes(grown(*regions, kFar));
  }

  // Quick rejection on the raw positions: a loose sliver near the regions for the refinement, one
  // anywhere for the plain rebuild.
  const std::size_t vc = mesh.vertex_count();
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  auto raw = [&](std::uint32_t i) {
    const float* q = &mesh.positions[3 * std::size_t{i}];
    return V3{q[0], q[1], q[2]};
  };
  bool candidate = false;
  bool plain_candidate = plain == nullptr;  // settled when no plain rebuild is asked for
  for (std::size_t t = 0; t < whole && !(candidate && plain_candidate); t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const V3 p0 = raw(a), p1 = raw(b), p2 = raw(c);
    if (plain_candidate && (candidate || (with_regions && (far.empty() || !far.overlaps_any(bbox(p0, p1, p2))))))
      continue;
    const bool loose = loose_sliver(edges_of(p0, p1, p2));
    if (!plain_candidate) plain_candidate = loose;
    if (!candidate && (!with_regions || (!far.empty() && far.overlaps_any(bbox(p0, p1, p2))))) candidate = loose;
  }
  const bool plain_wanted = plain != nullptr && plain_candidate;
  if (!candidate && !plain_wanted) return std::nullopt;

  // Weld and build the triangle list without degenerate triangles.
  WeldedVertices welded = weld_vertices(mesh);
  std::vector<V3>& p = welded.positions;
  std::vector<Tri> tris;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const Tri w{welded.vertex_map[a], welded.vertex_map[b], welded.vertex_map[c]};
    if (w[0] == w[1] || w[1] == w[2] || w[0] == w[2]) continue;
    tris.push_back(w);
  }
  if (tris.empty()) return std::nullopt;

  auto in_near = [&](const Tri& t) { return near.overlaps_any(bbox(p[t[0]], p[t[1]], p[t[2]])); };
  if (plain_wanted && std::any_of(tris.begin(), tris.end(), [&](const Tri& t) {
        return strict_sliver(edges_of(p[t[0]], p[t[1]], p[t[2]]));
      })) {
    *plain = emit(mesh, p, tris);
  }
  if (!candidate) return std::nullopt;
  const bool confirmed = std::any_of(tris.begin(), tris.end(), [&](const Tri& t) {
    return strict_sliver(edges_of(p[t[0]], p[t[1]], p[t[2]])) && (!with_regions || in_near(t));
  });
  if (!confirmed) return std::nullopt;
  if (!refine) return emit(mesh, p, tris);

  // Each round splits, in edge order, the edges (of at most two triangles, none touched yet this
  // round) that are the longest edge of a sliver; without regions only the first. Only sliver edges
  // can be split, so they are kept in an ordered set and the edges' triangles in a hash map, both
  // changed where a split changes the mesh, instead of indexing every edge again each round. The
  // triangles keep their order through a list: a split triangle's two halves take its place.
  const auto key_of = [](std::size_t a, std::size_t b) {
    return std::uint64_t{std::min(a, b)} << 32 | std::uint64_t{std::max(a, b)};
  };
  struct EdgeUse {
    std::uint32_t count = 0;  // triangles using the edge; 0 once it is split
    std::array<std::uint32_t, 2> users{};
  };
  detail::FlatHashMap<std::uint64_t, EdgeUse, detail::SeededKeyHash> uses;
  uses.reserve(3 * tris.size() / 2 + 8);
  std::vector<std::uint32_t> after(tris.size());  // the next triangle in the output order
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t t = 0; t < tris.size(); ++t) after[t] = t + 1 < tris.size() ? static_cast<std::uint32_t>(t + 1) : kEnd;
  const auto add_use = [&](std::uint64_t k, std::uint32_t t) {
    EdgeUse& u = *uses.try_emplace(k, EdgeUse{}).first;
    if (u.count < 2) u.users[u.count] = t;
    ++u.count;
  };
  // Whether edge k is the longest edge of triangle t, a sliver the refinement may split.
  const auto splits_at = [&](std::uint32_t t, std::uint64_t k) {
    const Tri& tr = tris[t];
    const Edges e = edges_of(p[tr[0]], p[tr[1]], p[tr[2]]);
    if (!strict_sliver(e)) return false;
    if (with_regions && (!in_near(tr) || !(e.shortest > kTiny))) return false;
    const double len = dist(p[k >> 32], p[k & 0xffffffffU]);
    return std::fabs(len - e.longest) < kTiny;
  };
  std::set<std::uint64_t> candidates;
  // splits_at for each edge of t: whether t is a sliver the refinement may split is asked once
  // for its three edges, not once per edge.
  const auto add_candidates = [&](std::uint32_t t) {
    const Tri& tr = tris[t];
    const Edges e = edges_of(p[tr[0]], p[tr[1]], p[tr[2]]);
    if (!strict_sliver(e)) return;
    if (with_regions && (!in_near(tr) || !(e.shortest > kTiny))) return;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t key = key_of(tr[k], tr[(k + 1) % 3]);
      const double len = dist(p[key >> 32], p[key & 0xffffffffU]);
      if (std::fabs(len - e.longest) < kTiny) candidates.insert(key);
    }
  };
  for (std::size_t t = 0; t < tris.size(); ++t) {
    for (int e = 0; e < 3; ++e) add_use(key_of(tris[t][e], tris[t][(e + 1) % 3]), static_cast<std::uint32_t>(t));
  }
  for (std::size_t t = 0; t < tris.size(); ++t) add_candidates(static_cast<std::uint32_t>(t));

  bool changed = false;
  std::size_t total = 0;
  std::vector<std::uint32_t> touched_in(tris.size(), 0);  // the round that last touched the triangle
  std::vector<std::uint64_t> splits;
  for (std::uint32_t round = 1; round <= kMaxRounds; ++round) {
    splits.clear();
    for (auto it = candidates.begin(); it != candidates.end();) {
      const std::uint64_t k = *it;
      const EdgeUse* u = uses.find(k);
      // A split edge is gone, and an edge of three triangles stays one: neither comes back.
      if (u == nullptr || u->count == 0 || u->count > 2) {
        it = candidates.erase(it);
        continue;
      }
      const std::span<const std::uint32_t> users(u->users.data(), u->count);
      if (std::any_of(users.begin(), users.end(), [&](std::uint32_t t) { return touched_in[t] == round; })) {
        ++it;
        continue;
      }
      // A triangle that changed is a new one and enters its own edges again.
      if (std::none_of(users.begin(), users.end(), [&](std::uint32_t t) { return splits_at(t, k); })) {
        it = candidates.erase(it);
        continue;
      }
      splits.push_back(k);
      for (std::uint32_t t : users) touched_in[t] = round;
      ++it;
      if (!with_regions) break;
      if (total + splits.size() >= kMaxRegionSplits) break;
    }
    if (splits.empty()) break;

    for (const std::uint64_t k : splits) {
      const V3& a = p[k >> 32];
      const V3& b = p[k & 0xffffffffU];
      const std::size_t m = p.size();
      p.push_back({snap_to_grid16_f64((a[0] + b[0]) / 2), snap_to_grid16_f64((a[1] + b[1]) / 2),
                   snap_to_grid16_f64((a[2] + b[2]) / 2)});
      EdgeUse& split = *uses.find(k);
      const std::array<std::uint32_t, 2> users = split.users;
      const std::uint32_t count = split.count;
      split.count = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t t = users[i];
        const Tri tr = tris[t];
        int e = 0;
        while (key_of(tr[e], tr[(e + 1) % 3]) != k) ++e;
        const std::size_t va = tr[e], vb = tr[(e + 1) % 3], vo = tr[(e + 2) % 3];
        const auto half = static_cast<std::uint32_t>(tris.size());
        tris[t] = {va, m, vo};
        tris.push_back({m, vb, vo});
        after.push_back(after[t]);
        after[t] = half;
        touched_in.push_back(round);
        EdgeUse& bc = *uses.find(key_of(vb, vo));
        for (std::uint32_t j = 0; j < std::min<std::uint32_t>(bc.count, 2); ++j)
          if (bc.users[j] == t) bc.users[j] = half;
        add_use(key_of(va, m), t);
        add_use(key_of(m, vo), t);
        add_use(key_of(m, vb), half);
        add_use(key_of(vo, m), half);
        add_candidates(t);
        add_candidates(half);
      }
    }
    total += splits.size();
    changed = true;
    if (with_regions && total >= kMaxRegionSplits) break;
  }
  if (!changed) return std::nullopt;
  std::vector<Tri> ordered;
  ordered.reserve(tris.size());
  for (std::uint32_t t = 0; t != kEnd; t = after[t]) ordered.push_back(tris[t]);
  return emit(mesh, p, ordered);
}

}  // namespace

std::optional<Mesh> refine_high_aspect_slivers_impl(const Mesh& mesh, std::optional<std::span<const Region>> regions,
                                                    bool refine) {
  return refine_core(mesh, regions, refine, nullptr);
}

SliverRefinement refine_high_aspect_slivers_and_plain(const Mesh& mesh,
                                                      std::optional<std::span<const Region>> regions) {
  SliverRefinement out;
  out.refined = refine_core(mesh, regions, true, &out.plain);
  return out;
}

}  // namespace korvo::geometry::facet_weld
