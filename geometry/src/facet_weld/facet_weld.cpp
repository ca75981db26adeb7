// Near-coplanar facet welding: group facets by orientation and offset, fit a plane per run (or per
// exactly planar patch), and pull vertices onto the fitted planes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "facet_weld/internal.hpp"
#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/flat_hash_map.hpp"

namespace korvo::geometry::facet_weld {

namespace {

constexpr double kCell = 1e-4;           // vertex weld grid
// Measured between neighbours in sorted order, so a run can be wider than this: offsets 0, 4e-5
// and 8e-5 form one run.
constexpr double kRunGap = 5e-5;         // offsets further apart than this start a new run
constexpr double kMaxMove2 = 4e-8;       // (2e-4)^2: farthest a vertex may move
constexpr double kFarOrigin = 100.0;     // beyond this, work relative to the minimum corner

using Key3 = std::array<std::int64_t, 3>;
V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Maps a double to an integer that sorts the same way, by flipping the lower 63 bits of negative
// values. -0.0 becomes -1 and +0.0 becomes 0, and a NaN gets a fixed place too, so the sort below
// has a valid ordering for any input.
std::int64_t total_order(double d) {
  const auto b = std::bit_cast<std::int64_t>(d);
  return b < 0 ? b ^ std::numeric_limits<std::int64_t>::max() : b;
}

}  // namespace

// Vertices join by grid cell, not by distance: x = 0.00016 and 0.00024 both round to cell 2 and
// merge, while 0.00014 and 0.00016 fall into cells 1 and 2 and stay apart.
WeldedVertices weld_vertices(const Mesh& mesh) {
  WeldedVertices w;
  const std::size_t vc = mesh.vertex_count();
  w.vertex_map.resize(vc);
  detail::FlatHashMap<Key3, std::size_t, detail::SeededKeyHash> cells;
  cells.reserve(vc);
  for (std::size_t v = 0; v < vc; ++v) {
    const float* p = &mesh.positions[3 * v];
    const Key3 key{round_to_i64(p[0] / kCell), round_to_i64(p[1] / kCell), round_to_i64(p[2] / kCell)};
    // The current size is the index the new entry will get, so the push must follow directly, and
    // only for a new cell.
    auto [slot, fresh] = cells.try_emplace(key, w.positions.size());
    if (fresh) w.positions.push_back({p[0], p[1], p[2]});
    w.vertex_map[v] = *slot;
  }
  return w;
}

// Only positions are rewritten; triangles keep their indices, and the welded table serves just the
// analysis. A vertex on several fitted planes collects one proposal from each and moves to their
// mean.
Mesh weld_near_coplanar_facets(const Mesh& mesh) {
  if (mesh.positions.size() < 9 || mesh.indices.size() < 6) return mesh.clone();

  const WeldedVertices welded = weld_vertices(mesh);

  // Working origin: far from zero, products are taken relative to the minimum corner.
  double far = 0.0;
  V3 lo{INFINITY, INFINITY, INFINITY};
  for (const V3& p : welded.positions) {
    for (int k = 0; k < 3; ++k) {
      far = std::fmax(far, std::fabs(p[k]));
      lo[k] = std::fmin(lo[k], p[k]);
    }
  }
  // Offsets must be told apart at 5e-5, so large coordinates are reduced before they are
  // multiplied. With x between 240 and 250, the products then see values from 0 to 10.
  const V3 origin = far >= kFarOrigin ? lo : V3{0.0, 0.0, 0.0};

  // Facets of the usable triangles.
  const std::size_t vc = mesh.vertex_count();
  std::vector<Facet> facets;
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
    if (i0 >= vc || i1 >= vc || i2 >= vc) continue;
    const std::size_t a = welded.vertex_map[i0], b = welded.vertex_map[i1], c = welded.vertex_map[i2];
    if (a == b || b == c || a == c) continue;
    const V3 p0 = sub(welded.positions[a], origin), p1 = sub(welded.positions[b], origin),
             p2 = sub(welded.positions[c], origin);
    const V3 u = sub(p1, p0), v = sub(p2, p0);
    const V3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    if (n2 == 0.0) continue;
    const double len = std::sqrt(n2);
    const V3 unit{n[0] / len, n[1] / len, n[2] / len};
    facets.push_back({{a, b, c}, unit, unit[0] * p0[0] + unit[1] * p0[1] + unit[2] * p0[2], len});
  }
  if (facets.size() < 2) return mesh.clone();

