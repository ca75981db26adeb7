/*
 * Redraws the triangles of plane buckets from their boundary loops, and gives up on the whole mesh
 * as soon as one bucket or component fails a check. For a bucket, build() turns the triangles into
 * an id graph with partition(), projects the vertices by dropping one axis, then takes each
 * component's loops from rings() and hands them to the constrained triangulator. The result is
 * accepted only after its points and edges have been compared with the loops that went in.
 * Predicates work on the projected points, while output positions come from the graph's own 3D
 * vertices.
 */
#include "csg/consolidate/source_boundary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "csg/consolidate/supported_cells.hpp"
#include "kernel/rational.hpp"
#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::csg::consolidate {

namespace source_boundary_graph {

namespace {
using SKey = std::array<std::int64_t, 3>;
// Points share a key only when their coordinates are equal as doubles; there is no tolerance.
// Zeros are folded to +0.0 first, because -0.0 and 0.0 compare equal but differ in their bits.
SKey skey(const P3& p) noexcept {
  SKey k;
  for (int a = 0; a < 3; ++a) k[a] = std::bit_cast<std::int64_t>(p[a] == 0.0 ? 0.0 : p[a]);
  return k;
}
struct Inc {
  std::size_t tri;
  std::uint32_t from, to;
};
}  // namespace

// Numbers vertices in order of first appearance and groups triangles joined across edges. Fails on
// a non-finite coordinate, on a triangle that repeats a vertex, and on an edge that is neither a
// border (one use) nor a join of two triangles running it in opposite directions. Corner order is
// kept, so the ids carry the source winding.
std::optional<Partition> partition(const std::vector<PlaneTri>& tris) {
  Partition out;
  std::map<SKey, std::uint32_t> ids;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Inc>> edges;
  for (std::size_t t = 0; t < tris.size(); ++t) {
    std::array<std::uint32_t, 3> tri{};
    for (int k = 0; k < 3; ++k) {
      const P3& p = tris[t].vertices[k];
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
      const auto [it, fresh] = ids.try_emplace(skey(p), static_cast<std::uint32_t>(out.vertices.size()));
      if (fresh) out.vertices.push_back(p);
      tri[k] = it->second;
    }
    if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) return std::nullopt;
    out.triangles.push_back(tri);
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = tri[e], b = tri[(e + 1) % 3];
      edges[{std::min(a, b), std::max(a, b)}].push_back({t, a, b});
    }
  }
  std::vector<std::vector<std::size_t>> neighbours(tris.size());
  for (const auto& [key, inc] : edges) {
    if (inc.size() == 1) continue;
    // The undirected key puts both uses of an edge in one list, so the stored directions are
    // needed to tell a proper join from two triangles wound against each other. A vertex shared
    // without an edge creates no link.
    if (inc.size() != 2 || inc[0].tri == inc[1].tri || inc[0].from != inc[1].to || inc[0].to != inc[1].from) {
      return std::nullopt;
    }
    neighbours[inc[0].tri].push_back(inc[1].tri);
    neighbours[inc[1].tri].push_back(inc[0].tri);
  }
  std::vector<bool> seen(tris.size(), false);
  for (std::size_t t = 0; t < tris.size(); ++t) {
    if (seen[t]) continue;
    std::vector<std::size_t> stack{t}, comp;
    seen[t] = true;
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      comp.push_back(c);
      for (const std::size_t n : neighbours[c]) {
        if (!seen[n]) {
          // Marking on push rather than on pop keeps a triangle from entering the stack twice when
          // two neighbours reach it.
          seen[n] = true;
          stack.push_back(n);
        }
      }
    }
    std::sort(comp.begin(), comp.end());
    out.components.push_back(std::move(comp));
  }
  return out;
}

