/*
 * Clips the edges of one triangle against a host triangle, working in the projection that drops
 * one axis. Orientation signs decide containment and crossings, and new points are kept as
 * implicit line-plane points rather than rounded coordinates. Each clip classifies both segment
 * ends, collects the proper crossings with the host's edges, then picks two endpoints. The axis
 * and orientation passed along must both come from the same host.
 */
#include "kernel/coplanar.hpp"

#include <cmath>
#include <limits>

#include "kernel/predicates.hpp"
#include "kernel/retriangulate/projection_axis.hpp"

namespace korvo::geometry::kernel::coplanar {

namespace {
ImplicitPoint ex(const Point3& p) { return ImplicitPoint::make_explicit(p); }
Sign opp(Sign s) { return opposite(s); }
}  // namespace

double move_one(double c) noexcept {
  if (std::isnan(c)) return c;
  // Stepping toward or past zero keeps large values from overflowing: 0 gives -1, -3 gives -2, and
  // 1e17, where subtracting 1 rounds back, gives the next double below.
  if (c >= 0.0) {
    const double m = c - 1.0;
    return m == c ? std::nextafter(c, -std::numeric_limits<double>::infinity()) : m;
  }
  const double m = c + 1.0;
  return m == c ? std::nextafter(c, std::numeric_limits<double>::infinity()) : m;
}

Point3 moved_along(const Point3& p, std::uint8_t axis) noexcept {
  Point3 q = p;
  q[axis] = move_one(q[axis]);
  return q;
}

bool point_in_tri(const ImplicitPoint& p, const Triangle3& t, std::uint8_t axis, Sign orientation) {
  for (int e = 0; e < 3; ++e) {
    const Sign s = predicates::orient2d_any(ex(t[e]), ex(t[(e + 1) % 3]), p, axis);
    // Only the opposite sign rejects, so a point on an edge or corner (sign zero) counts as
    // inside.
    if (s == opp(orientation)) return false;
  }
  return true;
}

bool contains_projected_point(const Triangle3& t, const Point3& p) {
  const auto [axis, orientation] = retriangulate::projection_axis(t[0], t[1], t[2]);
  if (axis == retriangulate::kNoAxis) return false;
  return point_in_tri(ex(p), t, axis, orientation);
}

ImplicitPoint on_host_plane(const Point3& p, const Triangle3& host, std::uint8_t axis) {
  // A point already on the plane stays explicit; otherwise the axis line through p is cut with the
  // host, which needs a host plane not parallel to that axis.
  if (predicates::orient3d(ex(p), ex(host[0]), ex(host[1]), ex(host[2])) == Sign::Zero) return ex(p);
  return ImplicitPoint::make_lpi(p, moved_along(p, axis), host[0], host[1], host[2]);
}

std::vector<int> on_plane_corners(const Sign (&signs)[3], int lo, int hi) {
  std::vector<int> out;
  for (int i = lo; i <= hi; ++i) {
    if (signs[i] == Sign::Zero) out.push_back(i);
  }
  return out;
}

std::vector<ImplicitPoint> clip_seg(const Triangle3& host, std::uint8_t axis, const Point3& s, const Point3& t) {
  std::vector<ImplicitPoint> out;
  const ImplicitPoint ps = ex(s), pt = ex(t);
  for (int e = 0; e < 3; ++e) {
    const Point3& u = host[e];
    const Point3& v = host[(e + 1) % 3];
    const ImplicitPoint pu = ex(u), pv = ex(v);
    const Sign s1 = predicates::orient2d_any(ps, pt, pu, axis);
    if (s1 == Sign::Zero) continue;
    const Sign s2 = predicates::orient2d_any(ps, pt, pv, axis);
    if (s2 == Sign::Zero || s2 == s1) continue;
    const Sign s3 = predicates::orient2d_any(pu, pv, ps, axis);
    // Zero means touching, not crossing: a segment end on the edge's line adds no point.
    if (s3 == Sign::Zero) continue;
    const Sign s4 = predicates::orient2d_any(pu, pv, pt, axis);
    if (s4 == Sign::Zero || s4 == s3) continue;
    // The host edge's line meets the plane that carries s-t and the axis direction: the point lies
    // on the host's plane and on the clip's support plane.
    out.push_back(ImplicitPoint::make_lpi(u, v, s, t, moved_along(s, axis)));
  }
  return out;
}

std::optional<SupportedClip> clip_supported(const Triangle3& host, std::uint8_t axis, Sign orientation,
                                            const Point3& s, const Point3& t) {
  const bool s_in = point_in_tri(ex(s), host, axis, orientation);
  const bool t_in = point_in_tri(ex(t), host, axis, orientation);
  const Triangle3 support{s, t, moved_along(s, axis)};
  if (s_in && t_in) return SupportedClip{on_host_plane(s, host, axis), on_host_plane(t, host, axis), support};
  const std::vector<ImplicitPoint> cross = clip_seg(host, axis, s, t);
  // Host (0,0,0), (4,0,0), (0,4,0) with z dropped, s = (1,1,0), t = (5,1,0): only the second edge
  // is crossed, giving a = (1,1,0), b = (3,1,0).
  if (s_in && !cross.empty()) return SupportedClip{on_host_plane(s, host, axis), cross[0], support};
  if (t_in && !cross.empty()) return SupportedClip{cross[0], on_host_plane(t, host, axis), support};
  // Crossings come in host edge order, so here a need not be the end nearer s.
  if (!s_in && !t_in && cross.size() >= 2) return SupportedClip{cross[0], cross[1], support};
  return std::nullopt;
}

void clip_triangle(const Triangle3& host, std::uint8_t axis, Sign orientation, const Triangle3& other,
                   std::vector<SupportedClip>& out) {
  for (int e = 0; e < 3; ++e) {
    // An edge with no piece leaves no gap, so a clip's position in out does not identify its edge.
    if (auto c = clip_supported(host, axis, orientation, other[e], other[(e + 1) % 3])) out.push_back(std::move(*c));
  }
}

}  // namespace korvo::geometry::kernel::coplanar
