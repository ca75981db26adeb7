// Small solids and checks shared by the arrangement tests and the arrangement fuzz target.
#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "kernel/implicit_point.hpp"
#include "kernel/rational.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::testing {

// The axis-aligned box [lo, hi], twelve triangles facing outward.
inline Soup box(const Point3& lo, const Point3& hi) {
  const auto p = [&](int i) { return Point3{i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]}; };
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  Soup s;
  for (const auto& q : quads) {
    s.push_back({p(q[0]), p(q[1]), p(q[2])});
    s.push_back({p(q[0]), p(q[2]), p(q[3])});
  }
  return s;
}

inline double det3(const Point3& a, const Point3& b, const Point3& c) {
  return a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// The tetrahedron p0..p3, faces outward (swapped when given the other way round).
inline Soup tetra(Point3 p0, Point3 p1, Point3 p2, Point3 p3) {
  const Point3 u{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, v{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]},
      w{p3[0] - p0[0], p3[1] - p0[1], p3[2] - p0[2]};
  if (det3(u, v, w) > 0) std::swap(p1, p2);
  return {{p0, p1, p2}, {p0, p3, p1}, {p1, p3, p2}, {p0, p2, p3}};
}

// The octahedron about c with radius r.
inline Soup octahedron(const Point3& c, double r) {
  const Point3 px{c[0] + r, c[1], c[2]}, nx{c[0] - r, c[1], c[2]}, py{c[0], c[1] + r, c[2]}, ny{c[0], c[1] - r, c[2]},
      pz{c[0], c[1], c[2] + r}, nz{c[0], c[1], c[2] - r};
  return {{px, py, pz}, {py, nx, pz}, {nx, ny, pz}, {ny, px, pz}, {py, px, nz}, {nx, py, nz}, {ny, nx, nz}, {px, ny, nz}};
}

// Every directed edge of the triangles is matched by its reverse as often.
inline bool edges_balance(std::span<const VidTri> tris) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, long> count;
  for (const VidTri& t : tris) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = t[e], b = t[(e + 1) % 3];
      if (a < b) ++count[{a, b}];
      else --count[{b, a}];
    }
  }
  return std::all_of(count.begin(), count.end(), [](const auto& kv) { return kv.second == 0; });
}

// Six times the exact volume of vertex-id triangles over the points, about the origin.
inline mpq_class volume6(std::span<const VidTri> tris, std::span<const ImplicitPoint> pts) {
  std::vector<std::optional<rational::Triple>> exact(pts.size());
  mpq_class sum = 0;
  for (const VidTri& t : tris) {
    rational::Triple c[3];
    for (int k = 0; k < 3; ++k) {
      auto& e = exact[t[k]];
      if (!e) e = rational::point_of(pts[t[k]]);
      c[k] = *e;
    }
    sum += rational::det3(c[0], c[1], c[2]);
  }
  return sum;
}

inline mpq_class volume6(std::span<const Triangle3> soup) {
  mpq_class sum = 0;
  for (const Triangle3& t : soup) sum += rational::det3(*rational::vec(t[0]), *rational::vec(t[1]), *rational::vec(t[2]));
  return sum;
}

}  // namespace korvo::geometry::kernel::testing
