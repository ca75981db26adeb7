/*
 * Removes a box region from a triangle mesh by peeling, and separately stretches such a box along
 * a direction. The cut sends a triangle through cheap bounds tests, then a separating-axis test,
 * and only what is left goes through six plane clips in turn. Those clips share one set of
 * buffers: outer pieces pile up across the planes while the box-side remainder is handed from one
 * plane to the next. The remainder after the last plane is the part within the box and is not
 * emitted.
 */
#include "router/voids/aabb_clip.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "korvo/geometry/csg/clipping.hpp"
#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::aabb_clip {

using namespace vec;

namespace {

using Tri = csg::Triangle;

// Up to four triangles inline; one set serves every clipped triangle of a call.
struct ClipBuffers {
  // `outside` accumulates over all six planes of one triangle, `current` holds what the next plane
  // must still cut, and `next` is refilled per plane.
  std::vector<Tri> outside, current, next;
  ClipBuffers() {
    outside.reserve(4);
    current.reserve(4);
    next.reserve(4);
  }
};

bool finite3(const Vec3d& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The base index is read before the three vertices are added, so the new indices point at them.
void emit(Mesh& out, const Tri& t, const Vec3d& n) {
  const auto b = static_cast<std::uint32_t>(out.vertex_count());
  for (const Vec3d& p : t.p) out.add_vertex(p, n);
  out.indices.insert(out.indices.end(), {b, b + 1, b + 2});
}

// Compares the shortest edge with a power of two taken from the longest: for a longest edge of 3,
// ilogb gives 1 and the limit is 2^-12, about 0.00024. A triangle of zero or infinite size also
// counts as a sliver.
bool sliver(const Tri& t) {
  const double e0 = norm(sub(t.p[1], t.p[0])), e1 = norm(sub(t.p[2], t.p[1])), e2 = norm(sub(t.p[0], t.p[2]));
  const double l = std::max({e0, e1, e2}), s = std::min({e0, e1, e2});
  if (!(l > 0.0) || !std::isfinite(l)) return true;
  const int e = std::ilogb(l);
  return s < std::ldexp(1.0, e - 13);
}

// The separating-axis tests: true when the triangle certainly misses the box.
bool separated(const std::array<Vec3d, 3>& q, const Vec3d& c, const Vec3d& h, const Vec3d& tol, double tol_c) {
  std::array<Vec3d, 3> p{sub(q[0], c), sub(q[1], c), sub(q[2], c)};
  for (std::size_t i = 0; i < 3; ++i) {
    const double mx = std::max({p[0][i], p[1][i], p[2][i]}), mn = std::min({p[0][i], p[1][i], p[2][i]});
    if (-h[i] - tol[i] > mx || mn > h[i] + tol[i]) return true;
  }
  // `n` is not normalised, so both `r` and the distance scale with its length. For lengths under 1
  // the slack stays at `tol_c`, which makes small triangles more likely to go on to clipping than
  // to be declared separate.
  const Vec3d n = cross(sub(p[1], p[0]), sub(p[0], p[2]));
  const double r = std::fabs(n[0]) * h[0] + std::fabs(n[1]) * h[1] + std::fabs(n[2]) * h[2];
  if (std::fabs(dot(n, p[0])) > r + tol_c * std::max(norm(n), 1.0)) return true;
  const std::array<Vec3d, 3> edges{sub(p[1], p[0]), sub(p[2], p[1]), sub(p[0], p[2])};
  for (std::size_t i = 0; i < 3; ++i) {
    Vec3d e{0.0, 0.0, 0.0};
    e[i] = 1.0;
    for (const Vec3d& edge : edges) {
      Vec3d u = cross(edge, e);
      const double l2 = dot(u, u);
      // An edge nearly parallel to the box axis gives no usable direction; skipping it can only
      // lose a proof of separation, never invent one.
      if (l2 < 1e-10) continue;
      u = scale(u, 1.0 / std::sqrt(l2));
      const double rr = std::fabs(u[0]) * h[0] + std::fabs(u[1]) * h[1] + std::fabs(u[2]) * h[2];
      const double a = dot(u, p[0]), b = dot(u, p[1]), cc = dot(u, p[2]);
      if (-rr - tol_c > std::max({a, b, cc}) || std::min({a, b, cc}) > rr + tol_c) return true;
    }
  }
  return false;
}

// The clamp matters because a corner slightly beyond the plane still counts as inside: with
// distances -5e-7 and -1 the ratio is negative, and the cut point becomes the corner itself.
Vec3d lerp(const Vec3d& a, const Vec3d& b, double t) { return add(a, scale(sub(b, a), std::clamp(t, 0.0, 1.0))); }

// One plane: pieces on the box side go to `next`, the rest to `outside`.
void clip_plane(ClipBuffers& buf, const Vec3d& point, const Vec3d& normal, double tol_b) {
  buf.next.clear();
  for (const Tri& t : buf.current) {
    std::array<double, 3> d{};
    bool finite = true;
    for (std::size_t k = 0; k < 3; ++k) {
      d[k] = dot(sub(t.p[k], point), normal);
      finite = finite && std::isfinite(d[k]);
    }
    if (!finite) {
      buf.outside.push_back(t);
      continue;
    }
    std::array<bool, 3> in{d[0] >= -tol_b, d[1] >= -tol_b, d[2] >= -tol_b};
    const int count = int(in[0]) + int(in[1]) + int(in[2]);
    if (count == 0) {
      buf.outside.push_back(t);
    } else if (count == 3) {
      buf.next.push_back(t);
    } else if (count == 1) {
      // One corner inside: taking y and z in cyclic order keeps the winding. With distances 1, -1
      // and -3 the cuts lie at 1/2 towards y and 1/4 towards z; the outer quad is split into two
      // triangles.
      const std::size_t x = in[0] ? 0 : (in[1] ? 1 : 2), y = (x + 1) % 3, z = (x + 2) % 3;
      const double dy = d[x] - d[y], dz = d[x] - d[z];
      if (std::fabs(dy) < 1e-12 || std::fabs(dz) < 1e-12) {
        buf.next.push_back(t);
        continue;
      }
      const Vec3d p1 = lerp(t.p[x], t.p[y], d[x] / dy), p2 = lerp(t.p[x], t.p[z], d[x] / dz);
      if (!finite3(p1) || !finite3(p2)) {
        buf.next.push_back(t);
        continue;
      }
      buf.next.push_back(Tri{{t.p[x], p1, p2}});
      buf.outside.push_back(Tri{{p1, t.p[y], t.p[z]}});
      buf.outside.push_back(Tri{{p1, t.p[z], p2}});
    } else {
      // Two corners inside: the box side is now the quad a, b, pb, pa, split in two, and one outer
      // triangle remains at c. Distances 3 at a and -1 at c put pa at 3/4 of the way.
      const std::size_t c = !in[0] ? 0 : (!in[1] ? 1 : 2), a = (c + 1) % 3, b = (c + 2) % 3;
      const double da = d[a] - d[c], db = d[b] - d[c];
      if (std::fabs(da) < 1e-12 || std::fabs(db) < 1e-12) {
        buf.next.push_back(t);
        continue;
      }
      const Vec3d pa = lerp(t.p[a], t.p[c], d[a] / da), pb = lerp(t.p[b], t.p[c], d[b] / db);
      if (!finite3(pa) || !finite3(pb)) {
        buf.next.push_back(t);
        continue;
      }
      buf.next.push_back(Tri{{t.p[a], t.p[b], pa}});
      buf.next.push_back(Tri{{t.p[b], pb, pa}});
      buf.outside.push_back(Tri{{pa, pb, t.p[c]}});
    }
  }
  std::swap(buf.current, buf.next);
}

}  // namespace

// `a` must be the lower corner and `b` the upper, since the half extents and the inward plane
// normals depend on it.
Mesh cut_rectangular_opening(const Mesh& mesh, const Vec3d& a, const Vec3d& b) {
  Mesh out = Mesh::with_capacity(mesh.vertex_count(), mesh.indices.size());
  if (mesh.indices.size() < 3) return out;
  Vec3d c{}, h{}, eps{}, tol{};
  double tol_c = 0.0, big = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    c[i] = (a[i] + b[i]) / 2.0;
    h[i] = (b[i] - a[i]) / 2.0;
    // Tolerances grow with the coordinates, with a floor of 1e-6: a box side from 1000 to 1004
    // gets 0.001004 here, one from 0 to 2 gets 0.000002.
    eps[i] = std::max(1e-6 * std::max(std::fabs(a[i]), std::fabs(b[i])), 1e-6);
    tol[i] = std::max(1e-6 * std::max(std::fabs(c[i]), std::fabs(h[i])), 1e-6);
    tol_c = std::max(tol_c, std::fabs(c[i]));
    big = std::max({big, std::fabs(a[i]), std::fabs(b[i])});
  }
  tol_c = std::max(1e-6 * tol_c, 1e-6);
  const double tol_b = std::max(1e-6 * big, 1e-6);
  const std::array<std::pair<Vec3d, Vec3d>, 6> planes{{{a, {1, 0, 0}},
                                                       {b, {-1, 0, 0}},
                                                       {a, {0, 1, 0}},
                                                       {b, {0, -1, 0}},
                                                       {a, {0, 0, 1}},
                                                       {b, {0, 0, -1}}}};
  const bool stored_normals = mesh.normals.size() >= mesh.positions.size();
  const std::size_t nv = mesh.vertex_count();
  ClipBuffers buf;
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t i0 = mesh.indices[t], i1 = mesh.indices[t + 1], i2 = mesh.indices[t + 2];
    // A triangle with an index past the vertices is left out of the result.
    if (i0 >= nv || i1 >= nv || i2 >= nv) continue;
    const std::array<Vec3d, 3> q{at(mesh, i0), at(mesh, i1), at(mesh, i2)};
    Vec3d n;
    if (stored_normals) {
      // The first corner's normal serves the whole triangle and all pieces cut from it.
      n = {mesh.normals[3 * i0], mesh.normals[3 * i0 + 1], mesh.normals[3 * i0 + 2]};
    } else {
      n = cross(sub(q[1], q[0]), sub(q[2], q[0]));
      const double l = norm(n);
      n = l > 1e-10 ? scale(n, 1.0 / l) : Vec3d{0.0, 0.0, 1.0};
    }
    const Tri tri{q};
    Vec3d lo{}, hi{};
    bool touches = true, inside = true;
    for (std::size_t i = 0; i < 3; ++i) {
      lo[i] = std::min({q[0][i], q[1][i], q[2][i]});
      hi[i] = std::max({q[0][i], q[1][i], q[2][i]});
      touches = touches && hi[i] > a[i] - eps[i] && lo[i] < b[i] + eps[i];
      // The box is shrunk here, so a triangle lying on a box face is not dropped at this point. It
      // goes to the clipper, where distance 0 passes `-tol_b` and it is removed as box side if it
      // also lies within the other planes.
      inside = inside && lo[i] >= a[i] + 1e-6 && hi[i] <= b[i] - 1e-6;
    }
    if (!touches) {
      emit(out, tri, n);
      continue;
    }
    if (inside) continue;
    if (separated(q, c, h, tol, tol_c) || !finite3(q[0]) || !finite3(q[1]) || !finite3(q[2])) {
      emit(out, tri, n);
      continue;
    }
    buf.outside.clear();
    buf.current.clear();
    buf.next.clear();
    buf.current.push_back(tri);
    for (const auto& [point, normal] : planes) clip_plane(buf, point, normal, tol_b);
    for (const Tri& piece : buf.outside)
      if (!sliver(piece)) emit(out, piece, n);
  }
  return out;
}

