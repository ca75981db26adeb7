/*
 * Thins densely sampled smooth outlines and mirrors regions. simplify_smooth_curve_polyline
 * measures the ring first and returns an unchanged copy as soon as one test says the outline is
 * not a dense, smooth curve. Otherwise rdp_simplify_open drops points within a tolerance, and the
 * result is used only if enough points remain and closed_loop_self_intersects finds no crossing.
 * Points are selected, never moved, so the survivors keep their exact coordinates and order.
 */
#include "profiles/simplify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace korvo::geometry::profiles {

namespace {

// Lower bound for the diagonal and the perimeter before they serve as divisors.
constexpr double kEpsilon = 2.220446049250313e-16;

std::vector<Point2> copy_of(std::span<const Point2> points) { return {points.begin(), points.end()}; }

}  // namespace

// Keeps both ends and splits each span at its farthest point while that point lies beyond the
// tolerance. An explicit stack replaces recursion, and the flags restore the input order whatever
// order the spans are handled in.
std::vector<Point2> rdp_simplify_open(std::span<const Point2> q, double tolerance) {
  if (q.empty()) return {};
  const std::size_t last = q.size() - 1;
  std::vector<char> keep(q.size(), 0);
  keep[0] = 1;
  keep[last] = 1;
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(0, last);
  while (!stack.empty()) {
    const auto [s, e] = stack.back();
    stack.pop_back();
    if (e <= s + 1) continue;
    const Point2 a = q[s];
    const Point2 b = q[e];
    const Vector2 ab = b - a;
    const double len = ab.norm();
    double best = -1.0;
    std::size_t index = s;
    for (std::size_t i = s + 1; i < e; ++i) {
      const Vector2 ap = q[i] - a;
      // A chord of almost no length has no direction, so distance from its start is used; this
      // happens for the first span of a ring closed by a copy of its start. Otherwise it is the
      // distance to the chord's line: for a = (0,0), b = (4,0) and point (1,2), |−8| / 4 = 2.
      const double d = len < 1e-9 ? ap.norm() : std::fabs(ap.x * ab.y - ap.y * ab.x) / len;
      if (d > best) {
        best = d;
        index = i;
      }
    }
    if (best > tolerance) {
      keep[index] = 1;
      stack.emplace_back(s, index);
      stack.emplace_back(index, e);
    }
  }
  std::vector<Point2> out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (keep[i]) out.push_back(q[i]);
  }
  return out;
}

bool closed_loop_self_intersects(std::span<const Point2> r) {
  const std::size_t n = r.size();
  if (n < 4) return false;
  auto edge_end = [&](std::size_t j) { return r[(j + 1) % n]; };
  for (std::size_t i = 0; i + 2 <= n; ++i) {
    // Starting at i + 2 skips the neighbouring edge, which shares an end point and would always
    // count as a hit.
    for (std::size_t k = i + 2; k < n; ++k) {
      if (i == 0 && k == n - 1) continue;  // the first and the last edge share r0
      if (math::geom2d::segments_intersect(r[i], edge_end(i), r[k], edge_end(k))) return true;
    }
  }
  return false;
}

