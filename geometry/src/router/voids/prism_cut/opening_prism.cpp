/*
 * Turns an opening into a prism frame in host-local coordinates, or returns nothing when it cannot
 * be read as one. An axis-aligned box is converted directly unless reconciling its corners with
 * the host's vertices moves them; then it joins the mesh path. That path requires a closed
 * manifold, settles a depth direction, reconciles the vertices, measures the signed volume, welds
 * nearby points and leaves recognition of the prism to detect_prism. Each step relies on the one
 * before, so their order matters.
 */
#include "router/voids/prism_cut/opening_prism.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "korvo/geometry/numeric.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/voids/malformed_opening_repair.hpp"
#include "router/voids/prism_cut/detect.hpp"
#include "router/voids/prism_cut/keys.hpp"
#include "router/voids/synthesis/host_vertices.hpp"

namespace korvo::geometry::router::voids::prism_cut::opening_prism {

namespace {

using frame::PrismFrame;

// The index of the largest absolute component (y only when strictly larger than x, z only when
// strictly larger than both).
int largest_axis(const Vec3d& d) {
  const double a[3] = {std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])};
  int k = 0;
  if (a[1] > a[0]) k = 1;
  if (a[2] > a[0] && a[2] > a[1]) k = 2;
  return k;
}

// The index of the smallest extent, with the same tie rule.
int smallest_axis(const Vec3d& e) {
  // Equal extents go to the earlier axis: {3, 1, 1} gives 1.
  int k = 0;
  if (e[1] < e[0]) k = 1;
  if (e[2] < e[0] && e[2] < e[1]) k = 2;
  return k;
}

Vec3d unit_axis(int k) {
  Vec3d w{0.0, 0.0, 0.0};
  w[static_cast<std::size_t>(k)] = 1.0;
  return w;
}

Vec3d smallest_extent_axis(const Mesh& m) {
  const auto [lo, hi] = m.bounds();
  return unit_axis(smallest_axis({double(hi[0]) - lo[0], double(hi[1]) - lo[1], double(hi[2]) - lo[2]}));
}

std::optional<PrismFrame> from_mesh(const CutterKind& opening, const Mesh& host);

std::optional<PrismFrame> from_box(const AxisBox& box, const Mesh& host) {
  Vec3d lo, hi;
  for (int k = 0; k < 3; ++k) {
    lo[k] = box.bounds.min[k] - host.origin[k];
    hi[k] = box.bounds.max[k] - host.origin[k];
    // Rejects inverted boxes and those thinner than 1e-4 along any axis, as well as non-finite
    // bounds.
    if (!std::isfinite(lo[k]) || !std::isfinite(hi[k]) || !(hi[k] - lo[k] >= 1e-4)) return std::nullopt;
  }
  // A given depth is snapped to its dominant axis and loses its sign, since the box has only
  // axis-aligned faces: (0.1, -0.9, 0.2) becomes +y.
  const int k = box.bounds.depth ? largest_axis(*box.bounds.depth)
                                 : smallest_axis({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  PrismFrame f;
  const Vec3d wk = unit_axis(k);
  f.w = {wk[0], wk[1], wk[2]};
  if (!detect::lateral_axes(f.w, f.u, f.v)) return std::nullopt;

  Mesh m;
  std::array<Vector3, 8> corners;
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of i choose the high side in x, y and z, so corner 5 is (hi, lo, hi). The
    // index list below depends on this numbering to wind all twelve triangles outward.
    corners[i] = {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]};
    m.add_vertex({corners[i].x, corners[i].y, corners[i].z}, {0.0, 0.0, 0.0});
  }
  m.normals.clear();
  m.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
  // Moved corners need not form an axis-aligned box any more, so the shape has to be detected
  // afresh. The corners are already host-local; giving the mesh the host's origin keeps from_mesh
  // from shifting them.
  if (synthesis::host_vertices::reconcile_positions_with_host_vertices(m, host, wk)) {
    m.origin = host.origin;
    OpeningBounds b = box.bounds;
    b.depth = wk;
    return from_mesh(CutterKind::mesh_cutter(b, std::move(m)), host);
  }
  // Extents are measured on projected corners because u or v may point against a coordinate axis,
  // where lo and hi would swap.
  double umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
  for (const Vector3& c : corners) {
    umin = std::fmin(umin, f.u.dot(c));
    umax = std::fmax(umax, f.u.dot(c));
    vmin = std::fmin(vmin, f.v.dot(c));
    vmax = std::fmax(vmax, f.v.dot(c));
  }
  // Counter-clockwise in (u, v), as the frame requires.
  f.rings = {{{umin, vmin}, {umax, vmin}, {umax, vmax}, {umin, vmax}}};
  // Valid as depths because w is the positive unit axis k, so w . P is simply coordinate k.
  f.levels = {lo[static_cast<std::size_t>(k)], hi[static_cast<std::size_t>(k)]};
  f.areas = {(umax - umin) * (vmax - vmin)};
  f.interiors = {{(umin + umax) / 2.0, (vmin + vmax) / 2.0}};
  f.bbox_min = {umin, vmin};
  f.bbox_max = {umax, vmax};
  return f;
}

