/*
 * Maps model points into the 2D coordinates of a prism face, and computes where a host edge
 * crosses a face plane through a cache that does not depend on the edge's direction.
 */
#include "router/voids/prism_cut/face.hpp"

#include <cmath>

namespace korvo::geometry::router::voids::prism_cut::face {

// Side faces need ring edges of non-zero length, as the offset is divided by e.norm(). With a =
// (0, 0), b = (4, 0) and q2 = (1, 3), the first coordinate is 1.
Point2 face_coords(const frame::PrismFrame& f, const frame::Face& face, const Vector3& p) noexcept {
  const Point2 q2 = f.project(p);
  if (face.is_cap()) return q2;
  const frame::Ring& ring = f.rings[face.ring];
  const Point2 a = ring[face.edge];
  const Point2 b = ring[(face.edge + 1) % ring.size()];
  const Point2 e = b - a;
  return {(q2 - a).dot(e) / e.norm(), f.w.dot(p)};
}

Vector3 cached_crossing(CrossingCache& cache, std::uint16_t face_index, const Vector3& n, const Vector3& a,
                        const Vector3& b, double d) {
  const auto ka = bits_of(a), kb = bits_of(b);
  // This compares bit patterns, not numeric values; any consistent order serves, since it only has
  // to pick the same lo for ab and ba.
  const bool a_low = ka <= kb;
  const Vector3& lo = a_low ? a : b;
  const Vector3& hi = a_low ? b : a;
  const auto& kl = a_low ? ka : kb;
  const auto& kh = a_low ? kb : ka;
  const CrossingKey key{kl[0], kl[1], kl[2], kh[0], kh[1], kh[2], face_index};
  if (const Vector3* hit = cache.find(key)) return *hit;
  const double da = n.dot(lo) - d;
  const double db = n.dot(hi) - d;
  const double den = da - db;
  Vector3 x;
  // An edge almost parallel to the plane has no usable quotient, so its midpoint stands in.
  if (std::fabs(den) < 1e-300) {
    x = lo + (hi - lo) * 0.5;
  } else {
    const double t = da / den;
    // Clamping returns the endpoint itself, bit for bit. Otherwise da = 1 and db = -3 give t =
    // 0.25.
    if (t <= 0.0) {
      x = lo;
    } else if (t >= 1.0) {
      x = hi;
    } else {
      x = lo + (hi - lo) * t;
    }
  }
  cache.try_emplace(key, x);
  return x;
}

}  // namespace korvo::geometry::router::voids::prism_cut::face
