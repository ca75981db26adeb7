#include "kernel/mesh_bridge.hpp"

#include <cmath>

#include "kernel/signed_volume.hpp"

namespace korvo::geometry::kernel::mesh_bridge {

double snap(double v) noexcept { return std::round(v * 65536.0) * 0x1p-16; }

Soup mesh_to_tris(const Mesh& mesh) {
  Soup out;
  const std::size_t n = mesh.indices.size() / 3;
  out.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    Triangle3 tri;
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
      const std::size_t i = mesh.indices[3 * t + static_cast<std::size_t>(c)];
      if (3 * i + 3 > mesh.positions.size()) {
        ok = false;
        break;
      }
      for (int k = 0; k < 3; ++k) {
        const double v = mesh.positions[3 * i + static_cast<std::size_t>(k)];
        if (!std::isfinite(v)) ok = false;
        tri[c][k] = snap(v);
      }
    }
    if (ok) out.push_back(tri);
  }
  return out;
}

Soup orient_outward(Soup soup) {
  const std::optional<Point3> c = aabb_centre(soup);
  if (!c) return soup;
  const double v = signed_volume6_about(soup, *c);
  if (v < 0.0) {
    for (Triangle3& t : soup) std::swap(t[1], t[2]);
  }
  return soup;
}

}  // namespace korvo::geometry::kernel::mesh_bridge
