/*
 * Welds cutter corners onto nearby host face planes by collecting proposals first and writing to
 * the cutter only at the end. A corner gets its target from the face selection and the exact lift,
 * or from an axis-aligned fallback; the target is then adjusted or dropped against the contacts
 * the corner already has, and a subtraction adds a guard that runs under a work budget. Since the
 * stages share one proposal list and an untouched cutter, giving up midway needs no undo. The
 * mutual form runs the same routine on each operand against the triangles near it.
 */
#include "kernel/plane_weld/promotion.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "korvo/geometry/kernel/budget.hpp"
#include "korvo/geometry/robust_predicates.hpp"
#include "kernel/broadphase/bvh.hpp"
#include "kernel/coplanar.hpp"
#include "kernel/plane_weld/incidence.hpp"
#include "kernel/plane_weld/lift.hpp"
#include "kernel/plane_weld/transversal.hpp"
#include "kernel/retriangulate/projection_axis.hpp"
#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::plane_weld::promotion {

namespace {

using selection::Face;

double dist_sq(const Point3& a, const Point3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return (x * x + y * y) + z * z;
}
Point3 diff(const Point3& a, const Point3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Compares representations, not values: 0.0 and -0.0 differ here.
bool same_bits(const Point3& a, const Point3& b) noexcept { return std::memcmp(a.data(), b.data(), sizeof(Point3)) == 0; }
bool on_plane(const Triangle3& t, const Point3& p) noexcept {
  return robust::orient3d(t[0].data(), t[1].data(), t[2].data(), p.data()) == 0.0;
}

// Whether q is near enough the foot: within the face's band, or a host vertex within tolerance.
bool accepted(const Face& f, const Point3& q, const Point3& foot, const Extents& e, const VertexSet& host) {
  const double d = dist_sq(q, foot);
  if (!std::isfinite(d)) return false;
  if (d <= f.band_sq) return true;
  return is_vertex(host, q) && within_weld_tolerance(diff(q, foot), e);
}

// The host triangles that p lies on exactly (its plane and its projection), ascending.
std::vector<std::uint32_t> exactly_on(const Point3& p, std::span<const Triangle3> host, const broadphase::Bvh& tree) {
  std::vector<std::uint32_t> out, cand;
  if (tree.empty()) return out;
  // The hierarchy only narrows the search; the two tests below decide. The indices are those of
  // the host soup, not of the face list, which leaves degenerate triangles out.
  tree.descend_point(tree.root(), p, 0.0, cand);
  std::sort(cand.begin(), cand.end());
  for (const std::uint32_t h : cand) {
    if (on_plane(host[h], p) && coplanar::contains_projected_point(host[h], p)) out.push_back(h);
  }
  return out;
}

// An empty list answers true, so a point without exact contacts puts no constraint on q.
bool on_all(std::span<const std::uint32_t> which, std::span<const Triangle3> host, const Point3& q) {
  for (const std::uint32_t h : which) {
    if (!on_plane(host[h], q) || !coplanar::contains_projected_point(host[h], q)) return false;
  }
  return true;
}

}  // namespace

// Keeps a view of the soup, not a copy, so the triangles must outlive this object and stay
// unchanged. The index starts at the same zero extents as the stored ones, so promote can tell by
// comparison whether the bands need resizing.
PreparedHost::PreparedHost(std::span<const Triangle3> soup)
    : host(soup),
      vertices(near_band::exact_vertex_set(soup)),
      index(soup, Extents{0, 0, 0}),
      tree(broadphase::Bvh::build(soup)),
      extents{0, 0, 0} {}

std::size_t promote(Soup& cutter, std::span<const Triangle3> host, const Extents& e, bool subtract) {
  if (cutter.empty() || host.empty()) return 0;
  PreparedHost prepared(host);
  return promote(cutter, prepared, e, subtract);
}

std::size_t promote(Soup& cutter, PreparedHost& prepared, const Extents& e, bool subtract) {
  const std::span<const Triangle3> host = prepared.host;
  if (cutter.empty() || host.empty()) return 0;
  if (prepared.extents != e) {
    prepared.index.rescale(e);
    prepared.extents = e;
  }
  const VertexSet& host_set = prepared.vertices;
  const selection::FaceIndex& index = prepared.index;
  const std::span<const Face> faces = index.faces();
  std::optional<std::vector<axis_rescue::AxisPlane>> axis_planes;

  // Stage 1: proposals.
  std::vector<WeldProposal> proposals;
  for (std::size_t ti = 0; ti < cutter.size(); ++ti) {
    for (int ci = 0; ci < 3; ++ci) {
      const Point3 v = cutter[ti][ci];
      // From here on stage 1 depends on v and the host alone, so bit-equal corners of neighbouring
      // triangles get the same proposal and a shared vertex does not split.
      if (is_vertex(host_set, v)) continue;
      const auto sel = selection::select(v, index, e, host_set);
      if (!sel) continue;
      const Face& f = faces[sel->face];
      const auto lifted = lift::exact_on_plane_weld(v, f.tri);
      if (!lifted) continue;
      const Point3 foot = f.foot(v, sel->plane_value);
      WeldProposal w;
      w.triangle = ti;
      w.corner = ci;
      w.source = v;
      w.plane_value = sel->plane_value;
      // The lift lands on a lattice of the triangle's edges and can miss the foot: an edge of
      // length 1000 has steps of 1000 / 2^20, about 0.00095, well over the smallest band of 2^-13,
      // about 0.00012.
      const double d = dist_sq(*lifted, foot);
      if (std::isfinite(d) &&
          (d <= f.band_sq || (is_vertex(host_set, *lifted) && within_weld_tolerance(diff(*lifted, foot), e)))) {
        w.target = *lifted;
        w.lift_face = sel->face;
      } else {
        // Fallback for a lift that drifts too far: on an axis-aligned face one coordinate is
        // replaced and the other two stay. For a face at z = 5, v = (1, 2, 5.0001) gives a = (1,
        // 2, 5).
        const int k = lift::common_axis(f.tri);
        if (k < 0) continue;
        Point3 a = v;
        a[k] = f.tri[0][k];
        if (!lift::on_grid36(a) || !accepted(f, a, foot, e, host_set)) continue;
        if (!axis_planes) {
          axis_planes.emplace();
          for (const Face& g : faces) {
            const int ax = lift::common_axis(g.tri);
            if (ax >= 0) axis_planes->push_back({static_cast<std::size_t>(ax), g.tri[0][ax], g.band_sq, g.tri});
          }
        }
        // The rescue may move the point it is given, so it works on a copy and axis_foot keeps the
        // position from before.
        Point3 t = a;
        w.target = axis_rescue::complete_axis_rescue(t, *axis_planes, host_set);
        w.axis_rescued = true;
        w.axis_foot = a;
        w.rescue_face = sel->face;
      }
      if (same_bits(w.target, v)) continue;
      proposals.push_back(w);
    }
  }
  if (proposals.empty()) return 0;

  // Stage 2: refinement against the exact incidences and source axes.
  const ExactFaceIncidences incidences = ExactFaceIncidences::make(cutter, host, prepared.tree);
  // Made before any corner is written, so it describes the axis-aligned faces of the original
  // cutter.
  const SourceAxes axes = SourceAxes::make(cutter);
  const broadphase::Bvh& host_tree = prepared.tree;
  for (WeldProposal& w : proposals) {
    if (!w.active) continue;
    const Point3 p = w.target, o = w.source;
    std::optional<Point3> c;
    if (w.lift_face) {
      const Face& f = faces[*w.lift_face];
      const Point3 foot = f.foot(o, f.plane_value(o));
      // c is the target with the levels of axis-aligned cutter faces put back. It counts only
      // while it stays near the foot, is admitted by the source's incidences and lies on the host
      // triangles that p lies on, so it gives up no contact the plain lift made.
      c = axes.candidate(o, p, f, host_set);
      if (c && !(accepted(f, *c, foot, e, host_set) && incidences.admits(o, *c, host) &&
                 on_all(exactly_on(p, host, host_tree), host, *c))) {
        c.reset();
      }
    }
    if (incidences.admits(o, p, host)) {
      if (c) w.target = *c;
      continue;
    }
    if (!w.lift_face) {
      w.active = false;
      continue;
    }
    const Face& f = faces[*w.lift_face];
    const Point3 foot = f.foot(o, f.plane_value(o));
    // The plain lift fails the incidence test. The first replacement changes only the source's
    // coordinate on the face's axis; the second is c, which must now also have finite support and
    // lie on the host triangles the source itself lies on. When both fail, the corner stays put.
    const auto ef = lift::exact_axis_plane_foot(o, f.tri);
    if (ef && accepted(f, *ef, foot, e, host_set) && incidences.admits(o, *ef, host)) {
      w.target = *ef;
    } else if (c && retriangulate::projection_axis(f.tri[0], f.tri[1], f.tri[2]).first != retriangulate::kNoAxis &&
               selection::projected_finite_support(*c, f, index) && on_all(exactly_on(o, host, host_tree), host, *c)) {
      w.target = *c;
    } else {
      w.active = false;
    }
  }

  // Stage 3: the separate-incidence guard of the subtract form.
  // False when the incidence budget trips: the promotion is then abandoned.
  const auto guard_stage = [&]() -> bool {
      const auto cutter_edges = Edges::make(cutter);
      if (!cutter_edges) return false;
      struct Wing {
        Point3 c, d, w;
      };
      // Cutter edges that pass is_arris, keyed by vertex: w is the far end, c and d the wing
      // points of the two uses. Each edge is entered from both ends, so a lookup by the source
      // finds it whichever way it was stored.
      detail::FlatHashMap<near_band::VertexKey, std::vector<Wing>, near_band::VertexKeyHash> arris;
      for (const Edges::Key& k : cutter_edges->order()) {
        if (incidence_work::spend(3)) return false;
        const Edge* edge = cutter_edges->find(k);
        assert(edge && "recorded original edge");
        if (!edge) return false;
        if (!is_arris(*edge)) continue;
        arris[near_band::vertex_key(edge->a)].push_back({edge->uses[0]->wing, edge->uses[1]->wing, edge->b});
        arris[near_band::vertex_key(edge->b)].push_back({edge->uses[0]->wing, edge->uses[1]->wing, edge->a});
      }
      Guard guard(faces, host);
      for (WeldProposal& w : proposals) {
        if (!w.active) continue;
        // Stage 1 sets exactly one of the two.
        const std::size_t sel = w.lift_face ? *w.lift_face : *w.rescue_face;
        const Face& s = faces[sel];
        std::optional<std::size_t> s_index;
        std::vector<std::size_t> incident;
        for (std::size_t fi = 0; fi < faces.size(); ++fi) {
          // Each active proposal scans the whole face list at one unit a face: 200 proposals
          // against 5000 faces cost 1,000,000 units in this loop alone.
          if (incidence_work::spend(1)) return false;
          if (!s_index && faces[fi].tri == s.tri) s_index = fi;
          // Tests the unbounded plane, not the triangle. The selected face is never among these,
          // as select passes over planes whose value at the source is zero.
          if (faces[fi].plane_value(w.source) == 0.0) incident.push_back(fi);
        }
        assert(s_index && "selected nondegenerate host face is present");
        if (!s_index) return false;
        std::vector<std::size_t> targets;
        for (const std::size_t fi : incident) {
          if (incidence_work::spend(1)) return false;
          if (faces[fi].plane_value(w.target) == 0.0) continue;
          // The reverse direction is tried only after a yes. An answer of 2 abandons the whole
          // promotion, not just this proposal.
          const std::uint8_t a = checked_band(s, faces[fi]);
          const std::uint8_t b = a == 1 ? checked_band(faces[fi], s) : a;
          if (a == 2 || b == 2) return false;
          if (a == 1 && b == 1) targets.push_back(fi);
        }
        // When such faces exist, this answer is final and the edge test below is not tried.
        if (!targets.empty()) {
          const std::uint8_t sep = guard.separate(*s_index, targets);
          if (sep == 2) return false;
          if (sep == 1) w.active = false;
          continue;
        }
        if (!cutter_edges->closed() || incident.empty()) continue;
        std::vector<std::size_t> k_faces;
        const auto* wings = arris.find(near_band::vertex_key(w.source));
        for (const std::size_t fi : incident) {
          const Face& f = faces[fi];
          if (f.plane_value(w.target) == 0.0) continue;
          const std::uint8_t inb = checked_band(f, s);
          if (inb == 2) return false;
          if (inb != 1) continue;
          bool carries = false;
          for (int ei = 0; ei < 3 && !carries; ++ei) {
            if (incidence_work::spend(1)) return false;
            const Point3& P = f.tri[ei];
            const Point3& Q = f.tri[(ei + 1) % 3];
            if (!wings) continue;
            for (const Wing& wg : *wings) {
              if (incidence_work::spend(1)) return false;
              // The face's edge PQ must lie along the cutter edge from the source to wg.w, as
              // (2,0,0)-(6,0,0) does on (0,0,0)-(10,0,0). That cutter edge and at least one of its
              // wings must also lie in the face's plane.
              if (!on_segment(w.source, wg.w, P) || !on_segment(w.source, wg.w, Q)) continue;
              if (!on_plane(f.tri, w.source) || !on_plane(f.tri, wg.w)) continue;
              if (!on_plane(f.tri, wg.c) && !on_plane(f.tri, wg.d)) continue;
              const Edges* he = guard.host_edges();
              if (!he) return false;
              const Edge* host_edge = he->find(P, Q);
              if (host_edge && is_arris(*host_edge)) {
                carries = true;
                break;
              }
            }
          }
          if (carries) k_faces.push_back(fi);
        }
        if (k_faces.empty()) continue;
        const std::uint8_t sep = guard.separate(*s_index, k_faces);
        if (sep == 2) return false;
        if (sep != 1) continue;
        const std::uint8_t closed = guard.closed_edge_incidence();
        if (closed == 2) return false;
        if (closed == 1) w.active = false;
      }
      return true;
  };
  // Nothing has been written yet when the guard gives up, so the cutter is left as it came.
  if (subtract && std::any_of(proposals.begin(), proposals.end(), [](const WeldProposal& w) { return w.active; }) &&
      !guard_stage()) {
    return 0;
  }

  // Stage 4 and 5: transversal rejection, then the moves.
  const VertexSet rejected = transversal::rejected_keys(cutter, proposals, e, faces);
  std::size_t moved = 0;
  for (const WeldProposal& w : proposals) {
    // Rejection goes by source position, so it holds back all corners that share the vertex.
    if (!w.active || rejected.find(near_band::vertex_key(w.source)) != nullptr) continue;
    Point3& corner = cutter.at(w.triangle)[static_cast<std::size_t>(w.corner)];
    corner = w.target;
    // Counts corners, not vertices: a vertex shared by six triangles adds six. A change from -0.0
    // to 0.0 is written but not counted.
    if (w.target[0] != w.source[0] || w.target[1] != w.source[1] || w.target[2] != w.source[2]) ++moved;
  }
  return moved;
}

std::size_t promote_subtract_cutter_onto_host_faces(Soup& cutter, std::span<const Triangle3> host) {
  return promote(cutter, host, scale_extents(cutter, host), true);
}

std::size_t promote_cutter_verts_onto_host_faces(Soup& cutter, std::span<const Triangle3> host) {
  return promote(cutter, host, scale_extents(cutter, host), false);
}

// The extents depend on the cutter too, so cutters of different size can resize the prepared
// host's bands between calls.
std::size_t promote_subtract_cutter_onto_host_faces(Soup& cutter, PreparedHost& host) {
  return promote(cutter, host, scale_extents(cutter, host.host), true);
}

std::size_t promote_cutter_verts_onto_host_faces(Soup& cutter, PreparedHost& host) {
  return promote(cutter, host, scale_extents(cutter, host.host), false);
}

void promote_operands_mutually(std::vector<Soup>& operands) {
  const std::size_t n = operands.size();
  if (n < 2) return;
  for (int pass = 0; pass < 4; ++pass) {
    // The extents of all operands, and each operand's box widened by twice the widest band: a
    // corner moves at most one band, so only other operands within that reach can be its host.
    Extents e{0, 0, 0};
    for (const Soup& s : operands) {
      const Extents x = scale_extents(s, {});
      for (int k = 0; k < 3; ++k) e[k] = std::max(e[k], x[k]);
    }
    // The sum bounds every band because no component of a unit normal exceeds 1. The floor 2^-13
    // rules until the sum passes 512; extents of 1000 on each axis give 3000 / 2^22, about
    // 0.00072, and a reach of about 0.0014.
    const double reach = 2.0 * std::max(0x1p-13, 0x1p-22 * (e[0] + e[1] + e[2]));
    std::vector<broadphase::Box> boxes(n);
    for (std::size_t i = 0; i < n; ++i) {
      constexpr double kMax = std::numeric_limits<double>::max();
      // Starts inverted so that the first triangle sets both ends; an operand without triangles
      // keeps it so, and promote returns at once for it.
      broadphase::Box b{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
      for (const Triangle3& t : operands[i]) {
        const broadphase::Box tb = broadphase::triangle_box(t);
        for (int k = 0; k < 3; ++k) {
          b.min[k] = fmin_inline(b.min[k], tb.min[k]);
          b.max[k] = fmax_inline(b.max[k], tb.max[k]);
        }
      }
      for (int k = 0; k < 3; ++k) {
        b.min[k] -= reach;
        b.max[k] += reach;
      }
      boxes[i] = b;
    }
    std::size_t sum = 0;
    std::vector<std::uint32_t> near;
    // Operands promoted earlier in the pass moved by less than a band, which the reach covers.
    const broadphase::Bvh tree = broadphase::Bvh::from_aabbs(boxes);
    for (std::size_t i = 0; i < n; ++i) {
      near.clear();
      if (!tree.empty()) tree.descend(tree.root(), boxes[i], near);
      // Puts the host triangles in operand order. The face selection breaks ties by the lower
      // index, so the result does not hang on the order the hierarchy reports.
      std::sort(near.begin(), near.end());
      Soup host;
      for (const std::uint32_t j : near) {
        if (j == i) continue;
        // Triangles are read as they stand now, so operand 2 meets operands 0 and 1 as already
        // moved in this pass.
        for (const Triangle3& t : operands[j]) {
          const broadphase::Box tb = broadphase::triangle_box(t);
          bool meets = true;
          for (int k = 0; k < 3; ++k) meets = meets && tb.max[k] >= boxes[i].min[k] && tb.min[k] <= boxes[i].max[k];
          if (meets) host.push_back(t);
        }
      }
      sum += promote(operands[i], host, e, false);
    }
    // A move can bring a corner near another operand's plane, hence the repeats; after the fourth
    // pass the result is kept as it is.
    if (sum == 0) break;
  }
}

}  // namespace korvo::geometry::kernel::plane_weld::promotion
