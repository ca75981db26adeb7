/*
 * Moves cutter vertices onto host vertices that are almost, but not quite, in the same place. Both
 * meshes are sorted into a fine grid of cells, and a cutter cell without a host vertex may snap to
 * a neighbouring cell that has one. Snaps that would merge two cutter cells, or tilt an edge
 * running along the depth direction, are withdrawn first. Positions are written only in the last
 * loop, so every earlier return leaves the cutter untouched.
 */
#include "router/voids/synthesis/host_vertices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "korvo/geometry/flat_hash_map.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::synthesis::host_vertices {

namespace {

// Each coordinate is mixed into the hash of the ones before it, so their order matters.
struct CellHash {
  std::uint64_t seed = detail::key_hash_seed();
  std::size_t operator()(const Cell& c) const noexcept {
    std::uint64_t h = detail::mix64(static_cast<std::uint64_t>(c[0]) ^ seed);
    h = detail::mix64(h ^ static_cast<std::uint64_t>(c[1]));
    h = detail::mix64(h ^ static_cast<std::uint64_t>(c[2]));
    return static_cast<std::size_t>(h);
  }
};

template <class V>
using CellMap = std::unordered_map<Cell, V, CellHash>;

Vec3f pos(const Mesh& m, std::size_t v) { return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]}; }

Cell offset_of(const Cell& from, const Cell& to) { return {to[0] - from[0], to[1] - from[1], to[2] - from[2]}; }

}  // namespace

// Rounds to the nearest multiple of 1/65536. 1.0 falls in cell 65536 and 1.00001, at 65536.66, in
// cell 65537, so two nearly equal points can sit in neighbouring cells.
Cell cell(const Vec3f& p) noexcept {
  return {vec::round_sat(static_cast<double>(p[0]) * 65536.0), vec::round_sat(static_cast<double>(p[1]) * 65536.0),
          vec::round_sat(static_cast<double>(p[2]) * 65536.0)};
}

