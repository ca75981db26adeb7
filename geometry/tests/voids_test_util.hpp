// Boxes and cutters shared by the opening cutter's tests.
#pragma once

#include <array>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::test {

// The box [lo, hi] with 8 shared vertices and 12 triangles wound outward.
inline Mesh box_mesh(const std::array<double, 3>& lo, const std::array<double, 3>& hi, Vec3d origin = {0, 0, 0}) {
  Mesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back(static_cast<float>((i & 1) ? hi[0] : lo[0]));
    m.positions.push_back(static_cast<float>((i & 2) ? hi[1] : lo[1]));
    m.positions.push_back(static_cast<float>((i & 4) ? hi[2] : lo[2]));
  }
  m.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
               2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  m.origin = origin;
  return m;
}

}  // namespace korvo::geometry::test
