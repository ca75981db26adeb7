/*
 * Intersects rays and lines with every usable triangle of a mesh and turns the hits into inside
 * and overlap verdicts. Both verdicts sample the centroid first and then the vertices, stopping at
 * the first sample that decides against them. Stored positions are compared directly, so host and
 * opening must share one origin.
 */
#include "router/voids/geom/parity.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::geom::parity {

using namespace vec;

namespace {

constexpr double kEps = 1e-9;
constexpr double kUpper = 1.000000001;

// The hit's ray parameter when the ray meets the triangle (tolerant bounds), else none.
std::optional<double> hit(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& o, const Vec3d& r) {
  const Vec3d e1 = sub(b, a), e2 = sub(c, a);
  const Vec3d p = cross(r, e2);
  const double det = dot(e1, p);
  // Rejects rays parallel to the triangle, slivers and NaN. The sign of the determinant is left
  // free, so triangles of either winding are hit.
  if (!(std::fabs(det) >= kEps)) return std::nullopt;
  const double inv = 1.0 / det;
  const Vec3d s = sub(o, a);
  const double u = inv * dot(s, p);
  if (!(u >= -kEps && u <= kUpper)) return std::nullopt;
  const Vec3d q = cross(s, e1);
  const double v = inv * dot(r, q);
  if (!(v >= -kEps && u + v <= kUpper)) return std::nullopt;
  return inv * dot(e2, q);
}

// The callback returns false to stop the walk early; triangles with an index out of range are
// passed over.
template <class F>
void for_each_triangle(const Mesh& m, F&& f) {
  const std::size_t n = m.vertex_count();
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const std::uint32_t i = m.indices[t], j = m.indices[t + 1], k = m.indices[t + 2];
    if (i >= n || j >= n || k >= n) continue;
    if (!f(at(m, i), at(m, j), at(m, k))) return;
  }
}

std::optional<Vec3d> centroid(const Mesh& m) {
  const std::size_t n = m.vertex_count();
  if (n == 0) return std::nullopt;
  Vec3d c{0, 0, 0};
  for (std::size_t v = 0; v < n; ++v) c = add(c, at(m, v));
  return scale(c, 1.0 / static_cast<double>(n));
}

}  // namespace

bool parity_along(const Mesh& mesh, const Vec3d& origin, const Vec3d& direction) {
  bool odd = false;
  for_each_triangle(mesh, [&](const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    if (const auto t = hit(a, b, c, origin, direction); t && *t > kEps) odd = !odd;
    return true;
  });
  return odd;
}

bool axis_line_crosses_mesh(const Mesh& mesh, const Vec3d& point, const Vec3d& direction) {
  bool crosses = false;
  for_each_triangle(mesh, [&](const Vec3d& a, const Vec3d& b, const Vec3d& c) {
    crosses = hit(a, b, c, point, direction).has_value();
    return !crosses;
  });
  return crosses;
}

bool opening_engulfs_host_solid(const Mesh& host, const Mesh& opening) {
  if (host.indices.empty() || opening.indices.empty()) return false;
  const auto c = centroid(host);
  if (!c || !parity_along(opening, *c, kProbeRay)) return false;
  const auto [lo, hi] = host.bounds();
  double smallest = HUGE_VAL;
  for (std::size_t a = 0; a < 3; ++a) smallest = std::min(smallest, static_cast<double>(hi[a]) - static_cast<double>(lo[a]));
  // A vertex lying on the opening's surface would give an unreliable parity, so each is moved
  // towards the centroid by a thousandth of the host's smallest extent, within fixed limits. A
  // host 0.3 thick gives a step of 0.0003.
  const double s = std::clamp(0.001 * smallest, 1e-5, 0.001);
  for (std::size_t v = 0; v < host.vertex_count(); ++v) {
    const Vec3d p = at(host, v);
    const Vec3d to_c = sub(*c, p);
    const double dist = norm(to_c);
    const Vec3d test = dist > s ? add(p, scale(to_c, s / dist)) : *c;
    if (!parity_along(opening, test, kProbeRay)) return false;
  }
  return true;
}

bool opening_redundant_with_host(const Mesh& host, const Mesh& opening, const Vec3d& axis) {
  const double l = norm(axis);
  if (!(l > 1e-12)) return false;
  const Vec3d d = scale(axis, 1.0 / l);
  const auto c = centroid(opening);
  if (!c || axis_line_crosses_mesh(host, *c, d)) return false;
  for (std::size_t v = 0; v < opening.vertex_count(); ++v) {
    const Vec3d p = at(opening, v);
    // Pulling the vertices inwards keeps a host that merely touches the opening's rim from
    // counting as met. With the centroid at x = 0.5, a corner at 1.0 is tested at 0.95.
    if (axis_line_crosses_mesh(host, add(p, scale(sub(*c, p), 0.1)), d)) return false;
  }
  return true;
}

}  // namespace korvo::geometry::router::voids::geom::parity
