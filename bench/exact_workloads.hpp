// Generated workloads of the exact kernel's benchmarks: a gridded slab with boxes through it, a
// sphere with turned boxes on its surface. Every coordinate lies on the 2^-16 grid.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "kernel/mesh_bridge.hpp"

namespace korvo::bench::exact {

namespace kernel = korvo::geometry::kernel;
using kernel::Point3;
using kernel::Soup;
using kernel::Triangle3;

inline double snap(double v) { return kernel::mesh_bridge::snap(v); }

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

// A quad grid between corners o, o + u * n, o + v * m, facing along u x v.
inline void grid(Soup& s, const Point3& o, const Point3& u, const Point3& v, int n, int m) {
  auto at = [&](int i, int j) {
    return Point3{snap(o[0] + u[0] * i + v[0] * j), snap(o[1] + u[1] * i + v[1] * j), snap(o[2] + u[2] * i + v[2] * j)};
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      s.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      s.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
}

// The slab [0, c/8]^2 x [0, 1] with faces gridded at 1/8 (sides one cell tall).
inline Soup slab(int cells) {
  const double e = 0.125, w = cells * e;
  Soup s;
  grid(s, {0, 0, 1}, {e, 0, 0}, {0, e, 0}, cells, cells);   // top, +z
  grid(s, {0, 0, 0}, {0, e, 0}, {e, 0, 0}, cells, cells);   // bottom, -z
  grid(s, {0, 0, 0}, {e, 0, 0}, {0, 0, 1}, cells, 1);       // y = 0, -y
  grid(s, {w, w, 0}, {-e, 0, 0}, {0, 0, 1}, cells, 1);      // y = w, +y
  grid(s, {0, w, 0}, {0, -e, 0}, {0, 0, 1}, cells, 1);      // x = 0, -x
  grid(s, {w, 0, 0}, {0, e, 0}, {0, 0, 1}, cells, 1);       // x = w, +x
  return s;
}

inline std::vector<Soup> through_boxes(int per_side, double sx, double sy) {
  std::vector<Soup> out;
  const double ox = 0x1p-7, oy = 3 * 0x1p-8;
  for (int i = 0; i < per_side; ++i) {
    for (int j = 0; j < per_side; ++j) {
      const double x = 0.125 + i * 0.625 + ox, y = 0.125 + j * 0.625 + oy;
      out.push_back(box({snap(x), snap(y), -0.5}, {snap(x + sx), snap(y + sy), 1.5}));
    }
  }
  return out;
}

inline Soup sphere(double r, int rings, int segs) {
  std::vector<std::vector<Point3>> ring(rings + 1);
  for (int i = 0; i <= rings; ++i) {
    const double th = M_PI * i / rings;
    for (int j = 0; j < segs; ++j) {
      const double ph = 2 * M_PI * j / segs;
      ring[i].push_back({snap(r * std::sin(th) * std::cos(ph)), snap(r * std::sin(th) * std::sin(ph)), snap(r * std::cos(th))});
      if (i == 0 || i == rings) break;
    }
  }
  Soup s;
  for (int j = 0; j < segs; ++j) {
    const int k = (j + 1) % segs;
    s.push_back({ring[0][0], ring[1][j], ring[1][k]});
    s.push_back({ring[rings][0], ring[rings - 1][k], ring[rings - 1][j]});
    for (int i = 1; i + 1 < rings; ++i) {
      s.push_back({ring[i][j], ring[i + 1][j], ring[i + 1][k]});
      s.push_back({ring[i][j], ring[i + 1][k], ring[i][k]});
    }
  }
  return s;
}

// A box of side a centred at c, turned by the rotation of axis-angle (axis, angle); corners rounded
// by `round`.
template <class Round>
inline Soup turned_box(const Point3& c, double a, const Point3& axis, double angle, Round round) {
  Soup b = box({-a / 2, -a / 2, -a / 2}, {a / 2, a / 2, a / 2});
  const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  const double x = axis[0] / n, y = axis[1] / n, z = axis[2] / n, co = std::cos(angle), si = std::sin(angle), t = 1 - co;
  const double m[3][3] = {{t * x * x + co, t * x * y - si * z, t * x * z + si * y},
                          {t * x * y + si * z, t * y * y + co, t * y * z - si * x},
                          {t * x * z - si * y, t * y * z + si * x, t * z * z + co}};
  for (Triangle3& tri : b) {
    for (Point3& p : tri) {
      const Point3 q = p;
      for (int r = 0; r < 3; ++r) p[r] = round(c[r] + m[r][0] * q[0] + m[r][1] * q[1] + m[r][2] * q[2]);
    }
  }
  return b;
}

// Centres on the golden spiral of the sphere (neighbours about 1.06 apart), each box turned at
// random.
inline std::vector<Soup> sphere_boxes(std::mt19937& rng) {
  std::vector<Soup> out;
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(0, 2 * M_PI);
  const double golden = M_PI * (3 - std::sqrt(5.0));
  for (int i = 0; i < 100; ++i) {
    const double y = 1 - (i + 0.5) * 2 / 100.0, r = std::sqrt(1 - y * y), th = golden * i;
    const Point3 c{3 * r * std::cos(th), 3 * y, 3 * r * std::sin(th)};
    out.push_back(turned_box(c, 0.5, {g(rng), g(rng), g(rng)}, u(rng), snap));
  }
  return out;
}

}  // namespace korvo::bench::exact
