// High-aspect sliver refinement: find long, thin triangles, rebuild the mesh welded and without
// degenerate triangles and, when asked, split the slivers' longest edges (and the neighbours
// across them) at snapped midpoints.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "facet_weld/internal.hpp"
#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/numeric.hpp"

namespace korvo::geometry::facet_weld {

namespace {

constexpr double kTiny = 1e-9;        // shorter edges make the aspect infinite
constexpr double kMaxAspect = 8.0;    // longest / shortest above this is a sliver
constexpr double kLoose = 4e-4;       // slack of the quick rejection on raw positions
constexpr double kNear = 4e-4;        // region growth for the confirmation and the splits
constexpr double kFar = 8e-4;         // region growth for the quick rejection
constexpr int kMaxRounds = 64;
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

bool overlaps_any(const Box& b, const std::vector<Box>& boxes) {
  for (const Box& r : boxes) {
    bool all = true;
    for (int k = 0; k < 3 && all; ++k) all = b[k] <= r[k + 3] && r[k] <= b[k + 3];
    if (all) return true;
  }
  return false;
}

std::vector<Box> grown(std::span<const Region> regions, double by) {
  std::vector<Box> out;
  out.reserve(regions.size());
  for (const Region& r : regions) out.push_back({r[0] - by, r[1] - by, r[2] - by, r[3] + by, r[4] + by, r[5] + by});
  return out;
}

Mesh emit(const Mesh& input, const std::vector<V3>& p, const std::vector<Tri>& tris) {
  Mesh out = Mesh::with_capacity(3 * tris.size(), 3 * tris.size());
  for (const Tri& t : tris) {
    const auto k = static_cast<std::uint32_t>(out.vertex_count());
    for (std::size_t c : t) {
      for (double x : p[c]) out.positions.push_back(static_cast<float>(x));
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
      for (double x : n) out.normals.push_back(static_cast<float>(x));
    }
    out.indices.insert(out.indices.end(), {k, k + 1, k + 2});
  }
  out.origin = input.origin;
  out.world_transform = input.world_transform;
  out.local_bounds = input.local_bounds;
  out.rtc_rebased = input.rtc_rebased;
  return out;
}

}  // namespace

std::optional<Mesh> refine_high_aspect_slivers_impl(const Mesh& mesh, std::optional<std::span<const Region>> regions,
                                                    bool refine) {
  if (mesh.positions.size() < 9 || mesh.indices.size() < 6) return std::nullopt;
  const bool with_regions = regions.has_value();
  std::vector<Box> near, far;
  if (with_regions) {
    near = grown(*regions, kNear);
    far = grown(*regions, kFar);
  }

  // Quick rejection on the raw positions.
  const std::size_t vc = mesh.vertex_count();
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  auto raw = [&](std::uint32_t i) {
    const float* q = &mesh.positions[3 * std::size_t{i}];
    return V3{q[0], q[1], q[2]};
  };
  bool candidate = false;
  for (std::size_t t = 0; t < whole && !candidate; t += 3) {
    const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    if (a >= vc || b >= vc || c >= vc) continue;
    const V3 p0 = raw(a), p1 = raw(b), p2 = raw(c);
    if (with_regions && (far.empty() || !overlaps_any(bbox(p0, p1, p2), far))) continue;
    candidate = loose_sliver(edges_of(p0, p1, p2));
  }
  if (!candidate) return std::nullopt;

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

  auto in_near = [&](const Tri& t) { return overlaps_any(bbox(p[t[0]], p[t[1]], p[t[2]]), near); };
  const bool confirmed = std::any_of(tris.begin(), tris.end(), [&](const Tri& t) {
    return strict_sliver(edges_of(p[t[0]], p[t[1]], p[t[2]])) && (!with_regions || in_near(t));
  });
  if (!confirmed) return std::nullopt;
  if (!refine) return emit(mesh, p, tris);

  bool changed = false;
  std::size_t total = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    using EdgeKey = std::pair<std::size_t, std::size_t>;
    std::map<EdgeKey, std::vector<std::size_t>> edge_map;
    for (std::size_t t = 0; t < tris.size(); ++t) {
      for (int e = 0; e < 3; ++e) {
        const std::size_t a = tris[t][e], b = tris[t][(e + 1) % 3];
        edge_map[{std::min(a, b), std::max(a, b)}].push_back(t);
      }
    }
    if (edge_map.empty()) break;
    std::set<std::size_t> touched;
    std::vector<EdgeKey> splits;
    for (const auto& [key, users] : edge_map) {
      if (users.size() > 2) continue;
      if (std::any_of(users.begin(), users.end(), [&](std::size_t t) { return touched.count(t) != 0; })) continue;
      const double len = dist(p[key.first], p[key.second]);
      for (std::size_t t : users) {
        const Tri& tr = tris[t];
        const Edges e = edges_of(p[tr[0]], p[tr[1]], p[tr[2]]);
        if (!strict_sliver(e)) continue;
        if (with_regions && (!in_near(tr) || !(e.shortest > kTiny))) continue;
        if (!(std::fabs(len - e.longest) < kTiny)) continue;
        splits.push_back(key);
        for (std::size_t u : users) touched.insert(u);
        break;
      }
      if (!with_regions && !splits.empty()) break;
      if (with_regions && total + splits.size() >= kMaxRegionSplits) break;
    }
    if (splits.empty()) break;

    std::map<EdgeKey, std::size_t> midpoint;
    for (const EdgeKey& k : splits) {
      const V3& a = p[k.first];
      const V3& b = p[k.second];
      midpoint[k] = p.size();
      p.push_back({snap_to_grid16_f64((a[0] + b[0]) / 2), snap_to_grid16_f64((a[1] + b[1]) / 2),
                   snap_to_grid16_f64((a[2] + b[2]) / 2)});
    }
    std::vector<Tri> next;
    next.reserve(tris.size() + 2 * splits.size());
    for (std::size_t t = 0; t < tris.size(); ++t) {
      const Tri& tr = tris[t];
      if (touched.count(t) == 0) {
        next.push_back(tr);
        continue;
      }
      bool done = false;
      for (int e = 0; e < 3 && !done; ++e) {
        const std::size_t a = tr[e], b = tr[(e + 1) % 3], c = tr[(e + 2) % 3];
        const auto it = midpoint.find({std::min(a, b), std::max(a, b)});
        if (it == midpoint.end()) continue;
        const std::size_t m = it->second;
        next.push_back({a, m, c});
        next.push_back({m, b, c});
        done = true;
      }
      if (!done) next.push_back(tr);
    }
    tris = std::move(next);
    total += splits.size();
    changed = true;
    if (with_regions && total >= kMaxRegionSplits) break;
  }
  if (!changed) return std::nullopt;
  return emit(mesh, p, tris);
}

}  // namespace korvo::geometry::facet_weld
