/*
 * Flips a flag at each edge crossed by a ray towards +x.
 */
#include "router/voids/prism_cut/plane2.hpp"

namespace korvo::geometry::router::voids::prism_cut::plane2 {

bool inside(std::span<const Point2> ring, Point2 p) noexcept {
  const std::size_t m = ring.size();
  bool in = false;
  for (std::size_t k = 0; k < m; ++k) {
    const Point2 a = ring[k];
    const Point2 b = ring[k == 0 ? m - 1 : k - 1];
    // Horizontal edges fail this test, so the division below never has a zero divisor.
    if ((p.y < a.y) != (p.y < b.y)) {
      const double xc = a.x + (b.x - a.x) * (p.y - a.y) / (b.y - a.y);
      if (p.x < xc) in = !in;
    }
  }
  return in;
}

}  // namespace korvo::geometry::router::voids::prism_cut::plane2
