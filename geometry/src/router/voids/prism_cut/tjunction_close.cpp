/*
 * Snaps the vertices, finds the open edges through a ledger of rounded positions, and puts their
 * end points into a box tree. One pass over the triangles then asks the tree which of those points
 * lie along an open edge and replaces the triangle with a fan through them. The ledger describes
 * the snapped mesh and is not updated during the pass; no vertices are added, only the index list
 * changes. The result must then pass pairing and volume checks.
 */
#include "router/voids/prism_cut/tjunction_close.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "korvo/geometry/numeric.hpp"
#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/keys.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace korvo::geometry::router::voids::prism_cut::tjunction_close {

namespace {

using mesh_check::EdgeLedger;
using mesh_check::PointKey;

Vector3 vertex(const Mesh& m, std::size_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

// Must use the ledger's scale, or lookups by key would miss. Coordinates 0.50001 and 0.50003 both
// give 5000, so vertices that close can count as one point.
PointKey seam_key(const Mesh& m, std::size_t v) {
  return {round_to_i64(static_cast<double>(m.positions[3 * v]) * 10000.0),
          round_to_i64(static_cast<double>(m.positions[3 * v + 1]) * 10000.0),
          round_to_i64(static_cast<double>(m.positions[3 * v + 2]) * 10000.0)};
}

// Which edges of the seam ledger are open, vertex pair by vertex pair.
class OpenEdges {
 public:
  explicit OpenEdges(const Mesh& m)
      : ledger_(EdgeLedger::build(m, mesh_check::LedgerKey::scale(10000.0), mesh_check::CollapsePolicy::Keep)) {
    // Inverts the ledger's point list, so that a mesh vertex can be traced to the number its edges
    // are stored under.
    detail::FlatHashMap<PointKey, std::uint32_t, detail::SeededKeyHash> numbers;
    numbers.reserve(ledger_.points.size());
    for (std::uint32_t i = 0; i < ledger_.points.size(); ++i) numbers.try_emplace(ledger_.points[i], i);
    keys_.reserve(m.vertex_count());
    number_.assign(m.vertex_count(), kNone);
    for (std::size_t v = 0; v < m.vertex_count(); ++v) {
      keys_.push_back(seam_key(m, v));
      if (const std::uint32_t* n = numbers.find(keys_.back())) number_[v] = *n;
    }
  }
  [[nodiscard]] const PointKey& key(std::size_t v) const { return keys_[v]; }
  [[nodiscard]] bool open(std::uint32_t u, std::uint32_t v) const {
    if (keys_[u] == keys_[v] || number_[u] == kNone || number_[v] == kNone) return false;
    std::uint64_t lo = number_[u], hi = number_[v];
    // The stored pair is ordered by the points' keys, not by their numbers, so the lookup must
    // order it the same way; the direction of the query then does not matter.
    if (ledger_.points[hi] < ledger_.points[lo]) std::swap(lo, hi);
    const auto* c = ledger_.edges.find(lo << 32 | hi);
    // An edge used once each way is balanced; one used twice forward and once backward is open.
    return c != nullptr && c->forward != c->backward;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffU;
  EdgeLedger ledger_;
  std::vector<PointKey> keys_;
  std::vector<std::uint32_t> number_;
};

}  // namespace

std::optional<Mesh> close_seams(const Mesh& mesh, const Mesh& host) {
  Mesh m = vertex_dedup::dedup_cut_vertices_within(mesh, host, true);
  // The tolerance grows with the largest coordinate, origin included: a magnitude of 1000 gives
  // about 0.00048.
  const double tol = vertex_dedup::snap_tolerance(m, host, true, false);
  const std::size_t vc = m.vertex_count();
  // The code below reads vertices and keys by index without checking, so a bad index ends the
  // attempt here.
  for (std::uint32_t i : m.indices) {
    if (i >= vc) return std::nullopt;
  }
  const std::size_t whole = m.indices.size() / 3 * 3;
  const OpenEdges edges(m);

  std::vector<std::uint32_t> seam;
  for (std::size_t t = 0; t < whole; t += 3) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = m.indices[t + k], v = m.indices[t + (k + 1) % 3];
      if (edges.open(u, v)) {
        seam.push_back(u);
        seam.push_back(v);
      }
    }
  }
  if (seam.empty()) return std::nullopt;
  // One entry per vertex; the boxes follow in the same order, so a hit's number in the tree is
  // also its place in this list.
  std::sort(seam.begin(), seam.end());
  seam.erase(std::unique(seam.begin(), seam.end()), seam.end());
  std::vector<BoxTree<3>::Box> boxes;
  boxes.reserve(seam.size());
  for (std::uint32_t w : seam) {
    const Vector3 p = vertex(m, w);
    boxes.push_back({p.x, p.y, p.z, p.x, p.y, p.z});
  }
  const BoxTree<3> seam_tree(std::move(boxes));