std::pair<Vec3d, Vec3d> extend_opening_along_direction(const Vec3d& a, const Vec3d& b, const Vec3d& host_lo,
                                                       const Vec3d& host_hi, const Vec3d& d) {
  // Projections are measured from the box centre. `d` should have unit length, because projected
  // distances are later multiplied by `d` to move corners.
  const Vec3d c = scale(add(a, b), 0.5);
  const auto span = [&](const Vec3d& lo, const Vec3d& hi) {
    double mn = HUGE_VAL, mx = -HUGE_VAL;
    for (int k = 0; k < 8; ++k) {
      const Vec3d p{(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]};
      const double s = dot(sub(p, c), d);
      mn = std::min(mn, s);
      mx = std::max(mx, s);
    }
    return std::pair{mn, mx};
  };
  const auto [o_lo, o_hi] = span(a, b);
  const auto [h_lo, h_hi] = span(host_lo, host_hi);
  double host_smallest = HUGE_VAL, box_largest = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    host_smallest = std::min(host_smallest, std::fabs(host_hi[i] - host_lo[i]));
    box_largest = std::max(box_largest, std::fabs(b[i] - a[i]));
  }
  const std::pair<Vec3d, Vec3d> same{a, b};
  // The box stays as it is when it is over 5% longer along `d` than the host's thinnest side, when
  // the host is deeper along `d` than the box's largest side, or when the box already sticks out
  // at either end.
  if (o_hi - o_lo > 1.05 * host_smallest) return same;
  if (h_hi - h_lo > box_largest) return same;
  if (h_lo - 1e-6 > o_lo || o_hi > h_hi + 1e-6) return same;
  double sum_d = 0.0, weighted = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    const double m = std::max({std::fabs(host_lo[i]), std::fabs(host_hi[i]), std::fabs(a[i]), std::fabs(b[i])});
    sum_d += std::fabs(d[i]);
    weighted += std::fabs(d[i]) * std::ldexp(1.0, -22) * m;
  }
  const double tol = std::max({1e-5 * (h_hi - h_lo), weighted, std::ldexp(1.0, -17) * sum_d});
  // Flush at one end and short at the other means a recess that must not become a through hole. A
  // box flush at both ends passes on and gains the margin.
  if (std::fabs(o_lo - h_lo) < tol && o_hi < h_hi - tol) return same;
  if (std::fabs(o_hi - h_hi) < tol && o_lo > h_lo + tol) return same;
  if (!std::isfinite(tol)) return same;
  const double m = std::max(1e-5 * (h_hi - h_lo), 1e-5);
  // For a host from 0 to 0.3 and a box from 0.05 to 0.25 along `d`, both shifts are 0.05001,
  // giving -0.00001 to 0.30001.
  const double back = m + std::max(o_lo - h_lo, 0.0), ahead = m + std::max(h_hi - o_hi, 0.0);
  Vec3d lo{}, hi{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Taking extremes over original and shifted corners works for negative components of `d` and
    // never shrinks the box; for an oblique `d` the result is the enclosing axis-aligned box.
    const double vals[] = {a[i], b[i], a[i] - back * d[i], b[i] - back * d[i], a[i] + ahead * d[i], b[i] + ahead * d[i]};
    lo[i] = *std::min_element(std::begin(vals), std::end(vals));
    hi[i] = *std::max_element(std::begin(vals), std::end(vals));
  }
  return {lo, hi};
}

}  // namespace korvo::geometry::router::voids::aabb_clip
