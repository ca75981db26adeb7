/*
 * Prepares a straight extruded host for cutting in its profile plane and supplies the checks that
 * decide whether that is allowed. PlanarHost::prepare yields an inverse placement, a unit axis and
 * a depth range, the kind of input opening_solid_footprint needs to map an opening into the host's
 * profile coordinates. footprint_interior tests such points against a host profile, and
 * reconcile_solid compares a mesh with an extruded solid. Input that fails a check gives no value
 * or false, not an approximate result.
 */
#include "router/voids/bool2d_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/switches.hpp"

namespace korvo::geometry::router::voids::bool2d_path {

bool enabled() { return switches::bool2d_enabled(); }

std::optional<PlanarHost> PlanarHost::prepare(probe::ExtrudedSolidInfo description) {
  const Matrix4& m = description.transform;
  const auto inverse = m.inverse();
  if (!inverse) return std::nullopt;
  const double s = description.direction_sign;
  // The third column of the placement is the extrusion axis, flipped by the sign. Its length is
  // divided out below, because a placement may carry a scale.
  const Vec3d w{s * m.m[8], s * m.m[9], s * m.m[10]};
  const double e = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (!(e > 1e-9)) return std::nullopt;
  PlanarHost out;
  out.inverse = *inverse;
  out.direction = {w[0] / e, w[1] / e, w[2] / e};
  const double d = description.depth;
  // With depth 3 and a negative sign the solid spans -3 to 0; with a positive sign, 0 to 3.
  out.lower = s >= 0.0 ? 0.0 : -d;
  out.upper = s >= 0.0 ? d : 0.0;
  out.tolerance = std::fabs(d) * 1e-6 + 1e-9;
  // Moved last, since m refers into description and the depth is read from it above.
  out.description = std::move(description);
  return out;
}

Matrix4 scale_placement(const Matrix4& m, double unit_scale, const Vec3d& offset) {
  Matrix4 out = m;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t r = 0; r < 3; ++r) out.m[4 * c + r] = m.m[4 * c + r] * unit_scale;
  // The offset is subtracted after scaling, so it has to be in scaled units: 2500 at a scale of
  // 0.001 with offset 2 gives 0.5.
  for (std::size_t r = 0; r < 3; ++r) out.m[12 + r] = m.m[12 + r] * unit_scale - offset[r];
  return out;
}

namespace {

struct Box32 {
  std::array<float, 3> lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::max()};
  std::array<float, 3> hi{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max()};
};

Box32 box_of(const Mesh& m, bool add_origin) {
  Box32 b;
  if (m.positions.empty()) {
    for (std::size_t a = 0; a < 3; ++a) b.lo[a] = b.hi[a] = add_origin ? static_cast<float>(m.origin[a]) : 0.0F;
    return b;
  }
  for (std::size_t v = 0; v < m.vertex_count(); ++v)
    for (std::size_t a = 0; a < 3; ++a) {
      const float c = m.positions[3 * v + a];
      if (std::isnan(c)) continue;
      b.lo[a] = std::min(b.lo[a], c);
      b.hi[a] = std::max(b.hi[a], c);
    }
  if (add_origin)
    for (std::size_t a = 0; a < 3; ++a) {
      b.lo[a] = static_cast<float>(static_cast<double>(b.lo[a]) + m.origin[a]);
      b.hi[a] = static_cast<float>(static_cast<double>(b.hi[a]) + m.origin[a]);
    }
  return b;
}

double volume_about_box_centre(const Mesh& m) {
  Vec3d centre{0.0, 0.0, 0.0};
  if (!m.positions.empty()) {
    const auto [lo, hi] = m.bounds();
    for (std::size_t a = 0; a < 3; ++a) centre[a] = (static_cast<double>(lo[a]) + static_cast<double>(hi[a])) * 0.5;
  }
  return std::fabs(mesh_check::signed_volume_about(m, centre));
}

}  // namespace

bool reconcile_solid(const Mesh& host, const Mesh& solid) {
  const Box32 h = box_of(host, true);
  const Box32 s = box_of(solid, false);
  for (std::size_t a = 0; a < 3; ++a) {
    // An extent of 5 allows 5 * 0.02 + 0.005 = 0.105; a flat axis still allows slightly over
    // 0.005.
    const float tol = std::max(std::fabs(h.hi[a] - h.lo[a]), 0.001F) * 0.02F + 0.005F;
    if (!(std::fabs(h.lo[a] - s.lo[a]) <= tol) || !(std::fabs(h.hi[a] - s.hi[a]) <= tol)) return false;
  }
  // Equal boxes do not prove equal shapes: an L-shaped solid can fill the same box as a full
  // block, and the volume tells them apart.
  const double vh = volume_about_box_centre(host);
  const double vs = volume_about_box_centre(solid);
  if (!(vh >= 1e-9) || !(vs >= 1e-9)) return false;
  const double ratio = vs / vh;
  return ratio >= 0.97 && ratio < 1.03;
}

