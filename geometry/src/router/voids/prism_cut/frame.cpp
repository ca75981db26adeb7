/*
 * Answers geometric questions about a prism made of stacked slabs: point containment, volume,
 * extents, box overlap and the order of its faces. Points are first split into a depth along w and
 * a 2D position in (u, v); the depth selects a slab and the position is tested against that slab's
 * ring. The 2D box is stored state: frame_obb reads it as it stands, so update_bbox must run after
 * rings change and before the box is used.
 */
#include "router/voids/prism_cut/frame.hpp"

#include <cmath>

#include "router/voids/prism_cut/plane2.hpp"

namespace korvo::geometry::router::voids::prism_cut::frame {

double PrismFrame::corner_mag() const noexcept {
  double m = 0.0;
  if (rings.empty() || levels.empty()) return m;
  // The end levels suffice: each coordinate of a lifted point is linear in z, so its largest
  // absolute value falls at one end.
  const double zs[2] = {levels.front(), levels.back()};
  for (const Ring& r : rings) {
    for (const Point2& p : r) {
      for (double z : zs) {
        const Vector3 c = lift(p, z);
        m = std::fmax(m, std::fabs(c.x));
        m = std::fmax(m, std::fabs(c.y));
        m = std::fmax(m, std::fabs(c.z));
      }
    }
  }
  return m;
}

bool PrismFrame::contains(const Vector3& p) const noexcept {
  if (levels.size() < 2) return false;
  const double z = w.dot(p);
  if (!(levels.front() < z && z < levels.back())) return false;
  // Finds the first level above z. With levels {0, 2, 5} and z = 2, j stops at 2 and the slab is
  // 1, the upper one.
  std::size_t j = 1;
  while (j < levels.size() && !(z < levels[j])) ++j;
  const std::size_t slab = j - 1;
  if (slab >= rings.size()) return false;
  return plane2::inside(rings[slab], project(p));
}

double PrismFrame::volume() const noexcept {
  double total = 0.0;
  // Stops at the shortest of the three arrays, so a partly filled frame is not read past its end.
  for (std::size_t k = 0; k < rings.size() && k + 1 < levels.size() && k < areas.size(); ++k) {
    total += (levels[k + 1] - levels[k]) * areas[k];
  }
  return total;
}

void PrismFrame::update_bbox() noexcept {
  // Without ring points the box stays inverted, minima above maxima.
  bbox_min = {INFINITY, INFINITY};
  bbox_max = {-INFINITY, -INFINITY};
  for (const Ring& r : rings) {
    for (const Point2& p : r) {
      bbox_min.x = std::fmin(bbox_min.x, p.x);
      bbox_min.y = std::fmin(bbox_min.y, p.y);
      bbox_max.x = std::fmax(bbox_max.x, p.x);
      bbox_max.y = std::fmax(bbox_max.y, p.y);
    }
  }
}

bool cap_xor(std::span<const Ring> rings, std::size_t k, double s, double t) noexcept {
  // The k >= 1 test must come first, as k - 1 would wrap at 0. At the first and last level only
  // one ring exists, so its whole inside is capped; between two equal rings nothing is.
  const bool a = k >= 1 && k - 1 < rings.size() && plane2::inside(rings[k - 1], {s, t});
  const bool b = k < rings.size() && plane2::inside(rings[k], {s, t});
  return a != b;
}

Obb frame_obb(const PrismFrame& f) noexcept {
  Obb o;
  o.axes = {f.u, f.v, f.w};
  o.lo = {f.bbox_min.x, f.bbox_min.y, f.levels.empty() ? 0.0 : f.levels.front()};
  o.hi = {f.bbox_max.x, f.bbox_max.y, f.levels.empty() ? 0.0 : f.levels.back()};
  return o;
}

bool obb_overlaps(const Obb& a, const Obb& b, double margin) noexcept {
  auto centre = [](const Obb& o) {
    Vector3 c{};
    // Turns the midpoint from box coordinates into a model point, which relies on the axes being
    // orthonormal.
    for (int i = 0; i < 3; ++i) c += o.axes[i] * ((o.lo[i] + o.hi[i]) / 2.0);
    return c;
  };
  const Vector3 ca = centre(a), cb = centre(b);
  std::array<double, 3> ea{}, eb{};
  for (int i = 0; i < 3; ++i) {
    ea[i] = (a.hi[i] - a.lo[i]) / 2.0;
    eb[i] = (b.hi[i] - b.lo[i]) / 2.0;
  }
  std::array<Vector3, 15> axes{};
  std::size_t n = 0;
  for (int i = 0; i < 3; ++i) {
    axes[n++] = a.axes[i];
    axes[n++] = b.axes[i];
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Vector3 c = a.axes[i].cross(b.axes[j]);
      // Parallel axes give a cross product near zero and no usable direction; the boxes' own axes
      // already cover that case.
      if (c.norm() > 1e-9) axes[n++] = c;
    }
  }
  const Vector3 d = cb - ca;
  for (std::size_t k = 0; k < n; ++k) {
    const double len = axes[k].norm();
    // A skipped axis cannot separate the boxes, so doubtful input leans towards overlap.
    if (!(len >= 1e-12) || !std::isfinite(len)) continue;
    const Vector3 l = axes[k] / len;
    double r = 0.0;
    for (int i = 0; i < 3; ++i) r += std::fabs(l.dot(a.axes[i])) * ea[i];
    for (int j = 0; j < 3; ++j) r += std::fabs(l.dot(b.axes[j])) * eb[j];
    // r is the sum of both half-widths along l. Aligned unit cubes with centres 1.5 apart have r =
    // 1: a margin of 0.25 separates them, a margin of 0.5 does not.
    if (std::fabs(l.dot(d)) > r + margin) return false;
  }
  return true;
}

std::size_t face_count(const PrismFrame& f) noexcept {
  std::size_t n = f.levels.size();
  for (const Ring& r : f.rings) n += r.size();
  return n;
}

// A side face's index is the level count plus the sizes of earlier rings plus j. Two levels and
// one ring of four points give caps 0 and 1, then sides 2 to 5.
std::vector<Face> list_faces(const PrismFrame& f) {
  std::vector<Face> faces;
  faces.reserve(face_count(f));
  for (std::uint32_t i = 0; i < f.levels.size(); ++i) faces.push_back({Face::Kind::Cap, i, 0, 0});
  for (std::uint32_t r = 0; r < f.rings.size(); ++r) {
    for (std::uint32_t j = 0; j < f.rings[r].size(); ++j) faces.push_back({Face::Kind::Side, 0, r, j});
  }
  return faces;
}

}  // namespace korvo::geometry::router::voids::prism_cut::frame
