/*
 * Measures signed volumes and areas to decide whether a cut may be accepted. The volume of a
 * closed surface is the same about any point, so a quantity is measured about a centre and again
 * about three outlying points, and the disagreement serves as the uncertainty. The mesh checks
 * share one change measurement; the partition checks compare triangle lists directly, the
 * whole-host form only finding the box and volume for the other. All of them are written so that a
 * non-finite measurement makes them fail.
 */
#include "router/voids/prism_cut/checks.hpp"

#include <algorithm>
#include <cmath>

#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::router::voids::prism_cut::checks {

namespace {

constexpr float kLowest = -3.4028234663852886e38F;

// The box centre of a mesh's whole vertices and its largest x, y and z (NaN skipped).
struct Probes {
  Vec3d centre{};
  Vec3d top{};
  Vec3d extent{};
};

Probes probes_of(const Mesh& m) {
  Probes p;
  // An empty mesh leaves all the probes at the origin.
  if (m.positions.empty()) return p;
  const auto [lo, hi] = m.bounds();
  for (int k = 0; k < 3; ++k) {
    p.centre[k] = (static_cast<double>(lo[k]) + static_cast<double>(hi[k])) / 2.0;
  }
  float top[3] = {kLowest, kLowest, kLowest};
  for (std::size_t v = 0; v < m.vertex_count(); ++v) {
    // fmax passes over a NaN, so one bad coordinate does not spoil the maximum.
    for (int k = 0; k < 3; ++k) top[k] = std::fmax(top[k], m.positions[3 * v + k]);
  }
  for (int k = 0; k < 3; ++k) {
    p.top[k] = top[k];
    p.extent[k] = static_cast<double>(hi[k]) - static_cast<double>(lo[k]);
  }
  return p;
}

}  // namespace

// Each triangle forms a tetrahedron with q. For the corner tetrahedron with vertices at the origin
// and the three unit points, measured about the origin, only the slanted face counts: its
// determinant is 1, giving 1/6. On an open set of triangles the result depends on q.
double volume_about(std::span<const ptri::PTri> tris, const Vector3& q) {
  double s = 0.0;
  for (const ptri::PTri& t : tris) {
    const Vector3 a = t.p[0] - q, b = t.p[1] - q, c = t.p[2] - q;
    s += a.dot(b.cross(c));
  }
  return s / 6.0;
}

// If both meshes are closed, or are open along the same rim, the change is equal about all four
// points and the spread is only rounding. The spread adds up the three deviations rather than
// taking the largest.
ChangeInterval mesh_change_interval(const Mesh& a, const Mesh& b) {
  using mesh_check::signed_volume_about;
  const Probes p = probes_of(a);
  ChangeInterval out;
  out.base = signed_volume_about(a, p.centre);
  out.change = signed_volume_about(b, p.centre) - out.base;
  const Vec3d probes[3] = {{p.top[0], p.centre[1], p.centre[2]},
                              {p.centre[0], p.top[1], p.centre[2]},
                              {p.centre[0], p.centre[1], p.top[2]}};
  for (const Vec3d& q : probes) {
    out.spread += std::fabs((signed_volume_about(b, q) - signed_volume_about(a, q)) - out.change);
  }
  return out;
}

bool consolidated_change_is_measurable(const Mesh& host, const Mesh& consolidated) {
  const ChangeInterval i = mesh_change_interval(host, consolidated);
  if (!std::isfinite(i.change) || !std::isfinite(i.spread)) return false;
  // The spread counts as possible change: a change of 4e-10 with a spread of 7e-10 passes at
  // 1.1e-9.
  return std::fabs(i.change) + i.spread >= 1e-9;
}

double surface_area(const Mesh& m) {
  const std::size_t vc = m.vertex_count();
  double s = 0.0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const std::uint32_t i[3] = {m.indices[t], m.indices[t + 1], m.indices[t + 2]};
    if (i[0] >= vc || i[1] >= vc || i[2] >= vc) continue;
    Vector3 p[3];
    for (int k = 0; k < 3; ++k) {
      const float* q = &m.positions[3 * std::size_t{i[k]}];
      p[k] = {q[0], q[1], q[2]};
    }
    s += 0.5 * (p[1] - p[0]).cross(p[2] - p[0]).norm();
  }
  return s;
}

bool result_volume_within_bounds(const Mesh& a, const Mesh& b, double expected_removal) {
  const ChangeInterval iv = mesh_change_interval(a, b);
  // Makes d negative when material is removed, whichever way A is wound.
  const double sign = std::isnan(iv.base) ? NAN : (iv.base < 0.0 ? -1.0 : 1.0);
  const double d = iv.change * sign;
  double ext = 0.0;
  if (!a.positions.empty()) {
    const Probes p = probes_of(a);
    for (int k = 0; k < 3; ++k) ext = std::fmax(ext, p.extent[k]);
  }
  ext += 1.0;
  // Rounding allowance that grows with the cube of the size: an extent of 99 becomes 100, giving
  // 1e-6 + 1e-9.
  const double first = ext * ext * ext * 1e-12 + 1e-9;
  const double second = 1e-6 * std::fabs(iv.base);
  const double s = std::isnan(second) ? first : std::max(first, second);
  // Also allows a layer 2^-16 thick over both surfaces.
  const double tol = (surface_area(a) + surface_area(b)) * 1.52587890625e-05 + s;
  const double e = expected_removal;
  // The spread is counted against the result on both sides: d + spread is the most that may have
  // been added, spread - d the most that may have been removed. With base 1000, d = -10 and no
  // spread, the expected removal plus the tolerance must reach 10.
  return tol >= iv.spread + d && std::isfinite(iv.spread) && std::isfinite(e) && !(e < 0.0) &&
         std::isfinite(iv.base) && iv.base != 0.0 && std::isfinite(d) && std::isfinite(tol) &&
         std::min(e, std::fabs(iv.base)) + tol >= iv.spread - d;
}

