/*
 * Turns plane plans into one triangle mesh, and measures how open a mesh is once its vertices are
 * snapped to a grid. emit_plans passes loose triangles to emit_triangle and regions through
 * triangulate to emit_region, all appending to one Mesh in which separate pieces share no
 * vertices. The edge counts therefore match corners by snapped position, not by index. emit_plans
 * also caches triangulations in the plans it is given, and a conformed pass depends on an earlier
 * unconformed one for the regions that were not conformed.
 */
#include "csg/consolidate/emit.hpp"

#include <cmath>
#include <map>

#include "csg/consolidate/needle.hpp"
#include "korvo/geometry/flat_hash_map.hpp"
#include "korvo/geometry/triangulation.hpp"

namespace korvo::geometry::csg::consolidate {

void emit_triangle(Mesh& mesh, const Tri3& t, const P3& normal) {
  if (tri_is_needle(t[0], t[1], t[2])) return;
  const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
  for (const P3& p : t) mesh.add_vertex(p, normal);
  mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2});
}

namespace conform::emit {

namespace {

// The indices refer to the triangulator's own vertex list, so the points are taken from its answer
// and not from the input rings.
std::optional<RegionTriangulation> triangulate(const Ring& outer, const std::vector<Ring>& holes) {
  std::vector<Point2> o;
  o.reserve(outer.size());
  for (const P2& p : outer) o.push_back({p[0], p[1]});
  std::vector<triangulation::Ring2> h;
  for (const Ring& r : holes) {
    triangulation::Ring2 ring;
    for (const P2& p : r) ring.push_back({p[0], p[1]});
    h.push_back(std::move(ring));
  }
  auto r = triangulation::refined_impl(o, h, 4096);
  if (!r) return std::nullopt;
  RegionTriangulation out;
  out.points.reserve(r->vertices.size());
  for (const Point2& p : r->vertices) out.points.push_back({p.x, p.y});
  out.indices = std::move(r->indices);
  return out;
}

}  // namespace

// Each region point becomes one vertex, used or not, so local index i is always base + i in the
// mesh.
void emit_region(Mesh& mesh, const PlanBucket& frame, const RegionTriangulation& tri) {
  const auto base = static_cast<std::uint32_t>(mesh.vertex_count());
  std::vector<P3> lifted;
  lifted.reserve(tri.points.size());
  for (const P2& q : tri.points) {
    lifted.push_back(frame.lift(q));
    mesh.add_vertex(lifted.back(), frame.normal);
  }
  // Edge use counts, keyed with the smaller index first so that both directions count together.
  // They are filled at the first needle only, over the whole region, so a region without needles
  // pays nothing.
  std::map<std::pair<std::size_t, std::size_t>, std::uint8_t> uses;
  bool counted = false;
  for (std::size_t t = 0; t + 3 <= tri.indices.size(); t += 3) {
    const std::size_t a = tri.indices[t], b = tri.indices[t + 1], c = tri.indices[t + 2];
    if (a >= lifted.size() || b >= lifted.size() || c >= lifted.size()) continue;
    if (tri_is_needle(lifted[a], lifted[b], lifted[c])) {
      if (!counted) {
        counted = true;
        for (std::size_t s = 0; s + 3 <= tri.indices.size(); s += 3) {
          for (int e = 0; e < 3; ++e) {
            const std::size_t x = tri.indices[s + static_cast<std::size_t>(e)];
            const std::size_t y = tri.indices[s + static_cast<std::size_t>((e + 1) % 3)];
            auto& n = uses[{std::min(x, y), std::max(x, y)}];
            // Saturates, because a wrap from 255 to 0 would make a heavily used edge look unused.
            if (n < 255) ++n;
          }
        }
      }
      const std::size_t corner[3] = {a, b, c};
      double len[3];
      for (int e = 0; e < 3; ++e) {
        const P3 d = sub(lifted[corner[(e + 1) % 3]], lifted[corner[e]]);
        len[e] = dot(d, d);
      }
      if (!std::isfinite(len[0]) || !std::isfinite(len[1]) || !std::isfinite(len[2])) continue;
      int shortest = 0;
      for (int e = 1; e < 3; ++e) {
        if (len[e] < len[shortest]) shortest = e;
      }
      // Two corners coincide, so there is no short edge that a neighbour could need.
      if (!(len[shortest] > 0)) continue;
      const std::size_t x = corner[shortest], y = corner[(shortest + 1) % 3];
      const auto it = uses.find({std::min(x, y), std::max(x, y)});
      // The count includes the needle itself: 2 means another triangle also uses the short edge
      // and would lose its partner there, so the needle stays. With 1 it is dropped.
      if (it == uses.end() || it->second < 2) continue;
    }
    mesh.indices.insert(mesh.indices.end(), {base + static_cast<std::uint32_t>(a), base + static_cast<std::uint32_t>(b),
                                             base + static_cast<std::uint32_t>(c)});
  }
}

// A failed region clears ok but does not stop the loop, so the mesh then holds everything except
// the failed regions.
Emitted emit_plans(std::vector<PlanBucket>& plans, bool conformed) {
  Emitted out;
  for (PlanBucket& plan : plans) {
    const auto& loose = conformed && plan.conformed_triangles ? *plan.conformed_triangles : plan.triangles;
    for (const Tri3& t : loose) emit_triangle(out.mesh, t, plan.normal);
    for (PlanRegion& region : plan.regions) {
      if (conformed && region.conformed) {
        // Triangulated afresh and not cached, since region.triangulation belongs to the rings as
        // built.
        const auto tri = triangulate(region.conformed_outer, region.conformed_holes);
        if (tri) {
          emit_region(out.mesh, plan, *tri);
        } else {
          out.ok = false;
        }
        continue;
      }
      if (!conformed && !region.triangulation) {
        region.triangulation = triangulate(region.outer, region.holes);
        if (!region.triangulation) {
          out.ok = false;
          continue;
        }
      }
      // Reached without a triangulation only in a conformed pass, which reports failure instead of
      // building one.
      if (!region.triangulation) {
        out.ok = false;
        continue;
      }
      emit_region(out.mesh, plan, *region.triangulation);
    }
  }
  return out;
}

}  // namespace conform::emit