  std::vector<std::uint32_t> indices;
  indices.reserve(whole + 16);
  bool changed = false;
  std::vector<std::uint32_t> poly;
  std::vector<std::pair<double, std::uint32_t>> cand;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t tri[3] = {m.indices[t], m.indices[t + 1], m.indices[t + 2]};
    poly.clear();
    int split_edges = 0;
    int split_edge = -1;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = tri[k], v = tri[(k + 1) % 3];
      poly.push_back(u);
      if (!edges.open(u, v)) continue;
      const Vector3 pu = vertex(m, u), pv = vertex(m, v);
      const Vector3 d = pv - pu;
      // Not zero, because an open edge has ends with different keys.
      const double l2 = d.norm_squared();
      const double len = std::sqrt(l2);
      cand.clear();
      // Slightly wider than the tolerance, so that rounding in the box query does not lose a point
      // the distance test would accept.
      const double pad = tol * (1.0 + 1e-9);
      seam_tree.query({std::min(pu.x, pv.x) - pad, std::min(pu.y, pv.y) - pad, std::min(pu.z, pv.z) - pad,
                       std::max(pu.x, pv.x) + pad, std::max(pu.y, pv.y) + pad, std::max(pu.z, pv.z) + pad},
                      [&](std::uint32_t s) {
                        const std::uint32_t w = seam[s];
                        // Compares keys rather than indices, since another vertex may coincide
                        // with an end of the edge.
                        if (edges.key(w) == edges.key(u) || edges.key(w) == edges.key(v)) return;
                        const Vector3 pw = vertex(m, w);
                        const double tt = (pw - pu).dot(d) / l2;
                        // Points within the tolerance of either end would split off a tiny piece:
                        // with length 2 and tt = 0.0004 the distance is 0.0008, which a tolerance
                        // of 0.001 rejects.
                        if (tol >= len * tt || tol >= (1.0 - tt) * len) return;
                        if ((pu + d * tt - pw).norm_squared() > tol * tol) return;
                        cand.emplace_back(tt, w);
                      });
      if (cand.empty()) continue;
      // Sorted along the edge so the polygon keeps its winding; ties fall back to the vertex
      // index, which makes the order reproducible.
      std::sort(cand.begin(), cand.end(), [](const auto& a, const auto& b) {
        const auto o = std::strong_order(a.first, b.first);
        return o != 0 ? o < 0 : a.second < b.second;
      });
      std::size_t added = 0;
      const PointKey* last = nullptr;
      for (const auto& [tt, w] : cand) {
        // Coinciding vertices are inserted once, as a repeat would add a triangle without area.
        if (last != nullptr && edges.key(w) == *last) continue;
        poly.push_back(w);
        last = &edges.key(w);
        ++added;
      }
      if (added != 0) {
        ++split_edges;
        split_edge = k;
      }
    }
    if (split_edges == 0) {
      indices.insert(indices.end(), tri, tri + 3);
      continue;
    }
    // With two split edges every corner touches at least one of them, so a fan from any corner
    // would contain flat triangles.
    if (split_edges > 1) return std::nullopt;
    // Edge k runs from corner k to k + 1, so corner k + 2 lies opposite.
    const std::uint32_t apex = tri[(split_edge + 2) % 3];
    const std::size_t n = poly.size();
    const std::size_t i = static_cast<std::size_t>(std::find(poly.begin(), poly.end(), apex) - poly.begin());
    // For corners 0, 1, 2 with w on the first edge the polygon is 0, w, 1, 2 and the apex 2,
    // giving the triangles (2, 0, w) and (2, w, 1), both wound like the original.
    for (std::size_t j = 0; j + 2 < n; ++j) {
      indices.push_back(poly[i]);
      indices.push_back(poly[(i + 1 + j) % n]);
      indices.push_back(poly[(i + 2 + j) % n]);
    }
    changed = true;
  }
  if (!changed) return std::nullopt;
  Mesh out = std::move(m);
  out.indices = std::move(indices);
  out.plane_tags.reset();
  if (!mesh_check::strictly_paired_at(out, 10000.0) || !mesh_check::strictly_paired_at(out, 1000.0)) {
    return std::nullopt;
  }
  // Measured on the input before snapping, so the limit covers both the snapping and the
  // splitting.
  const double vin = mesh_check::signed_volume(mesh);
  const double vn = mesh_check::signed_volume(out);
  const double area = checks::surface_area(mesh);
  // Moving a surface by the tolerance changes its volume by roughly tolerance times area: 0.0005
  // and an area of 20 allow 0.01. The negated comparison also rejects NaN.
  if (!(tol * area >= std::fabs(vn - vin))) return std::nullopt;
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::tjunction_close
