// Small inline meshes shared by the mesh tests.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::test {

inline Mesh make_mesh(std::initializer_list<std::array<float, 3>> points, std::initializer_list<std::uint32_t> idx) {
  Mesh m;
  for (const auto& p : points) m.positions.insert(m.positions.end(), p.begin(), p.end());
  m.indices.assign(idx);
  return m;
}

// Unit cube [0,1]^3, 8 shared vertices, 12 triangles wound counter-clockwise seen from outside.
inline Mesh unit_cube(float size = 1.0F, std::array<float, 3> at = {0, 0, 0}) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back(at[0] + size * static_cast<float>(i & 1));
    m.positions.push_back(at[1] + size * static_cast<float>((i >> 1) & 1));
    m.positions.push_back(at[2] + size * static_cast<float>((i >> 2) & 1));
  }
  m.indices = {0, 2, 1, 1, 2, 3,   // z = 0, facing -z
               4, 5, 6, 5, 7, 6,   // z = 1
               0, 1, 4, 1, 5, 4,   // y = 0
               2, 6, 3, 3, 6, 7,   // y = 1
               0, 4, 2, 2, 4, 6,   // x = 0
               1, 3, 5, 3, 7, 5};  // x = 1
  return m;
}

// Closed tetrahedron, outward.
inline Mesh tetrahedron() {
  return make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

inline void reverse_all(Mesh& m) {
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) std::swap(m.indices[t + 1], m.indices[t + 2]);
}

}  // namespace korvo::geometry::test