// Finds a component's border by cancellation: an edge whose reverse is already stored removes it.
// For (0,1,2) and (0,2,3), edge 0-2 cancels 2-0 and leaves 0-1, 1-2, 2-3, 3-0, which is the ring
// 0,1,2,3. Rings keep the winding of the triangles, so holes run opposite to the outer loop.
std::optional<std::vector<std::vector<std::uint32_t>>> rings(const std::vector<std::array<std::uint32_t, 3>>& triangles,
                                                             const std::vector<std::size_t>& component) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> directed;
  for (const std::size_t t : component) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = triangles[t][e], b = triangles[t][(e + 1) % 3];
      if (directed.erase({b, a}) > 0) continue;
      if (!directed.insert({a, b}).second) return std::nullopt;
    }
  }
  if (directed.empty()) return std::nullopt;
  std::map<std::uint32_t, std::uint32_t> succ;
  std::set<std::uint32_t> has_pred;
  // Each border vertex may have one edge out and one edge in. Where loops touch at a vertex the
  // walk below would have to choose between successors, so that case fails here.
  for (const auto& [a, b] : directed) {
    if (!succ.emplace(a, b).second || !has_pred.insert(b).second) return std::nullopt;
  }
  for (const auto& [a, b] : succ) {
    if (!has_pred.contains(a)) return std::nullopt;
  }
  std::vector<std::vector<std::uint32_t>> out;
  while (!succ.empty()) {
    // Each walk starts at the smallest id left and erases the edges it follows, so a border edge
    // ends up in one ring and the outer loop terminates.
    const std::uint32_t start = succ.begin()->first;
    std::vector<std::uint32_t> ring{start};
    std::uint32_t at = start;
    while (true) {
      const auto it = succ.find(at);
      if (it == succ.end()) return std::nullopt;
      const std::uint32_t next = it->second;
      succ.erase(it);
      if (next == start) break;
      ring.push_back(next);
      at = next;
    }
    if (ring.size() < 3) return std::nullopt;
    out.push_back(std::move(ring));
  }
  return out;
}

}  // namespace source_boundary_graph

