/*
 * Compares a host mesh with its proposed replacement and moves the replacement in only when each
 * check passes. The vertex check comes first, then the removed volume, then the triangle count.
 * The move is the last step, so a refusal leaves the host untouched.
 */
#include "router/voids/admission.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::router::voids::admission {

namespace {

// The middle of the box of the 32-bit positions, not-a-number skipped; (0, 0, 0) without vertices.
Vec3d box_centre(const Mesh& m) {
  if (m.vertex_count() == 0) return {0, 0, 0};
  constexpr float inf = std::numeric_limits<float>::infinity();
  float lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
  for (std::size_t i = 0; i + 2 < m.positions.size(); i += 3)
    for (std::size_t a = 0; a < 3; ++a) {
      const float x = m.positions[i + a];
      if (std::isnan(x)) continue;
      lo[a] = std::min(lo[a], x);
      hi[a] = std::max(hi[a], x);
    }
  Vec3d c{0, 0, 0};
  for (std::size_t a = 0; a < 3; ++a)
    c[a] = lo[a] <= hi[a] ? (static_cast<double>(lo[a]) + static_cast<double>(hi[a])) / 2 : 0.0;
  return c;
}

}  // namespace

bool accept_cut(Mesh& host, Mesh candidate, double max_removed) {
  if (candidate.vertex_count() == 0) return false;
  const Vec3d centre = box_centre(host);
  const double removed = mesh_check::signed_volume_about(host, centre) - mesh_check::signed_volume_about(candidate, centre);
  // Written as a negated comparison so that a not-a-number volume is refused, which is all this
  // test still catches under an infinite limit.
  if (!(removed <= max_removed)) return false;
  // A host of 100 triangles has 300 indices, and 300 / 12 asks for at least 25.
  if (candidate.triangle_count() < std::max<std::size_t>(4, host.indices.size() / 12)) return false;
  host = std::move(candidate);
  return true;
}

}  // namespace korvo::geometry::router::voids::admission
