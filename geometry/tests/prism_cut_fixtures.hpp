// Small hosts and prisms for the prism cut's tests: boxes as cut triangles, rectangular and
// polygonal frames, and rigid placements of both.
#pragma once

#include <array>
#include <cmath>
#include <vector>

#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::test::prism {

namespace pc = router::voids::prism_cut;
using pc::frame::PrismFrame;
using pc::ptri::PTri;

// A rigid placement: x -> R x + t, R given by its columns.
struct Placement {
  Vector3 c0{1, 0, 0}, c1{0, 1, 0}, c2{0, 0, 1};
  Vector3 t{};
  [[nodiscard]] Vector3 dir(const Vector3& x) const { return c0 * x.x + c1 * x.y + c2 * x.z; }
  [[nodiscard]] Vector3 apply(const Vector3& x) const { return dir(x) + t; }
};

// Rotation by `angle` about a unit axis, then a translation.
inline Placement rotation(Vector3 axis, double angle, Vector3 t = {}) {
  axis = axis / axis.norm();
  const double c = std::cos(angle), s = std::sin(angle);
  auto rot = [&](const Vector3& x) { return x * c + axis.cross(x) * s + axis * (axis.dot(x) * (1 - c)); };
  return {rot({1, 0, 0}), rot({0, 1, 0}), rot({0, 0, 1}), t};
}

// The 12 outward triangles of the box [lo, hi], placed.
inline std::vector<PTri> box_tris(const Vector3& lo, const Vector3& hi, const Placement& at = {}) {
  std::array<Vector3, 8> c;
  for (int i = 0; i < 8; ++i) {
    c[i] = at.apply({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
  }
  static constexpr int kIdx[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                   2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  std::vector<PTri> out;
  for (int t = 0; t < 36; t += 3) {
    PTri tri;
    tri.p = {c[kIdx[t]], c[kIdx[t + 1]], c[kIdx[t + 2]]};
    const Vector3 n = (tri.p[1] - tri.p[0]).cross(tri.p[2] - tri.p[0]);
    tri.n.fill(n / n.norm());
    out.push_back(tri);
  }
  return out;
}

// A box whose faces are split into an n x n grid of quads (4 n^2 ... 12 n^2 triangles).
inline std::vector<PTri> fine_box_tris(const Vector3& lo, const Vector3& hi, int n, const Placement& at = {}) {
  std::vector<PTri> out;
  auto quad = [&](Vector3 o, Vector3 a, Vector3 b) {  // face o + s a + t b, outward a x b
    const Vector3 nn = a.cross(b) / a.cross(b).norm();
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const Vector3 p00 = at.apply(o + a * (double(i) / n) + b * (double(j) / n));
        const Vector3 p10 = at.apply(o + a * (double(i + 1) / n) + b * (double(j) / n));
        const Vector3 p01 = at.apply(o + a * (double(i) / n) + b * (double(j + 1) / n));
        const Vector3 p11 = at.apply(o + a * (double(i + 1) / n) + b * (double(j + 1) / n));
        const Vector3 nw = at.dir(nn);
        out.push_back({{p00, p10, p11}, {nw, nw, nw}});
        out.push_back({{p00, p11, p01}, {nw, nw, nw}});
      }
    }
  };
  const Vector3 d = hi - lo;
  const Vector3 x{d.x, 0, 0}, y{0, d.y, 0}, z{0, 0, d.z};
  quad(lo, y, x);                      // z = lo, facing -z
  quad(lo + z, x, y);                  // z = hi
  quad(lo, x, z);                      // y = lo, facing -y
  quad(lo + y, z, x);                  // y = hi
  quad(lo, z, y);                      // x = lo
  quad(lo + x, y, z);                  // x = hi
  return out;
}

inline double ring_area(const std::vector<Point2>& r) {
  double s = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const Point2 a = r[i], b = r[(i + 1) % r.size()];
    s += a.x * b.y - a.y * b.x;
  }
  return 0.5 * s;
}

// A prism of stacked slabs in local axes (x, y lateral, z along the axis), then placed.
inline PrismFrame stacked_frame(std::vector<double> levels, std::vector<std::vector<Point2>> rings,
                                const Placement& at = {}) {
  PrismFrame f;
  f.u = at.dir({1, 0, 0});
  f.v = at.dir({0, 1, 0});
  f.w = at.dir({0, 0, 1});
  const double su = f.u.dot(at.t), sv = f.v.dot(at.t), sw = f.w.dot(at.t);
  for (double& l : levels) l += sw;
  for (auto& r : rings) {
    for (Point2& p : r) p = {p.x + su, p.y + sv};
    f.areas.push_back(ring_area(r));
  }
  f.levels = std::move(levels);
  f.rings = std::move(rings);
  for (const auto& r : f.rings) {
    Point2 c{};
    for (const Point2& p : r) c = c + p;
    f.interiors.push_back(c / double(r.size()));
  }
  f.update_bbox();
  return f;
}

inline std::vector<Point2> rect(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A regular polygon (counter-clockwise), centre c, radius r.
inline std::vector<Point2> ngon(int n, Point2 c, double r, double phase = 0.0) {
  std::vector<Point2> out;
  for (int i = 0; i < n; ++i) {
    const double a = phase + 2.0 * M_PI * i / n;
    out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  return out;
}

// The signed volume of a closed triangle soup (about its first corner, which keeps far-away
// soups exact enough).
inline double soup_volume(const std::vector<PTri>& tris) {
  if (tris.empty()) return 0.0;
  const Vector3 q = tris[0].p[0];
  double s = 0.0;
  for (const PTri& t : tris) s += (t.p[0] - q).dot((t.p[1] - q).cross(t.p[2] - q));
  return s / 6.0;
}

}  // namespace korvo::geometry::test::prism
