/*
 * Recognises a triangle mesh as a stack of straight slabs along one axis and describes it as a
 * frame of levels and outline rings. Candidate axes come from clustered triangle normals, and the
 * first that passes every shape check and reproduces the mesh volume wins. In a frame, ring k, its
 * area and its interior point belong to the slab between levels k and k+1. Further helpers turn an
 * opening's bounds into a box and join two frames that touch end to end.
 */
#include "router/voids/prism_cut/detect.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

#include "router/voids/geom/opening_frame.hpp"
#include "router/voids/prism_cut/profile.hpp"

namespace korvo::geometry::router::voids::prism_cut::detect {

namespace {

bool finite(const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Every ring coordinate (x when `first`, else y) moved to the nearest of the distinct values kept
// at more than q apart, the earliest on a tie.
void share_coordinates(std::vector<frame::Ring>& rings, double q, bool first) {
  // With q = 0.1, the values 0, 0.08 and 0.15 keep 0 and 0.15, and 0.08 then moves to 0.15, which
  // is nearer. Corners of neighbouring slabs that nearly line up thus get identical coordinates.
  std::vector<double> all;
  for (const auto& r : rings) {
    for (const Point2& p : r) all.push_back(first ? p.x : p.y);
  }
  std::sort(all.begin(), all.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept;
  for (double c : all) {
    if (kept.empty() || c - kept.back() > q) kept.push_back(c);
  }
  for (auto& r : rings) {
    for (Point2& p : r) {
      double& c = first ? p.x : p.y;
      // The nearest kept value: the first at or above c, or the one before it.
      auto it = std::lower_bound(kept.begin(), kept.end(), c);
      double best = NAN;
      double best_d = INFINITY;
      for (auto k = (it == kept.begin() ? it : it - 1); k != kept.end() && k <= it; ++k) {
        const double d = std::fabs(*k - c);
        if (d < best_d) {
          best_d = d;
          best = *k;
        }
      }
      // A non-finite coordinate has no finite distance to a kept value, so it stays unchanged.
      if (!std::isnan(best)) c = best;
    }
  }
}

// Tests one direction: p is the tolerance for heights, q the one for ring coordinates. An empty
// result only rejects this direction, unless stop is set, which ends the whole search.
std::optional<PrismFrame> try_axis(std::span<const Vector3> points, std::span<const std::array<std::size_t, 3>> tris,
                                   std::span<const std::optional<Vec3d>> normals, const Vector3& d, double volume,
                                   double p, double q, double simplify, bool& stop) {
  double dmin = INFINITY, dmax = -INFINITY;
  for (const Vector3& pt : points) {
    const double h = d.dot(pt);
    dmin = std::fmin(dmin, h);
    dmax = std::fmax(dmax, h);
  }
  if (!(dmax - dmin >= 1e-4)) return std::nullopt;
  std::vector<double> levels{dmin, dmax};
  for (std::size_t t = 0; t < tris.size(); ++t) {
    if (!normals[t]) continue;
    const Vector3 n{(*normals[t])[0], (*normals[t])[1], (*normals[t])[2]};
    const double c = std::fabs(n.dot(d));
    // A triangle facing along the axis is a cap: its corners must share one height within p, and
    // that height becomes a level unless one is already that close. Below 0.002 it counts as a
    // wall; anything between is slanted and rules the axis out.
    if (c > 0.9999) {
      const double h = d.dot(points[tris[t][0]]);
      for (int k = 1; k < 3; ++k) {
        if (!(std::fabs(d.dot(points[tris[t][k]]) - h) <= p)) return std::nullopt;
      }
      bool near = false;
      for (double l : levels) near = near || std::fabs(l - h) <= p;
      if (!near) levels.push_back(h);
    } else if (c > 0.002) {
      return std::nullopt;
    }
  }
  std::sort(levels.begin(), levels.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  PrismFrame f;
  f.w = d;
  if (!lateral_axes(f.w, f.u, f.v)) {
    stop = true;
    return std::nullopt;
  }
  for (std::size_t k = 0; k + 1 < levels.size(); ++k) {
    const double l0 = levels[k], l1 = levels[k + 1];
    if (l1 - l0 < 2.0 * p) return std::nullopt;
    // Sections are taken at mid-height, away from the caps: levels 0, 1 and 3 are cut at 0.5 and
    // 2.
    auto ring = profile::cross_section_ring(points, tris, f.w, (l0 + l1) / 2.0, f.u, f.v);
    if (!ring || ring->size() > 120) return std::nullopt;
    f.rings.push_back(std::move(*ring));
  }
  share_coordinates(f.rings, q, true);
  share_coordinates(f.rings, q, false);
  double stack = 0.0;
  for (std::size_t k = 0; k < f.rings.size(); ++k) {
    frame::Ring& ring = f.rings[k];
    profile::simplify_collinear(ring, simplify);
    const auto area = profile::ccw_area(ring);
    if (!area) return std::nullopt;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      // The modulo includes the closing side, and the negated test also rejects NaN.
      if (!((ring[(i + 1) % ring.size()] - ring[i]).norm() >= 0.0005)) return std::nullopt;
    }
    const auto interior = profile::ring_interior(ring);
    if (!interior) return std::nullopt;
    f.areas.push_back(*area);
    f.interiors.push_back(*interior);
    stack += (levels[k + 1] - levels[k]) * *area;
  }
  // Checks that the slabs account for the mesh: areas 2 and 1 with heights 3 and 1 stack to 7, so
  // a volume from 6.86 to just under 7.14 passes. The absolute value accepts either winding.
  const double ratio = std::fabs(volume) / stack;
  if (!(ratio >= 0.98 && ratio < 1.02)) return std::nullopt;
  f.levels = std::move(levels);
  f.update_bbox();
  return f;
}

}  // namespace

// Crosses w with a helper axis, z unless w lies within about 26 degrees of it, then y. For w =
// (0,0,1) this gives u = (1,0,0) and v = (0,1,0). The result depends on w alone, so equal
// directions get equal axes, which merging relies on.
bool lateral_axes(const Vector3& w, Vector3& u, Vector3& v) noexcept {
  const Vector3 h = std::fabs(w.z) < 0.9 ? Vector3{0, 0, 1} : Vector3{0, 1, 0};
  const Vector3 a = h.cross(w);
  const double la = a.norm();
  if (!(la >= 1e-12) || !std::isfinite(la)) return false;
  u = a / la;
  const Vector3 b = w.cross(u);
  const double lb = b.norm();
  if (!(lb >= 1e-12) || !std::isfinite(lb)) return false;
  v = b / lb;
  return true;
}

std::optional<PrismFrame> detect_prism(std::span<const Vector3> points,
                                       std::span<const std::array<std::size_t, 3>> triangles, double signed_volume) {
  // Even a triangular prism has eight triangles, two caps and three walls of two each.
  if (triangles.size() < 8 || triangles.size() > 4096) return std::nullopt;
  std::vector<std::optional<Vec3d>> normals;
  normals.reserve(triangles.size());
  for (const auto& t : triangles) {
    const Vector3 c = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
    const double len = c.norm();
    if (len >= 1e-12 && std::isfinite(len)) {
      const Vector3 n = c / len;
      normals.push_back(Vec3d{n.x, n.y, n.z});
    } else {
      // An empty entry keeps normals aligned with triangles by index; try_axis skips it.
      normals.emplace_back();
    }
  }
  const auto axes = geom::opening_frame::cluster_prism_directions(normals);
  if (!axes || axes->empty()) return std::nullopt;
  double s = 0.0;
  for (const Vector3& p : points) s = std::fmax(s, std::fmax(std::fabs(p.x), std::fmax(std::fabs(p.y), std::fabs(p.z))));
  // Tolerances grow with the largest coordinate: at 1000, p is 1e-3 and q 6e-4, while the floors
  // hold for small coordinates.
  const double p = std::max(1e-6 * s, 1e-4);
  const double q = std::max(6e-7 * s, 3e-5);
  const double simplify = (s + 1.0) * 1e-6;
  for (const Vec3d& a : *axes) {
    bool stop = false;
    auto f = try_axis(points, triangles, normals, Vector3{a[0], a[1], a[2]}, signed_volume, p, q, simplify, stop);
    if (f) return f;
    if (stop) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Obb> opening_aabb_obb(const CutterKind& opening, const Vec3d& origin) {
  Vector3 lo, hi;
  // A framed box's mesh bounds are relative to the mesh's own origin, which is added back before
  // the caller's origin is subtracted; other kinds use their stored bounds directly.
  if (opening.kind() == CutterKind::Kind::FramedBox) {
    const Mesh& m = *opening.mesh();
    const auto [bmin, bmax] = m.bounds();
    lo = {double(bmin[0]) + m.origin[0], double(bmin[1]) + m.origin[1], double(bmin[2]) + m.origin[2]};
    hi = {double(bmax[0]) + m.origin[0], double(bmax[1]) + m.origin[1], double(bmax[2]) + m.origin[2]};
  } else {
    const OpeningBounds& b = *opening.bounds();
    lo = {b.min[0], b.min[1], b.min[2]};
    hi = {b.max[0], b.max[1], b.max[2]};
  }
  const Vector3 o{origin[0], origin[1], origin[2]};
  lo = lo - o;
  hi = hi - o;
  // A box that is flat or inverted on any axis has no volume and gives no result.
  if (!finite(lo) || !finite(hi) || !(hi.x > lo.x && hi.y > lo.y && hi.z > lo.z)) return std::nullopt;
  Obb box;
  box.lo = {lo.x, lo.y, lo.z};
  box.hi = {hi.x, hi.y, hi.z};
  return box;
}

// Tries every starting corner, so A B C matches C A B at shift 1. Direction matters: a ring wound
// the other way does not match by shifting, and empty rings are never equal.
bool rings_equal(std::span<const Point2> a, std::span<const Point2> b, double tolerance) {
  const std::size_t n = a.size();
  if (n != b.size() || n == 0) return false;
  for (std::size_t s = 0; s < n; ++s) {
    bool all = true;
    for (std::size_t i = 0; i < n && all; ++i) {
      const Point2 q = b[(i + s) % n];
      all = std::fabs(a[i].x - q.x) <= tolerance && std::fabs(a[i].y - q.y) <= tolerance;
    }
    if (all) return true;
  }
  return false;
}

std::optional<PrismFrame> try_merge_prisms(const PrismFrame& a, const PrismFrame& b, double ring_tolerance) {
  constexpr double kAgree = 0.99999999;
  // Levels and ring coordinates are copied without conversion, so all three axes must agree, to
  // within about 0.008 degrees; opposite directions are refused.
  if (!(a.w.dot(b.w) >= kAgree && a.u.dot(b.u) >= kAgree && a.v.dot(b.v) >= kAgree)) return std::nullopt;
  if (a.levels.empty() || b.levels.empty()) return std::nullopt;
  const PrismFrame* lower;
  const PrismFrame* upper;
  if (std::fabs(a.levels.back() - b.levels.front()) <= kLevelContact) {
    lower = &a;
    upper = &b;
  } else if (std::fabs(b.levels.back() - a.levels.front()) <= kLevelContact) {
    lower = &b;
    upper = &a;
  } else {
    return std::nullopt;
  }
  if (a.rings.size() + b.rings.size() > 6) return std::nullopt;
  PrismFrame m;
  m.u = lower->u;
  m.v = lower->v;
  m.w = lower->w;
  m.levels = lower->levels;
  // The contact level is stored once, with the lower frame's value: {0, 3} and {3, 5} become {0,
  // 3, 5}.
  m.levels.insert(m.levels.end(), upper->levels.begin() + 1, upper->levels.end());
  m.rings = lower->rings;
  m.rings.insert(m.rings.end(), upper->rings.begin(), upper->rings.end());
  m.areas = lower->areas;
  m.areas.insert(m.areas.end(), upper->areas.begin(), upper->areas.end());
  m.interiors = lower->interiors;
  m.interiors.insert(m.interiors.end(), upper->interiors.begin(), upper->interiors.end());
  const std::size_t j = lower->rings.size();
  // Equal rings at the contact make one taller slab. Here j is both the contact level and the
  // upper frame's first ring, so erasing entry j from all four lists turns {0, 3, 5} into {0, 5}
  // and keeps them in step.
  if (j >= 1 && j < m.rings.size() && rings_equal(m.rings[j - 1], m.rings[j], ring_tolerance)) {
    m.levels.erase(m.levels.begin() + static_cast<std::ptrdiff_t>(j));
    m.rings.erase(m.rings.begin() + static_cast<std::ptrdiff_t>(j));
    m.areas.erase(m.areas.begin() + static_cast<std::ptrdiff_t>(j));
    m.interiors.erase(m.interiors.begin() + static_cast<std::ptrdiff_t>(j));
  }
  m.update_bbox();
  return m;
}

}  // namespace korvo::geometry::router::voids::prism_cut::detect
