/*
 * Gathers two things from triangle corners: the largest absolute coordinate per axis, and the set
 * of distinct positions, compared bit for bit.
 */
#include "kernel/near_band.hpp"

#include <bit>
#include <cmath>

#include "kernel/fminmax.hpp"

namespace korvo::geometry::kernel::near_band {

NearBand NearBand::from_operands(std::span<const Triangle3> a, std::span<const Triangle3> b) noexcept {
  NearBand band;
  for (const auto soup : {a, b}) {
    for (const Triangle3& t : soup) {
      for (const Point3& p : t) {
        // Starting from 0, corners (1, 2, 3) and (-4, 0, 1) give (4, 2, 3). An empty soup adds
        // nothing, so joined can combine scales taken separately.
        for (int k = 0; k < 3; ++k) band.e[k] = fmax_inline(band.e[k], std::fabs(p[k]));
      }
    }
  }
  return band;
}

NearBand NearBand::joined(const NearBand& a, const NearBand& b) noexcept {
  NearBand band = a;
  for (int k = 0; k < 3; ++k) band.e[k] = fmax_inline(band.e[k], b.e[k]);
  return band;
}

VertexKey vertex_key(const Point3& p) noexcept {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

VertexSet exact_vertex_set(std::span<const Triangle3> soup) {
  VertexSet set;
  for (const Triangle3& t : soup) {
    for (const Point3& p : t) (void)set.try_emplace(vertex_key(p), 1);
  }
  return set;
}

}  // namespace korvo::geometry::kernel::near_band