namespace source_boundary {

namespace {

using Graph = source_boundary_graph::Partition;
using IdRing = std::vector<std::uint32_t>;

double o2(const P2& a, const P2& b, const P2& c) noexcept { return robust::orient2d(a[0], a[1], b[0], b[1], c[0], c[1]); }
int sgn(double v) noexcept { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Checks the vertices against the plane of the first triangle. Coordinates that all fit in a float
// get an exact coplanarity test first; failing it is not a rejection, only a fall through to the
// tolerance test. `dropped` must be the axis the caller projects away, since the tolerance is
// measured along it.
bool planar(const Graph& g, int dropped) {
  if (g.triangles.empty()) return false;
  if (g.triangles.size() == 1) return true;
  const auto& t0 = g.triangles.front();
  const P3 &a = g.vertices[t0[0]], &b = g.vertices[t0[1]], &c = g.vertices[t0[2]];
  bool floats = true;
  for (const P3& p : g.vertices) {
    for (const double x : p) floats = floats && static_cast<double>(static_cast<float>(x)) == x;
  }
  if (floats) {
    bool flat = true;
    for (const P3& p : g.vertices) {
      if (robust::orient3d(a.data(), b.data(), c.data(), p.data()) != 0.0) {
        flat = false;
        break;
      }
    }
    if (flat) return true;
  }
  // The exact height span along the first triangle's normal, against 1e-4 of the normal's
  // dropped-axis component.
  using kernel::rational::Rational;
  std::vector<std::array<Rational, 3>> r;
  r.reserve(g.vertices.size());
  for (const P3& p : g.vertices) {
    std::array<Rational, 3> q;
    for (int k = 0; k < 3; ++k) {
      const auto v = kernel::rational::from_f64(p[k]);
      if (!v) return false;
      q[k] = *v;
    }
    r.push_back(std::move(q));
  }
  const auto& ra = r[t0[0]];
  const auto& rb = r[t0[1]];
  const auto& rc = r[t0[2]];
  std::array<Rational, 3> e1, e2;
  for (int k = 0; k < 3; ++k) {
    e1[k] = rb[k] - ra[k];
    e2[k] = rc[k] - ra[k];
  }
  const std::array<Rational, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                  e1[0] * e2[1] - e1[1] * e2[0]};
  // The normal is not normalised, so heights grow with it, and the limit is scaled by the same
  // normal to match. With n = (0,0,2) and points at z = 0 and z = 0.00005, the span is 0.0001
  // against a limit of about 0.0002. A zero component means the first triangle projects to a line,
  // so no limit exists.
  const Rational tol = abs(n[dropped]) * *kernel::rational::from_f64(0.0001);
  if (tol == 0) return false;
  Rational lo, hi;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Rational h = n[0] * r[i][0] + n[1] * r[i][1] + n[2] * r[i][2];
    if (i == 0 || h < lo) lo = h;
    if (i == 0 || h > hi) hi = h;
  }
  return hi - lo <= tol;
}

// Compares each pair of ring segments, across rings as well as within one, so holes are tested
// against the outer loop too.
bool simple(const std::vector<IdRing>& rs, const std::vector<P2>& pts) {
  struct Seg {
    std::size_t ring, pos;
    std::uint32_t a, b;
  };
  std::vector<Seg> segs;
  for (std::size_t r = 0; r < rs.size(); ++r) {
    for (std::size_t i = 0; i < rs[r].size(); ++i) segs.push_back({r, i, rs[r][i], rs[r][(i + 1) % rs[r].size()]});
  }
  const std::size_t m = segs.size();
  // Bounds the pairwise loop: 91 segments give 8190 and pass, 92 give 8372 and fail.
  if (m * (m - 1) >= 8194) return false;
  auto in_box = [](const P2& a, const P2& b, const P2& q) {
    return q[0] >= std::min(a[0], b[0]) && q[0] <= std::max(a[0], b[0]) && q[1] >= std::min(a[1], b[1]) &&
           q[1] <= std::max(a[1], b[1]);
  };
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      const Seg& s = segs[i];
      const Seg& t = segs[j];
      if (s.ring == t.ring) {
        const std::size_t n = rs[s.ring].size();
        const bool j_after_i = (s.pos + 1) % n == t.pos;
        const bool i_after_j = (t.pos + 1) % n == s.pos;
        if (j_after_i || i_after_j) {
          const Seg& first = j_after_i ? s : t;
          const Seg& second = j_after_i ? t : s;
          const P2& p = pts[first.a];
          const P2& sh = pts[first.b];
          const P2& q = pts[second.b];
          // Consecutive segments meet at `sh` by construction, so only folding back over each
          // other counts against them. With p = (0,0), sh = (2,0), q = (1,0), q lies on the first
          // segment and the ring is rejected.
          if ((in_box(p, sh, q) && o2(p, sh, q) == 0) || (in_box(sh, q, p) && o2(sh, q, p) == 0)) return false;
          continue;
        }
      }
      if (math::geom2d::segments_intersect({pts[s.a][0], pts[s.a][1]}, {pts[s.b][0], pts[s.b][1]},
                                           {pts[t.a][0], pts[t.a][1]}, {pts[t.b][0], pts[t.b][1]})) {
        return false;
      }
    }
  }
  return true;
}

// Nonzero winding test, usable for either ring direction. The half-open y range counts a vertex
// shared by two edges once and skips horizontal edges.
bool inside(const IdRing& ring, const std::vector<P2>& pts, const P2& p) {
  int w = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const P2& a = pts[ring[i]];
    const P2& b = pts[ring[(i + 1) % ring.size()]];
    if (a[1] <= p[1] && p[1] < b[1] && o2(a, b, p) > 0) ++w;
    if (b[1] <= p[1] && p[1] < a[1] && o2(a, b, p) < 0) --w;
  }
  return w != 0;
}

