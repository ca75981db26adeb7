// Geometric checks for the shape tests: closure with edges keyed by position (caps and walls share
// no vertex), signed volume and bounds.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::testing {

inline std::array<float, 3> position(const Mesh& m, std::uint32_t i) {
  return {m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]};
}

// Every undirected edge (vertices keyed by their exact coordinates) is used once in each
// direction as often as in the other, and the mesh has triangles.
inline bool closed(const Mesh& m) {
  using Key = std::array<float, 3>;
  std::map<std::pair<Key, Key>, std::pair<int, int>> edges;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const Key a = position(m, m.indices[t + k]);
      const Key b = position(m, m.indices[t + (k + 1) % 3]);
      if (a == b) continue;
      if (a < b) {
        ++edges[{a, b}].first;
      } else {
        ++edges[{b, a}].second;
      }
    }
  }
  if (edges.empty()) return false;
  for (const auto& [edge, counts] : edges) {
    if (counts.first != counts.second) return false;
  }
  return true;
}

inline double signed_volume(const Mesh& m) {
  double v = 0.0;
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const auto a = position(m, m.indices[t]);
    const auto b = position(m, m.indices[t + 1]);
    const auto c = position(m, m.indices[t + 2]);
    const double cx = double(b[1]) * c[2] - double(b[2]) * c[1];
    const double cy = double(b[2]) * c[0] - double(b[0]) * c[2];
    const double cz = double(b[0]) * c[1] - double(b[1]) * c[0];
    v += a[0] * cx + a[1] * cy + a[2] * cz;
  }
  return v / 6.0;
}

struct Box {
  std::array<double, 3> min{INFINITY, INFINITY, INFINITY};
  std::array<double, 3> max{-INFINITY, -INFINITY, -INFINITY};
};

inline Box bounds(const Mesh& m) {
  Box b;
  for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      b.min[k] = std::min<double>(b.min[k], m.positions[i + k]);
      b.max[k] = std::max<double>(b.max[k], m.positions[i + k]);
    }
  }
  return b;
}

// Every triangle's geometric normal agrees with the stored normals of its corners.
inline bool normals_agree_with_winding(const Mesh& m) {
  for (std::size_t t = 0; t + 2 < m.indices.size(); t += 3) {
    const auto a = position(m, m.indices[t]);
    const auto b = position(m, m.indices[t + 1]);
    const auto c = position(m, m.indices[t + 2]);
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const double n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    // Slivers whose corners are collinear in single precision have no direction to check.
    const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const double scale = (ux * ux + uy * uy + uz * uz) * (vx * vx + vy * vy + vz * vz);
    if (len2 <= 1e-12 * scale) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t i = m.indices[t + k];
      const double d = n[0] * m.normals[3 * i] + n[1] * m.normals[3 * i + 1] + n[2] * m.normals[3 * i + 2];
      if (d <= 0.0) return false;
    }
  }
  return true;
}

}  // namespace korvo::geometry::testing