namespace conform::open_edges {

namespace {

std::int64_t q(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // 2^63 itself does not fit in int64, hence >= here, while -2^63 does fit, hence < below. Casting
  // a value out of range would be undefined.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

bool too_small(const Mesh& mesh) { return mesh.positions.size() < 9 || mesh.indices.size() < 3; }

}  // namespace

// Scale is cells per unit. At scale 1000, 0.0014 snaps to 1 and 0.0016 to 2, so close points can
// still land in different cells.
GridKey grid_key(const float* p, double scale) noexcept {
  return {q(static_cast<double>(p[0]) * scale), q(static_cast<double>(p[1]) * scale), q(static_cast<double>(p[2]) * scale)};
}

// Sums the directions in which triangles run along each edge and counts the edges whose sum is not
// zero. Two neighbours with consistent winding cancel; two running the same way give 2 or -2,
// which counts as one open edge.
std::size_t count_open_boundary_edges_at(const Mesh& mesh, double scale) {
  if (too_small(mesh)) return 0;
  detail::FlatHashMap<GridKey, std::uint32_t, detail::SeededKeyHash> ids;
  detail::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::int32_t, detail::SeededKeyHash> balance;
  ids.reserve(mesh.indices.size() / 2);
  balance.reserve(mesh.indices.size() / 2);
  const std::size_t vc = mesh.vertex_count();
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    std::uint32_t id[3];
    bool in_range = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(k)];
      if (i >= vc) {
        in_range = false;
        break;
      }
      // Read before the insertion, so new cells get dense ids 0, 1, 2 and a known cell keeps its
      // first id.
      const auto next = static_cast<std::uint32_t>(ids.size());
      id[k] = *ids.try_emplace(grid_key(&mesh.positions[3 * std::size_t{i}], scale), next).first;
    }
    if (!in_range) continue;
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = id[e], b = id[(e + 1) % 3];
      // Running from id 2 to 5 adds 1 to the pair (2, 5), and from 5 to 2 takes 1 away.
      balance[{std::min(a, b), std::max(a, b)}] += a < b ? 1 : -1;
    }
  }
  std::size_t open = 0;
  balance.for_each([&](const auto&, std::int32_t v) { open += v != 0; });
  return open;
}

// Uses the same signed balance, but keyed by the grid cells themselves. The ordered map makes the
// output sorted and independent of triangle order; each pair has its smaller cell first, so the
// direction of the open edge is not kept.
std::vector<std::pair<GridKey, GridKey>> open_edge_endpoints_at(const Mesh& mesh, double scale) {
  std::vector<std::pair<GridKey, GridKey>> out;
  if (too_small(mesh)) return out;
  std::map<std::pair<GridKey, GridKey>, std::int32_t> balance;
  const std::size_t vc = mesh.vertex_count();
  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    GridKey k[3];
    bool in_range = true;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t i = mesh.indices[t + static_cast<std::size_t>(c)];
      if (i >= vc) {
        in_range = false;
        break;
      }
      k[c] = grid_key(&mesh.positions[3 * std::size_t{i}], scale);
    }
    if (!in_range) continue;
    for (int e = 0; e < 3; ++e) {
      const GridKey& a = k[e];
      const GridKey& b = k[(e + 1) % 3];
      // Both ends fall in one cell, so the edge has no direction to balance.
      if (a == b) continue;
      if (a < b) {
        ++balance[{a, b}];
      } else {
        --balance[{b, a}];
      }
    }
  }
  for (const auto& [key, v] : balance) {
    if (v != 0) out.push_back(key);
  }
  return out;
}

}  // namespace conform::open_edges

}  // namespace korvo::geometry::csg::consolidate
