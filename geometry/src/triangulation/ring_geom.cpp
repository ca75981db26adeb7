/*
 * Counts the ring sides that a ray towards larger x crosses; an odd count means inside.
 */
#include "triangulation/ring_geom.hpp"

namespace korvo::geometry::triangulation {

bool point_in_ring(std::span<const RingPoint> ring, double x, double y) {
  const std::size_t n = ring.size();
  if (n < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const RingPoint& pi = ring[i];
    const RingPoint& pj = ring[j];
    // The y test skips horizontal sides, so the division never meets a zero height.
    if ((y < pi.y) != (y < pj.y) && x < (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x) inside = !inside;
  }
  return inside;
}

}  // namespace korvo::geometry::triangulation