namespace footprint {

namespace {

Vec3d projective(const Matrix4& t, double x, double y, double z) {
  const double px = ((t.m[0] * x + t.m[4] * y) + t.m[8] * z) + t.m[12];
  const double py = ((t.m[1] * x + t.m[5] * y) + t.m[9] * z) + t.m[13];
  const double pz = ((t.m[2] * x + t.m[6] * y) + t.m[10] * z) + t.m[14];
  const double w = ((t.m[3] * x + t.m[7] * y) + t.m[11] * z) + t.m[15];
  if (w == 0.0) return {px, py, pz};
  return {px / w, py / w, pz / w};
}

}  // namespace

// Maps each outline point at both ends of the opening into host coordinates. The two images must
// coincide in the plane, and the depths together must span the host; the image at depth 0 becomes
// the footprint. host_axis must have unit length, as only the opening's axis is normalised here.
std::optional<std::vector<Point2>> opening_solid_footprint(const probe::ExtrudedSolidInfo& opening,
                                                           const Matrix4& host_inverse, const Vec3d& host_axis,
                                                           double lower, double upper, double margin) {
  if (!opening.profile.holes.empty()) return std::nullopt;
  const Matrix4& m = opening.transform;
  const double s = opening.direction_sign;
  Vec3d axis{m.m[8] * s, m.m[9] * s, m.m[10] * s};
  const double l = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  if (!(l > 1e-9)) return std::nullopt;
  const double alignment = (axis[0] * host_axis[0] + axis[1] * host_axis[1] + axis[2] * host_axis[2]) / l;
  if (!(std::fabs(alignment) >= 0.999999)) return std::nullopt;
  const Matrix4 t = host_inverse * m;
  // Stricter than the axis test: 0.999999 still admits a tilt of about 0.0014 radians, a drift of
  // 0.0042 over a depth of 3, while h for a host of that depth is about 0.0003.
  const double h = std::fabs(upper - lower) * 1e-4 + 1e-6;
  std::vector<Point2> out;
  out.reserve(opening.profile.outer.size());
  double zlo = HUGE_VAL, zhi = -HUGE_VAL;
  for (const Point2& p : opening.profile.outer) {
    const Vec3d bottom = projective(t, p.x, p.y, 0.0);
    const Vec3d top = projective(t, p.x, p.y, s * opening.depth);
    if (!(std::fabs(top[0] - bottom[0]) <= h) || !(std::fabs(top[1] - bottom[1]) <= h)) return std::nullopt;
    out.push_back({bottom[0], bottom[1]});
    zlo = std::min({zlo, bottom[2], top[2]});
    zhi = std::max({zhi, bottom[2], top[2]});
  }
  if (!(zlo <= lower + margin) || !(zhi >= upper - margin)) return std::nullopt;
  if (out.size() < 3) return std::nullopt;
  // Twice the signed area. Only zero is refused, so the ring may run either way round.
  double area = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Point2& a = out[i];
    const Point2& b = out[(i + 1) % out.size()];
    area += a.x * b.y - a.y * b.x;
  }
  if (!(area != 0.0)) return std::nullopt;
  return out;
}

namespace {

bool inside(const Point2& p, const std::vector<Point2>& ring) {
  bool in = false;
  const std::size_t n = ring.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point2& a = ring[i];
    const Point2& b = ring[j];
    // The half-open test on y counts a vertex between two edges once and skips horizontal edges,
    // so the division by b.y - a.y is not reached with zero.
    if ((p.y < a.y) != (p.y < b.y) && p.x < (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

}  // namespace

// An empty point list counts as interior, while a host outline of fewer than three points contains
// nothing. Holes with fewer than three points are ignored.
bool footprint_interior(const std::vector<Point2>& points, const Profile2D& host) {
  if (points.empty()) return true;
  if (host.outer.size() <= 2) return false;
  for (const Point2& p : points) {
    if (!inside(p, host.outer)) return false;
    for (const auto& hole : host.holes)
      if (hole.size() > 2 && inside(p, hole)) return false;
  }
  return true;
}

}  // namespace footprint
}  // namespace korvo::geometry::router::voids::bool2d_path
