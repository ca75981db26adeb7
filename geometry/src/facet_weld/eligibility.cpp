// Exact tests that decide whether a run may be projected patch by patch.
#include <array>
#include <cmath>
#include <unordered_map>

#include "facet_weld/internal.hpp"
#include "kernel/wide_int.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::facet_weld::eligibility {

namespace {

using GridPoint = std::array<std::int64_t, 3>;

// Chains all six coordinates, so the order of the endpoints changes the hash. Both directions of
// an edge still meet in one entry because use() puts the smaller endpoint first.
struct GridEdgeHash {
  std::size_t operator()(const std::pair<GridPoint, GridPoint>& e) const noexcept {
    std::uint64_t h = 0;
    for (std::int64_t v : e.first) h = detail::mix64(h ^ static_cast<std::uint64_t>(v));
    for (std::int64_t v : e.second) h = detail::mix64(h ^ static_cast<std::uint64_t>(v));
    return static_cast<std::size_t>(h);
  }
};
struct IndexEdgeHash {
  std::size_t operator()(const std::pair<std::size_t, std::size_t>& e) const noexcept {
    return static_cast<std::size_t>(detail::mix64(detail::mix64(e.first) ^ e.second));
  }
};

// How triangles run along one undirected edge: forward is the use from the smaller endpoint to the
// larger, backward the reverse.
struct Slots {
  bool forward = false;
  bool backward = false;
};

// Sets the slot of one directed use; false when it was already set.
template <class Map, class K>
bool use(Map& map, const K& from, const K& to) {
  // A use from 5 to 2 is stored under (2, 5) in the backward slot, one from 2 to 5 under the same
  // key in forward. Equal endpoints have no direction, so the caller refuses them first.
  const bool forward = from < to;
  Slots& s = map[forward ? std::make_pair(from, to) : std::make_pair(to, from)];
  bool& slot = forward ? s.forward : s.backward;
  if (slot) return false;
  slot = true;
  return true;
}

}  // namespace

// The plane is spanned by the first facet's corners, so the list must not be empty. There is no
// tolerance: a single corner off that plane refuses the patch.
bool patch_is_planar(std::span<const std::size_t> facets, const WeldState& state) {
  const V3& o = state.origin;
  auto rel = [&](std::size_t w) {
    const V3& p = state.welded.positions[w];
    return V3{p[0] - o[0], p[1] - o[1], p[2] - o[2]};
  };
  const auto& first = state.facets[facets.front()].corners;
  const V3 a = rel(first[0]), b = rel(first[1]), c = rel(first[2]);
  for (std::size_t f : facets) {
    for (std::size_t w : state.facets[f].corners) {
      const V3 p = rel(w);
      const double s = robust::orient3d(a.data(), b.data(), c.data(), p.data());
      if (s != 0.0) return false;  // a NaN counts as non-zero
    }
  }
  return true;
}

// Records each triangle's edges under two identities, raw positions on a 1/65536 grid and welded
// indices, and both must close. components::for_each keeps the answer in state.conformity, so this
// full pass runs at most once per weld.
bool source_is_conforming(const WeldState& state) {
  const Mesh& m = state.mesh;
  const auto& map = state.welded.vertex_map;
  const auto& welded = state.welded.positions;
  if (m.indices.empty() || m.indices.size() % 3 != 0 || m.positions.size() % 3 != 0 ||
      map.size() != m.vertex_count()) {
    return false;
  }
  std::unordered_map<std::pair<GridPoint, GridPoint>, Slots, GridEdgeHash> grid_edges;
  std::unordered_map<std::pair<std::size_t, std::size_t>, Slots, IndexEdgeHash> index_edges;
  grid_edges.reserve(m.indices.size());
  index_edges.reserve(m.indices.size());

  for (std::size_t t = 0; t < m.indices.size(); t += 3) {
    GridPoint g[3];
    std::size_t w[3];
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = m.indices[t + k];
      if (v >= map.size()) return false;
      w[k] = map[v];
      if (w[k] >= welded.size()) return false;
      for (double c : welded[w[k]]) {
        if (!std::isfinite(c)) return false;
      }
      for (int d = 0; d < 3; ++d) {
        const double s = std::round(static_cast<double>(m.positions[3 * v + d]) * 65536.0);
        // The cast below is undefined outside the int64 range, which holds -2^63 but not 2^63,
        // hence the uneven comparisons.
        if (!std::isfinite(s) || s < -kTwoPow63 || s >= kTwoPow63) return false;
        g[k][d] = static_cast<std::int64_t>(s);
      }
    }
    const auto n = kernel::exact_cross(g[0], g[1], g[2]);
    if (n[0].is_zero() && n[1].is_zero() && n[2].is_zero()) return false;

    // The welded triangle must not be collinear in every coordinate plane.
    constexpr int kPlanes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
    bool proper = false;
    for (const auto& pl : kPlanes) {
      const double a[2] = {welded[w[0]][pl[0]], welded[w[0]][pl[1]]};
      const double b[2] = {welded[w[1]][pl[0]], welded[w[1]][pl[1]]};
      const double c[2] = {welded[w[2]][pl[0]], welded[w[2]][pl[1]]};
      // One projection with area is enough. A triangle lying in the plane x = 1 collapses to a
      // line in xy but passes in yz.
      if (robust::orient2d(a, b, c) != 0.0) {
        proper = true;
        break;
      }
    }
    if (!proper) return false;

    for (int e = 0; e < 3; ++e) {
      const GridPoint& ga = g[e];
      const GridPoint& gb = g[(e + 1) % 3];
      if (ga == gb || !use(grid_edges, ga, gb)) return false;
      const std::size_t wa = w[e], wb = w[(e + 1) % 3];
      if (wa == wb || !use(index_edges, wa, wb)) return false;
    }
  }
  // use() has already refused a repeated direction, so both flags together mean exactly two
  // triangles crossing the edge in opposite directions; a boundary edge has only one flag.
  for (const auto& [e, s] : grid_edges) {
    if (!s.forward || !s.backward) return false;
  }
  for (const auto& [e, s] : index_edges) {
    if (!s.forward || !s.backward) return false;
  }
  return true;
}

}  // namespace korvo::geometry::facet_weld::eligibility