  // Group by orientation: normal key times 1000, sign-canonicalised so opposite normals meet.
  std::map<Key3, std::vector<std::size_t>> groups;
  for (std::size_t f = 0; f < facets.size(); ++f) {
    // Normals (0, 0, 1) and (0, 0, -1) both end up under the key (0, 0, 1000). Only the key
    // changes sign; the facet keeps its own normal and offset.
    Key3 k{round_to_i64(facets[f].normal[0] * 1000.0), round_to_i64(facets[f].normal[1] * 1000.0),
           round_to_i64(facets[f].normal[2] * 1000.0)};
    std::int64_t s = 1;
    for (std::int64_t c : k) {
      if (c != 0) {
        s = c < 0 ? -1 : 1;
        break;
      }
    }
    for (std::int64_t& c : k) c *= s;
    groups[k].push_back(f);
  }

  std::vector<std::vector<V3>> proposals(welded.positions.size());
  // The state refers to these vectors instead of owning them, so facets and proposals must not be
  // resized while runs are processed.
  WeldState state{mesh, welded, origin, facets, proposals, Conformity::Unknown, {}, 0};
  state.stamp.assign(welded.positions.size(), 0);

  // Runs of facets whose signed offsets lie close together.
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const V3& r = facets[members.front()].normal;
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(members.size());
    for (std::size_t f : members) {
      const V3& n = facets[f].normal;
      const double d = r[0] * n[0] + r[1] * n[1] + r[2] * n[2];
      // A facet facing against the reference has its offset negated: at z = 3, normals (0, 0, 1)
      // and (0, 0, -1) give offsets 3 and -3, and both are keyed as 3.
      keyed.emplace_back(d < 0.0 ? -facets[f].offset : facets[f].offset, f);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
      const auto ox = total_order(x.first), oy = total_order(y.first);
      return ox != oy ? ox < oy : x.second < y.second;
    });
    std::size_t begin = 0;
    // Runs one step past the end so that the last run is closed as well. Offsets 0, 3e-5 and 2e-4
    // break at k = 2, giving a run of two facets and a single one that is dropped.
    for (std::size_t k = 1; k <= keyed.size(); ++k) {
      if (k < keyed.size() && !(keyed[k].first - keyed[k - 1].first > kRunGap)) continue;
      if (k - begin >= 2) {
        std::vector<std::size_t> run;
        run.reserve(k - begin);
        for (std::size_t j = begin; j < k; ++j) run.push_back(keyed[j].second);
        // Back to ascending facet order, which components::for_each expects: it orders the
        // components by their first facet.
        std::sort(run.begin(), run.end());
        components::for_each(run, r, state);
      }
      begin = k;
    }
  }

  // Accept the mean proposal of each vertex when it stays within 2e-4.
  std::vector<std::optional<std::array<float, 3>>> moved(welded.positions.size());
  for (std::size_t w = 0; w < proposals.size(); ++w) {
    const auto& list = proposals[w];
    if (list.empty()) continue;
    V3 sum{0.0, 0.0, 0.0};
    for (const V3& p : list) {
      for (int k = 0; k < 3; ++k) sum[k] += p[k];
    }
    const double inv = 1.0 / static_cast<double>(list.size());
    const V3 mean{sum[0] * inv, sum[1] * inv, sum[2] * inv};
    const V3 d = sub(mean, welded.positions[w]);
    // A vertex whose mean fails this test stays where it was; the move is not shortened to the
    // limit.
    if (!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= kMaxMove2)) continue;  // NaN fails too
    moved[w] = std::array<float, 3>{snap_to_grid16(mean[0]), snap_to_grid16(mean[1]), snap_to_grid16(mean[2])};
  }

  Mesh out = mesh.clone();
  const std::size_t n = std::min(vc, welded.vertex_map.size());
  for (std::size_t v = 0; v < n; ++v) {
    // Input vertices that share a welded entry all receive the same new position. Those of an
    // entry without an accepted move keep their own raw coordinates, not the welded ones.
    if (const auto& p = moved[welded.vertex_map[v]]) {
      out.positions[3 * v] = (*p)[0];
      out.positions[3 * v + 1] = (*p)[1];
      out.positions[3 * v + 2] = (*p)[2];
    }
  }
  return out;
}

}  // namespace korvo::geometry::facet_weld
