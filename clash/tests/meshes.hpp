// Small meshes written out for the clash tests.
#pragma once

#include <cmath>
#include <vector>

#include "korvo/clash/clash.hpp"

namespace korvo::clash::testing {

struct MeshArrays {
  std::vector<double> vertices;
  std::vector<std::uint32_t> indices;

  [[nodiscard]] TriMesh mesh() const { return TriMesh(vertices, indices); }
  [[nodiscard]] Aabb bounds() const {
    Aabb b = Aabb::empty();
    for (std::size_t i = 0; i + 2 < vertices.size(); i += 3) b.expand(Vec3{vertices[i], vertices[i + 1], vertices[i + 2]});
    return b;
  }
  void append(const MeshArrays& o) {
    const auto base = static_cast<std::uint32_t>(vertices.size() / 3);
    vertices.insert(vertices.end(), o.vertices.begin(), o.vertices.end());
    for (const std::uint32_t i : o.indices) indices.push_back(base + i);
  }
};

// A box from lo to hi, twelve outward triangles.
inline MeshArrays box(Vec3 lo, Vec3 hi) {
  MeshArrays m;
  for (int k = 0; k < 8; ++k) {
    m.vertices.push_back((k & 1) ? hi[0] : lo[0]);
    m.vertices.push_back((k & 2) ? hi[1] : lo[1]);
    m.vertices.push_back((k & 4) ? hi[2] : lo[2]);
  }
  m.indices = {0, 2, 1, 1, 2, 3,   // z = lo
               4, 5, 6, 5, 7, 6,   // z = hi
               0, 1, 4, 1, 5, 4,   // y = lo
               2, 6, 3, 3, 6, 7,   // y = hi
               0, 4, 2, 2, 4, 6,   // x = lo
               1, 3, 5, 3, 7, 5};  // x = hi
  return m;
}

// A ground of n by n unit squares from `corner` on, level, two triangles each.
inline MeshArrays ground(int n, Vec3 corner) {
  MeshArrays m;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) m.vertices.insert(m.vertices.end(), {corner[0] + i, corner[1] + j, corner[2]});
  }
  const auto at = [n](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      m.indices.insert(m.indices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  return m;
}

// The box turned by `angle` about the vertical axis through (cx, cy).
inline MeshArrays turned(MeshArrays m, double angle, double cx, double cy) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  for (std::size_t i = 0; i + 2 < m.vertices.size(); i += 3) {
    const double x = m.vertices[i] - cx;
    const double y = m.vertices[i + 1] - cy;
    m.vertices[i] = cx + c * x - s * y;
    m.vertices[i + 1] = cy + s * x + c * y;
  }
  return m;
}

// A wedge (triangular prism): five face directions.
inline MeshArrays wedge() {
  MeshArrays m;
  m.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1};
  m.indices = {0, 2, 1, 3, 4, 5, 0, 1, 4, 0, 4, 3, 0, 3, 5, 0, 5, 2, 1, 2, 5, 1, 5, 4};
  return m;
}

}  // namespace korvo::clash::testing