std::vector<Point2> simplify_smooth_curve_polyline(std::span<const Point2> p, double u) {
  const std::size_t n = p.size();
  // 1-2. Enough points, and the working ring without a repeated closing point.
  if (n < 24) return copy_of(p);
  const bool closed = std::fabs(p[0].x - p[n - 1].x) < 1e-9 && std::fabs(p[0].y - p[n - 1].y) < 1e-9;
  // Without its repeated closing point this ring has only 23 points, below the minimum of 24.
  if (closed && n == 24) return copy_of(p);
  const std::size_t m = closed ? n - 1 : n;
  const std::span<const Point2> ring = p.first(m);

  // 3. The extent.
  double lo_x = std::numeric_limits<double>::infinity();
  double lo_y = lo_x;
  double hi_x = -lo_x;
  double hi_y = -lo_x;
  for (const Point2& q : ring) {
    // NaN coordinates are left out of the extent. If no usable x or y exists, the extent stays
    // infinite and the input is returned unchanged.
    if (!std::isnan(q.x)) {
      lo_x = std::min(lo_x, q.x);
      hi_x = std::max(hi_x, q.x);
    }
    if (!std::isnan(q.y)) {
      lo_y = std::min(lo_y, q.y);
      hi_y = std::max(hi_y, q.y);
    }
  }
  const double d = std::hypot(hi_x - lo_x, hi_y - lo_y);
  if (!std::isfinite(d) || d < kEpsilon) return copy_of(p);

  // 4. Perimeter, longest edge and signed double area of the closed ring.
  double perimeter = 0.0;
  double longest = 0.0;
  double area2 = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const Point2 a = ring[i];
    const Point2 b = ring[(i + 1) % m];
    const double len = (b - a).norm();
    perimeter += len;
    longest = std::max(longest, len);
    area2 += a.x * b.y - b.x * a.y;
  }
  // The mean edge must be short against the diagonal. A regular 24-gon gives about 0.092 and is
  // left alone; a 36-gon gives about 0.062 and goes on.
  if ((perimeter / static_cast<double>(m)) / d > 0.0625) return copy_of(p);
  if (longest / d > 0.1) return copy_of(p);

  // 5. A thin shape that turns against its own orientation along much of its length.
  const double thinness = perimeter > kEpsilon ? std::fabs(area2) / (2.0 * perimeter) / d : 0.0;
  if (thinness < 0.05) {
    double again = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      const Point2 a = ring[i];
      const Point2 b = ring[(i + 1) % m];
      again += a.x * b.y - b.x * a.y;
    }
    if (again != 0.0) {
      const double sigma = again > 0.0 ? 1.0 : -1.0;
      double total = 0.0;
      double reflex = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        const Point2 prev = ring[(i + m - 1) % m];
        const Point2 cur = ring[i];
        const Point2 next = ring[(i + 1) % m];
        const Vector2 e1 = cur - prev;
        const Vector2 e2 = next - cur;
        const double l1 = e1.norm();
        const double l2 = e2.norm();
        total += l2;
        // The sine of the turn, signed by the ring's orientation; each corner turning the other
        // way adds the length of the edge leaving it.
        if (l1 * l2 > 0.0 && (e1.x * e2.y - e1.y * e2.x) / (l1 * l2) * sigma < -1e-6) reflex += l2;
      }
      if (total > 0.0 && reflex / total > 0.15) return copy_of(p);
    }
  }

  // 6. One centimetre in model units, at most 1 % of the diagonal, at least 0.005 units.
  const double centimetre = std::isfinite(u) && u > 0.0 ? 0.01 / u : std::numeric_limits<double>::infinity();
  // With u = 0.001 and d = 500 this is min(10, 5) = 5; with d = 2000 it is 10. An unusable u
  // leaves only the diagonal term.
  const double tolerance = std::min(centimetre, std::max(0.01 * d, 0.005));

  // 7-8. Simplify the ring opened at p0 and closed by a copy of it.
  std::vector<Point2> open(ring.begin(), ring.end());
  open.push_back(ring[0]);
  std::vector<Point2> kept = rdp_simplify_open(open, tolerance);
  if (kept.size() > 1 && std::fabs(kept.front().x - kept.back().x) < 1e-9 &&
      std::fabs(kept.front().y - kept.back().y) < 1e-9) {
    kept.pop_back();
  }
  // 9-10. Enough reduction, not too much, and still a simple ring.
  const std::size_t k = kept.size();
  // The upper limit also bounds the pairwise crossing test below, which grows with the square of
  // k.
  if (k < 12 || k >= m || k >= 1025) return copy_of(p);
  if (closed_loop_self_intersects(kept)) return copy_of(p);
  // 11.
  if (closed) kept.push_back(kept.front());
  return kept;
}

// Negating x flips the winding, so each ring is reversed to keep the orientation it had.
void mirror_profile_about_y_axis(Profile2D& region) {
  auto mirror = [](std::vector<Point2>& ring) {
    for (Point2& q : ring) q.x = -q.x;
    std::reverse(ring.begin(), ring.end());
  };
  mirror(region.outer);
  for (auto& hole : region.holes) mirror(hole);
}

}  // namespace korvo::geometry::profiles