// The opening must carry a mesh, since the pointer is dereferenced unchecked; prepare_prism tests
// it and from_box supplies one.
std::optional<PrismFrame> from_mesh(const CutterKind& opening, const Mesh& host) {
  std::optional<Vec3d> given;
  if (const auto* fb = std::get_if<FramedBox>(&opening.value)) given = fb->frame.depth;
  if (const auto* mc = std::get_if<MeshCutter>(&opening.value)) given = mc->bounds.depth;
  Mesh mesh = *opening.mesh();
  // An open or non-manifold cutter gets one chance: an internal membrane is removed along the
  // depth hint, and the result must then pass the same test.
  if (!malformed_opening_repair::cutter_is_closed_manifold(mesh)) {
    const Vec3d hint = given ? *given : smallest_extent_axis(mesh);
    mesh = GeometryRouter::remove_internal_membrane(mesh, hint);
    if (!malformed_opening_repair::cutter_is_closed_manifold(mesh)) return std::nullopt;
  }
  // Without a given depth the axis is taken again from the current mesh, whose bounds the membrane
  // removal may have changed.
  Vec3d d = given ? *given : smallest_extent_axis(mesh);
  Mesh local = malformed_opening_repair::translate_cutter_mesh(mesh, host.origin);
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Refuses a zero or NaN depth before the division.
  if (!(len > 1e-12)) return std::nullopt;
  for (double& c : d) c /= len;
  const bool moved = synthesis::host_vertices::reconcile_positions_with_host_vertices(local, host, d);

  // Only a reconciled mesh is read from local, whose positions are used as host-local. Otherwise
  // the points come from the cutter's own positions and are shifted below by the difference of the
  // two origins.
  const Mesh& src = moved ? local : mesh;
  const std::size_t vc = src.vertex_count();
  std::vector<Vector3> points(vc);
  for (std::size_t v = 0; v < vc; ++v) {
    Vector3 p{src.positions[3 * v], src.positions[3 * v + 1], src.positions[3 * v + 2]};
    if (!moved) {
      p = (p + Vector3{mesh.origin[0], mesh.origin[1], mesh.origin[2]}) -
          Vector3{host.origin[0], host.origin[1], host.origin[2]};
    }
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return std::nullopt;
    points[v] = p;
  }
  // Leaves out a trailing incomplete triangle: 37 indices count as 36.
  const std::size_t whole = src.indices.size() / 3 * 3;
  double volume = 0.0;
  for (std::size_t t = 0; t < whole; t += 3) {
    for (int k = 0; k < 3; ++k) {
      // This check also protects the remap lookups in the welding step, which use the same indices
      // unchecked.
      if (src.indices[t + k] >= vc) return std::nullopt;
    }
    const Vector3& a = points[src.indices[t]];
    // Six times the signed volume of the tetrahedron from the origin to the triangle. Corners (1,
    // 0, 0), (0, 1, 0) and (0, 0, 1) add 1, hence 1/6 after the division. The sign follows the
    // winding.
    volume += a.dot(points[src.indices[t + 1]].cross(points[src.indices[t + 2]]));
  }
  volume /= 6.0;

  // Weld on the 1e-6 grid: rounding, not clustering; the first point of a cell keeps its place.
  WordsMap<3, std::uint32_t> cells;
  cells.reserve(vc);
  std::vector<Vector3> welded;
  std::vector<std::size_t> remap(vc);
  for (std::size_t v = 0; v < vc; ++v) {
    const Vector3& p = points[v];
    // Points at 1.4e-6 and 1.6e-6 round to cells 1 and 2 and stay apart, though closer than one
    // cell. Negative cell numbers wrap to distinct unsigned keys.
    const std::array<std::uint64_t, 3> key{static_cast<std::uint64_t>(round_to_i64(p.x / 1e-6)),
                                           static_cast<std::uint64_t>(round_to_i64(p.y / 1e-6)),
                                           static_cast<std::uint64_t>(round_to_i64(p.z / 1e-6))};
    // The value offered is the index the point would get in welded; for a known cell, slot gives
    // the earlier index instead.
    auto [slot, fresh] = cells.try_emplace(key, static_cast<std::uint32_t>(welded.size()));
    if (fresh) welded.push_back(p);
    remap[v] = *slot;
  }
  std::vector<std::array<std::size_t, 3>> tris;
  tris.reserve(whole / 3);
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::array<std::size_t, 3> w{remap[src.indices[t]], remap[src.indices[t + 1]], remap[src.indices[t + 2]]};
    // Drops triangles that welding collapsed to an edge or a point. The volume was summed before
    // this and still includes them.
    if (w[0] == w[1] || w[1] == w[2] || w[2] == w[0]) continue;
    tris.push_back(w);
  }
  return detect::detect_prism(welded, tris, volume);
}

}  // namespace

// The box case comes first because it does not need the opening to hold a mesh.
std::optional<PrismFrame> prepare_prism(const CutterKind& opening, const Mesh& host) {
  if (const auto* box = std::get_if<AxisBox>(&opening.value)) return from_box(*box, host);
  if (opening.mesh() == nullptr) return std::nullopt;
  return from_mesh(opening, host);
}

}  // namespace korvo::geometry::router::voids::prism_cut::opening_prism