bool partition_consistent(std::span<const ptri::PTri> host, std::span<const ptri::PTri> kept,
                          std::span<const ptri::PTri> removed, std::span<const ptri::Aabb> host_boxes) {
  Vector3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (const ptri::Aabb& b : host_boxes) {
    lo = {std::fmin(lo.x, b.min.x), std::fmin(lo.y, b.min.y), std::fmin(lo.z, b.min.z)};
    hi = {std::fmax(hi.x, b.max.x), std::fmax(hi.y, b.max.y), std::fmax(hi.z, b.max.z)};
  }
  return partition_consistent_within(host, kept, removed, lo, hi, volume_about(host, (lo + hi) / 2.0));
}

// Host triangles that the cut left alone would cancel on both sides, so leaving them out does not
// alter the difference. The tolerance still comes from the whole host, through its box and volume.
bool partition_consistent_within(std::span<const ptri::PTri> host_part, std::span<const ptri::PTri> kept,
                                 std::span<const ptri::PTri> removed, const Vector3& lo, const Vector3& hi,
                                 double host_volume) {
  const Vector3 c = (lo + hi) / 2.0;
  const double vt = host_volume;
  const double ext = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, 0.0});
  const double first = (ext + 1.0) * (ext + 1.0) * (ext + 1.0) * 1e-12 + 1e-9;
  const double second = 1e-6 * std::fabs(vt);
  const double tol = std::isnan(second) ? first : std::max(first, second);
  auto delta = [&](const Vector3& q) {
    return volume_about(kept, q) + volume_about(removed, q) - volume_about(host_part, q);
  };
  const double dc = delta(c);
  // Pieces that fail to cover the replaced triangles leave a gap whose volume varies with the
  // viewpoint, so agreement about the centre alone is not enough.
  const double spread = 2.0 * (std::fabs(delta({hi.x, c.y, c.z}) - dc) + std::fabs(delta({c.x, hi.y, c.z}) - dc) +
                               std::fabs(delta({c.x, c.y, hi.z}) - dc));
  return std::isfinite(dc) && std::isfinite(spread) && std::fabs(dc) <= tol && spread <= tol;
}

// Boxes all vertices in axes laid along the largest triangle, so a flat set at any tilt has almost
// no height. A 1 by 1 slab 1e-10 thick gives 1e-10 and is refused.
bool has_measurable_region(std::span<const ptri::PTri> removed, std::span<const ptri::PTri> caps) {
  if (removed.empty() && caps.empty()) return false;
  std::vector<ptri::PTri> u(removed.begin(), removed.end());
  u.insert(u.end(), caps.begin(), caps.end());
  Mesh m = ptri::mesh_from_ptris(u, Mesh{});
  // Works on a mesh built from the triangles; the measuring below still uses the full list in u.
  m.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  if (m.triangle_count() == 0) return false;
  std::size_t base = 0;
  double best = -1.0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double x = (u[i].p[1] - u[i].p[0]).cross(u[i].p[2] - u[i].p[0]).norm();
    // Twice the area is enough to rank by. A NaN never compares as larger, and ties go to the
    // later triangle.
    if (x >= best) {
      best = x;
      base = i;
    }
  }
  const ptri::PTri& b = u[base];
  const double l1 = (b.p[1] - b.p[0]).norm();
  if (!std::isfinite(l1) || l1 < 1e-12) return false;
  const Vector3 e1 = (b.p[1] - b.p[0]) / l1;
  const Vector3 c = (b.p[1] - b.p[0]).cross(b.p[2] - b.p[0]);
  const double lc = c.norm();
  if (!std::isfinite(lc) || lc < 1e-12) return false;
  const Vector3 n = c / lc;
  const Vector3 e2 = n.cross(e1);
  // Zero is a valid start, since the origin b.p[0] is itself one of the boxed vertices.
  Vector3 lo{}, hi{};
  for (const ptri::PTri& t : u) {
    for (const Vector3& v : t.p) {
      const Vector3 d = v - b.p[0];
      const Vector3 q{e1.dot(d), e2.dot(d), n.dot(d)};
      lo = {std::fmin(lo.x, q.x), std::fmin(lo.y, q.y), std::fmin(lo.z, q.z)};
      hi = {std::fmax(hi.x, q.x), std::fmax(hi.y, q.y), std::fmax(hi.z, q.z)};
    }
  }
  const double vol = (hi.x - lo.x) * (hi.y - lo.y) * (hi.z - lo.z);
  return std::isfinite(vol) && vol >= 1e-9;
}

}  // namespace korvo::geometry::router::voids::prism_cut::checks