// Confirms that the triangulation has exactly the rings as its border. A ring edge must be used
// once, in the ring's direction, and any other edge once each way. `idx` must already have the
// source winding, because direction is compared. `vid` maps its entries to graph ids.
bool constraints_preserved(const std::vector<IdRing>& rs, const std::vector<std::uint32_t>& vid,
                           const std::vector<std::uint64_t>& idx) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<int, int>> uses;
  for (std::size_t t = 0; t + 3 <= idx.size(); t += 3) {
    const std::uint32_t v[3] = {vid[idx[t]], vid[idx[t + 1]], vid[idx[t + 2]]};
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return false;
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = v[e], b = v[(e + 1) % 3];
      auto& u = uses[{std::min(a, b), std::max(a, b)}];
      (a < b ? u.first : u.second) += 1;
    }
  }
  for (const IdRing& r : rs) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::uint32_t a = r[(i + r.size() - 1) % r.size()], b = r[i];
      const auto it = uses.find({std::min(a, b), std::max(a, b)});
      if (it == uses.end()) return false;
      const auto [f, bk] = it->second;
      if (a < b ? (f != 1 || bk != 0) : (bk != 1 || f != 0)) return false;
      // Erasing leaves only interior edges for the last loop, and makes a ring edge that occurs
      // twice fail its second lookup.
      uses.erase(it);
    }
  }
  for (const auto& [k, u] : uses) {
    if (u.first != 1 || u.second != 1) return false;
  }
  return true;
}

}  // namespace