bool reconcile_positions_with_host_vertices(Mesh& cutter, const Mesh& host, const Vec3d& direction) {
  const std::size_t nc = cutter.vertex_count();
  if (nc == 0) return false;
  // Written as a negated comparison so that NaN is refused along with huge values.
  for (std::size_t i = 0; i < 3 * nc; ++i)
    if (!(std::fabs(cutter.positions[i]) <= 1e9)) return false;
  for (double d : direction)
    if (!std::isfinite(d)) return false;

  // Two cell widths, the farthest apart on one axis that points in neighbouring cells can be.
  constexpr float kMargin = 0x1p-15F;
  Vec3f lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
           std::numeric_limits<float>::infinity()};
  Vec3f hi{-lo[0], -lo[1], -lo[2]};
  for (std::size_t v = 0; v < nc; ++v)
    for (std::size_t a = 0; a < 3; ++a) {
      const float c = cutter.positions[3 * v + a];
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  for (std::size_t a = 0; a < 3; ++a) {
    lo[a] -= kMargin;
    hi[a] += kMargin;
  }

  CellMap<Vec3f> host_cells;
  std::optional<std::pair<Cell, Cell>> cell_box;
  const std::size_t nh = host.vertex_count();
  for (std::size_t v = 0; v < nh; ++v) {
    const Vec3f p = pos(host, v);
    if (!(p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] && p[2] <= hi[2]))
      continue;
    // The cutter's cell range is worked out only once a host vertex comes near, which spares the
    // work for distant hosts.
    if (!cell_box) {
      Cell cmin{INT64_MAX, INT64_MAX, INT64_MAX}, cmax{INT64_MIN, INT64_MIN, INT64_MIN};
      for (std::size_t c = 0; c < nc; ++c) {
        const Cell k = cell(pos(cutter, c));
        for (std::size_t a = 0; a < 3; ++a) {
          cmin[a] = std::min(cmin[a], k[a]);
          cmax[a] = std::max(cmax[a], k[a]);
        }
      }
      for (std::size_t a = 0; a < 3; ++a) {
        // Widens the range by one cell for neighbours, except at the integer limits, where the
        // step would overflow.
        cmin[a] = cmin[a] == INT64_MIN ? cmin[a] : cmin[a] - 1;
        cmax[a] = cmax[a] == INT64_MAX ? cmax[a] : cmax[a] + 1;
      }
      cell_box = std::pair{cmin, cmax};
    }
    const Cell k = cell(p);
    bool inside = true;
    for (std::size_t a = 0; a < 3; ++a) inside = inside && k[a] >= cell_box->first[a] && k[a] <= cell_box->second[a];
    // The first host vertex in a cell wins, so the host's vertex order decides among near
    // duplicates.
    if (inside) host_cells.try_emplace(k, p);
  }
  if (host_cells.empty()) return false;

  CellMap<Cell> snaps;
  bool neighbour = false;
  for (std::size_t v = 0; v < nc; ++v) {
    const Cell k = cell(pos(cutter, v));
    if (snaps.contains(k)) continue;
    // Mapped to itself, the cell does not move, but it still counts as a user of that target below
    // and so keeps neighbours from snapping onto it.
    if (host_cells.contains(k)) {
      snaps.emplace(k, k);
      continue;
    }
    std::optional<Cell> best;
    std::int64_t best_d = 0;
    for (int j = 0; j < 27; ++j) {
      // Turns j into offsets from -1 to 1: j = 5 gives (1, 0, -1), and j = 13 is the cell itself.
      const int dx = j % 3 - 1, dy = (j / 3) % 3 - 1, dz = j / 9 - 1;
      if (dx == 0 && dy == 0 && dz == 0) continue;
      const Cell n{k[0] + dx, k[1] + dy, k[2] + dz};
      if (!host_cells.contains(n)) continue;
      const std::int64_t d = dx * dx + dy * dy + dz * dz;
      // The nearest cell wins and ties go to the smaller one, so the choice does not depend on the
      // hash order.
      if (!best || d < best_d || (d == best_d && n < *best)) {
        best = n;
        best_d = d;
      }
    }
    if (best) {
      snaps.emplace(k, *best);
      neighbour = true;
    }
  }
  if (!neighbour) return false;

  CellMap<std::uint32_t> counts;
  for (const auto& [k, t] : snaps) ++counts[t];
  CellMap<Cell> accepted;
  // A target wanted by two cutter cells is refused to both, since distinct vertices would
  // otherwise collapse into one.
  for (const auto& [k, t] : snaps)
    if (k != t && counts[t] == 1) accepted.emplace(k, t);
  if (accepted.empty()) return false;

  // Depth edges: cutter edges along the direction whose ends lie in different cells.
  std::vector<std::pair<Cell, Cell>> edges;
  const std::size_t nt = cutter.triangle_count();
  for (std::size_t t = 0; t < nt; ++t) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t s = cutter.indices[3 * t + static_cast<std::size_t>(e)];
      const std::uint32_t f = cutter.indices[3 * t + static_cast<std::size_t>((e + 1) % 3)];
      if (s >= nc || f >= nc) continue;
      const Vec3d d = vec::sub(vec::at(cutter, f), vec::at(cutter, s));
      const double along = vec::dot(direction, d);
      // Keeps edges at least four cells long that stray sideways by no more than 2^-15. The
      // sideways part comes out right only for a direction of unit length.
      if (!(std::fabs(along) >= 0x1p-14) || !(vec::dot(d, d) - along * along <= 0x1p-30)) continue;
      const Cell a = cell(pos(cutter, s)), b = cell(pos(cutter, f));
      if (a != b) edges.emplace_back(a, b);
    }
  }
  // Withdraw snaps until every depth edge moves both ends by the same offset or neither. An edge
  // that disagrees keeps disagreeing for its ends that still snap whatever else is withdrawn, so
  // a worklist over the edges of each withdrawn cell reaches the same set as repeated whole passes,
  // in time linear in the edges.
  CellMap<std::vector<std::size_t>> incident;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    incident[edges[i].first].push_back(i);
    incident[edges[i].second].push_back(i);
  }
  std::vector<std::size_t> work(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) work[i] = edges.size() - 1 - i;
  while (!work.empty()) {
    const std::size_t i = work.back();
    work.pop_back();
    const auto& [a, b] = edges[i];
    const auto sa = accepted.find(a), sb = accepted.find(b);
    const bool ha = sa != accepted.end(), hb = sb != accepted.end();
    bool disagree = ha != hb;
    if (ha && hb) disagree = offset_of(a, sa->second) != offset_of(b, sb->second);
    if (!disagree) continue;
    // Withdrawing a snap can upset other edges at that cell, so they are queued again. A cell can
    // be erased only once, which bounds the work.
    for (const Cell& c : {a, b}) {
      if (accepted.erase(c) == 0) continue;
      for (std::size_t j : incident[c]) work.push_back(j);
    }
  }
  bool moved = false;
  for (std::size_t v = 0; v < nc; ++v) {
    // The cell is looked up before the position changes. Vertices sharing a cell all get the same
    // host position, so coincident corners stay together.
    const auto it = accepted.find(cell(pos(cutter, v)));
    if (it == accepted.end()) continue;
    const Vec3f& target = host_cells.at(it->second);
    for (std::size_t a = 0; a < 3; ++a) {
      if (cutter.positions[3 * v + a] != target[a]) moved = true;
      cutter.positions[3 * v + a] = target[a];
    }
  }
  return moved;
}

}  // namespace korvo::geometry::router::voids::synthesis::host_vertices