std::optional<Mesh> build(const std::vector<conform::PlanBucket>& plans, const BucketMap& buckets) {
  Mesh out;
  std::uint32_t ordinal = 0;
  for (const auto& [key, tris] : buckets) {
    // Plans are matched by the bucket's position in map order, so `plans` must have been numbered
    // in that same order.
    const std::uint32_t i = ordinal++;
    if (!supported_cells::nonoverlapping(tris)) return std::nullopt;
    const auto plan_it = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.id == i; });
    if (plan_it == plans.end()) return std::nullopt;
    const conform::PlanBucket& plan = *plan_it;
    const auto g = source_boundary_graph::partition(tris);
    if (!g) return std::nullopt;
    const P3& nn = tris.front().normal;
    const double ax = std::fabs(nn[0]), ay = std::fabs(nn[1]), az = std::fabs(nn[2]);
    // Drops the largest normal component, which keeps the projection away from edge-on. The kept
    // axes stay in cyclic order, so the projected orientation follows the sign of the dropped
    // component.
    int u = 0, v = 1, k = 2;
    if (ax >= ay && ax >= az) {
      u = 1, v = 2, k = 0;
    } else if (ay >= az) {
      u = 2, v = 0, k = 1;
    }
    if (!planar(*g, k)) return std::nullopt;
    std::vector<P2> pts;
    pts.reserve(g->vertices.size());
    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const P3& p : g->vertices) {
      const P2 q{p[u], p[v]};
      pts.push_back(q);
      // The planarity tolerance lets two different 3D vertices project to one 2D point; the
      // triangulator's output could not then be mapped back unambiguously.
      if (!distinct.insert({std::bit_cast<std::uint64_t>(q[0] == 0.0 ? 0.0 : q[0]),
                            std::bit_cast<std::uint64_t>(q[1] == 0.0 ? 0.0 : q[1])})
               .second) {
        return std::nullopt;
      }
      const P3 d = sub(p, plan.origin);
      const double s = dot(d, plan.u_axis), t = dot(d, plan.v_axis);
      double err = 0.0;
      for (int a = 0; a < 3; ++a) {
        const auto qa = static_cast<float>(plan.origin[a] + plan.u_axis[a] * s + plan.v_axis[a] * t);
        if (!std::isfinite(qa)) return std::nullopt;
        err += (static_cast<double>(qa) - p[a]) * (static_cast<double>(qa) - p[a]);
      }
      // `err` is a squared distance, so the limit is 1e-4 in length. An offset of 0.00005 on one
      // axis gives 2.5e-9 and passes; 0.0002 gives 4e-8 and fails.
      if (err > 1e-8) return std::nullopt;
    }
    const auto& t0 = g->triangles.front();
    const int o = sgn(o2(pts[t0[0]], pts[t0[1]], pts[t0[2]]));
    if (o == 0) return std::nullopt;
    for (const auto& t : g->triangles) {
      if (sgn(o2(pts[t[0]], pts[t[1]], pts[t[2]])) != o) return std::nullopt;
    }
    for (const auto& comp : g->components) {
      auto rs = source_boundary_graph::rings(g->triangles, comp);
      if (!rs || !simple(*rs, pts)) return std::nullopt;
      std::size_t outer = rs->size();
      for (std::size_t r = 0; r < rs->size(); ++r) {
        const IdRing& ring = (*rs)[r];
        std::size_t low = 0;
        for (std::size_t j = 1; j < ring.size(); ++j) {
          const P2& a = pts[ring[j]];
          const P2& b = pts[ring[low]];
          if (a[0] < b[0] || (a[0] == b[0] && a[1] < b[1])) low = j;
        }
        // The vertex with the smallest x, then y, is an extreme corner, so the turn there gives
        // the direction of the whole ring. In (0,0), (4,0), (4,4), (0,4) the turn at (0,0) is
        // positive, hence counter-clockwise. The one ring turning like the triangles is the outer
        // loop; the others are holes.
        const int turn = sgn(o2(pts[ring[(low + ring.size() - 1) % ring.size()]], pts[ring[low]],
                                pts[ring[(low + 1) % ring.size()]]));
        if (turn == 0) return std::nullopt;
        if (turn == o) {
          if (outer != rs->size()) return std::nullopt;
          outer = r;
        }
      }
      if (outer == rs->size()) return std::nullopt;
      std::swap((*rs)[0], (*rs)[outer]);
      for (std::size_t h = 1; h < rs->size(); ++h) {
        // One vertex can stand for the whole hole because simple() has already rejected rings
        // whose segments intersect.
        const P2& p = pts[(*rs)[h][0]];
        if (!inside((*rs)[0], pts, p)) return std::nullopt;
        for (std::size_t other = 1; other < rs->size(); ++other) {
          if (other != h && inside((*rs)[other], pts, p)) return std::nullopt;
        }
      }
      std::vector<cdt::Point> outer_pts;
      for (const std::uint32_t id : (*rs)[0]) outer_pts.push_back({pts[id][0], pts[id][1]});
      std::vector<cdt::Ring> holes;
      for (std::size_t h = 1; h < rs->size(); ++h) {
        cdt::Ring ring;
        for (const std::uint32_t id : (*rs)[h]) ring.push_back({pts[id][0], pts[id][1]});
        holes.push_back(std::move(ring));
      }
      auto tri = cdt::triangulate_constrained(outer_pts, holes);
      if (!tri) return std::nullopt;
      std::vector<std::uint32_t> vid;
      // Lists graph ids in the order the points were passed in, outer loop first. The checks below
      // require the triangulator to return the same points in that order, with none added or
      // moved, so its indices can be read through `vid`.
      for (const IdRing& r : *rs) vid.insert(vid.end(), r.begin(), r.end());
      if (tri->points.size() != vid.size() || tri->indices.size() % 3 != 0) return std::nullopt;
      for (std::size_t j = 0; j < vid.size(); ++j) {
        if (tri->points[j].x != pts[vid[j]][0] || tri->points[j].y != pts[vid[j]][1]) return std::nullopt;
      }
      for (std::size_t t = 0; t < tri->indices.size(); t += 3) {
        for (int c = 0; c < 3; ++c) {
          if (tri->indices[t + static_cast<std::size_t>(c)] >= vid.size()) return std::nullopt;
        }
        const P2& a = pts[vid[tri->indices[t]]];
        const P2& b = pts[vid[tri->indices[t + 1]]];
        const P2& c = pts[vid[tri->indices[t + 2]]];
        if (!(o2(a, b, c) > 0)) return std::nullopt;
        // Triangles are required to come back counter-clockwise; a bucket that projects clockwise
        // gets them flipped to its own winding. This has to precede constraints_preserved(), which
        // compares directions.
        if (o < 0) std::swap(tri->indices[t + 1], tri->indices[t + 2]);
      }
      if (!constraints_preserved(*rs, vid, tri->indices)) return std::nullopt;
      // Each component appends its own vertices, so components and buckets share positions but not
      // indices.
      const auto base = static_cast<std::uint32_t>(out.vertex_count());
      for (const std::uint32_t id : vid) out.add_vertex(g->vertices[id], plan.normal);
      for (const std::uint64_t x : tri->indices) out.indices.push_back(base + static_cast<std::uint32_t>(x));
    }
  }
  if (out.positions.empty()) return std::nullopt;
  return out;
}

}  // namespace source_boundary

}  // namespace korvo::geometry::csg::consolidate
