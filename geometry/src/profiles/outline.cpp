/*
 * Turns corners, arcs and trim ranges into point lists for plane outlines and space curves. The
 * functions share no state; they return new lists, except push_arc, which extends the caller's.
 * Only the rounded rectangle looks up its own segment count by quality, while the other arc
 * builders are given theirs. Closed outlines leave out the repeated first point, whereas the space
 * curves keep both of their ends.
 */
#include "profiles/outline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvo::geometry::profiles {

namespace {

constexpr double kPi = std::numbers::pi;

// Compares each axis separately, so the tolerance is a square and not a circle.
bool within(Point2 a, Point2 b, double tol) noexcept {
  return std::fabs(a.x - b.x) <= tol && std::fabs(a.y - b.y) <= tol;
}

}  // namespace

std::uint32_t fillet_segments(TessellationQuality quality) noexcept {
  // The level indexes the table directly and must lie in 0 to 4.
  constexpr std::uint32_t kTable[] = {2, 3, 6, 6, 6};
  return kTable[quality.level()];
}

std::uint32_t circle_segments(TessellationQuality quality) noexcept {
  constexpr std::uint32_t kTable[] = {8, 16, 36, 36, 36};
  return kTable[quality.level()];
}

std::vector<Point2> fillet_outline(std::span<const Point2> points, std::span<const Fillet> fillets,
                                   std::uint32_t segments) {
  std::vector<Point2> out;
  out.reserve(points.size() + fillets.size() * (std::size_t{segments} + 1));
  auto append = [&out](Point2 p) {
    if (out.empty() || !within(out.back(), p, 1e-9)) out.push_back(p);
  };
  const std::size_t n = points.size();
  const std::uint32_t k = std::max<std::uint32_t>(segments, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const Point2 p = points[i];
    double r = 0.0;
    bool has = false;
    // If a vertex is listed twice, the first entry decides.
    for (const Fillet& f : fillets) {
      if (f.vertex == i) {
        r = f.radius;
        has = true;
        break;
      }
    }
    // Written as a negation so that a NaN radius also leaves the corner sharp.
    if (!has || !(r > 1e-9)) {
      append(p);
      continue;
    }
    // Neighbours wrap around, since the outline is closed; adding n before subtracting 1 keeps the
    // unsigned index from wrapping below zero at i = 0.
    const Point2 prev = points[(i + n - 1) % n];
    const Point2 next = points[(i + 1) % n];
    const Vector2 a = p - prev;
    const Vector2 b = next - p;
    const double la = a.norm();
    const double lb = b.norm();
    // Because r is above 1e-9 at this point, the test also rules out zero-length edges before the
    // divisions below.
    if (la < r || lb < r) {
      append(p);
      continue;
    }
    // The tangent points lie r away from the corner on both edges, and the centre is r from t1
    // along the outgoing edge. For the corner (10, 0) between (0, 0) and (10, 10) with r = 2 they
    // are (8, 0), (10, 2) and (8, 2).
    const Point2 t1 = p - a * (r / la);
    const Point2 t2 = p + b * (r / lb);
    const Point2 c = t1 + b * (r / lb);
    const double alpha = std::atan2(t1.y - c.y, t1.x - c.x);
    // Angles from atan2 jump at half a turn, so beta is shifted until the arc takes the short way
    // round. From 180 to -90 degrees, beta becomes 270 and the sweep 90 instead of -270.
    double beta = std::atan2(t2.y - c.y, t2.x - c.x);
    while (beta - alpha > kPi) beta -= 2.0 * kPi;
    while (alpha - beta > kPi) beta += 2.0 * kPi;
    bool have_prev = false;
    Point2 last{};
    for (std::uint32_t j = 0; j <= k; ++j) {
      const double theta = alpha + (static_cast<double>(j) / static_cast<double>(k)) * (beta - alpha);
      const Point2 q{c.x + r * std::cos(theta), c.y + r * std::sin(theta)};
      if (have_prev && within(last, q, 1e-9)) continue;
      have_prev = true;
      last = q;
      append(q);
    }
  }
  if (out.size() > 1 && within(out.front(), out.back(), 1e-9)) out.pop_back();
  return out;
}

std::vector<Point2> rounded_rectangle_outline(bool counter_clockwise, TessellationQuality quality, double hx,
                                              double hy, double r) {
  std::vector<Point2> out;
  if (!(r > 1e-9)) {
    out = {{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}};
  } else {
    const std::uint32_t n = fillet_segments(quality);
    // Each quarter starts where a straight side ends, so the sides arise from joining consecutive
    // arcs. With hx = 5, hy = 3 and r = 1 the first centre is (4, -2) and the first point (4, -3).
    const struct {
      Point2 centre;
      double theta0;
    } corners[] = {
        {{hx - r, r - hy}, -kPi / 2.0},
        {{hx - r, hy - r}, 0.0},
        {{r - hx, hy - r}, kPi / 2.0},
        {{r - hx, r - hy}, kPi},
    };
    out.reserve(4 * (std::size_t{n} + 1));
    for (const auto& corner : corners) {
      for (std::uint32_t i = 0; i <= n; ++i) {
        const double theta = corner.theta0 + (static_cast<double>(i) / static_cast<double>(n)) * (kPi / 2.0);
        const Point2 q{corner.centre.x + r * std::cos(theta), corner.centre.y + r * std::sin(theta)};
        // Consecutive arcs meet in one point when r equals a half side, and it must not appear
        // twice.
        if (!out.empty() && std::fabs(out.back().x - q.x) < 1e-6 && std::fabs(out.back().y - q.y) < 1e-6) continue;
        out.push_back(q);
      }
    }
    if (out.size() > 1 && std::fabs(out.front().x - out.back().x) <= 1e-6 &&
        std::fabs(out.front().y - out.back().y) <= 1e-6) {
      out.pop_back();
    }
  }
  if (!counter_clockwise) std::reverse(out.begin(), out.end());
  return out;
}

void push_arc(std::vector<Point2>& list, std::uint32_t segments, double cx, double cy, double r, double alpha,
              double beta) {
  const std::uint32_t k = std::max<std::uint32_t>(segments, 1);
  for (std::uint32_t j = 0; j <= k; ++j) {
    const double theta = alpha + (static_cast<double>(j) / static_cast<double>(k)) * (beta - alpha);
    const Point2 q{cx + r * std::cos(theta), cy + r * std::sin(theta)};
    if (!list.empty() && within(list.back(), q, 1e-9)) continue;
    list.push_back(q);
  }
}

std::vector<Point3> trim_polyline(std::span<const Point3> points, double t0, double t1) {
  const std::size_t n = points.size();
  if (n < 2 || !(t0 < t1)) return {};
  const double a = std::min(1.0, std::max(0.0, t0));
  const double b = std::min(1.0, std::max(0.0, t1));
  const double last = static_cast<double>(n - 1);
  // Maps a fraction to a point, giving each edge an equal share whatever its length. The fi < last
  // test keeps i + 1 in range, and s = 1 returns the last vertex itself.
  auto at = [&](double s) -> Point3 {
    const double u = s * last;
    const double fi = std::floor(u);
    if (fi < last) {
      const std::size_t i = static_cast<std::size_t>(fi);
      return points[i] + (points[i + 1] - points[i]) * (u - fi);
    }
    return points[n - 1];
  };
  std::vector<Point3> out;
  out.push_back(at(a));
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / last;
    // Strict comparisons keep a vertex that lies on a trim point from being added twice. With
    // three points, 0.25 to 1 gives the middle of the first edge, vertex 1 and vertex 2.
    if (a < t && t < b) out.push_back(points[k]);
  }
  out.push_back(at(b));
  return out;
}

std::vector<Point3> approximate_arc_3pt_3d(Point3 s, Point3 m, Point3 e, std::uint32_t segments) {
  const Vector3 w = m - s;
  const Vector3 o = e - s;
  const double u = o.norm();
  const Vector3 normal = w.cross(o);
  const double u4 = (u * u) * (u * u);
  // The cross product has units of length squared, so its square is compared with the fourth power
  // of the chord; the fixed floor handles tiny or zero chords.
  if (normal.norm_squared() < std::max(1e-12 * u4, 1e-12)) return {s, m, e};
  const double ww = w.norm_squared();
  const double oo = o.norm_squared();
  const double wo = w.dot(o);
  const double g = 2.0 * (ww * oo - wo * wo);
  if (std::fabs(g) < 1e-20) return {s, m, e};
  // Circumcentre of the three points, solved relative to s. For (1, 0, 0), (0, 1, 0), (-1, 0, 0):
  // ww = 2, oo = 4, wo = 2 and g = 8, so the factors are 0 and 0.5 and the centre is the origin.
  const Point3 c = s + w * ((oo * (ww - wo)) / g) + o * ((ww * (oo - wo)) / g);
  const double radius = (s - c).norm();
  const Vector3 e1 = (s - c) / radius;
  const Vector3 n_hat = normal / normal.norm();
  const Vector3 e2 = n_hat.cross(e1);
  auto angle = [&](Point3 p) {
    const Vector3 d = p - c;
    return std::atan2(d.dot(e2), d.dot(e1));
  };
  const double theta0 = angle(s);
  auto reduce = [](double a) {
    a = std::fmod(a, 2.0 * kPi);
    if (a > kPi) a -= 2.0 * kPi;
    if (a < -kPi) a += 2.0 * kPi;
    return a;
  };
  // The sweep to e must pass through m. If m's angle is not strictly between zero and sigma, the
  // arc goes the other way round: e at -90 and m at 90 degrees turn a sweep of -90 into 270.
  double sigma = reduce(angle(e) - theta0);
  const double mu = reduce(angle(m) - theta0);
  if (sigma > 0.0) {
    if (!(0.0 < mu && mu < sigma)) sigma -= 2.0 * kPi;
  } else {
    if (!(sigma < mu && mu < 0.0)) sigma += 2.0 * kPi;
  }
  // A bow so flat that its radius dwarfs the chord is drawn by its three points; a nearly full
  // circle has the same ratio and is sampled.
  if (radius > 100.0 * u && std::fabs(sigma) <= kPi) return {s, m, e};
  std::vector<Point3> out;
  out.reserve(std::size_t{segments} + 1);
  for (std::uint32_t j = 0; j <= segments; ++j) {
    const double theta = theta0 + (static_cast<double>(j) / static_cast<double>(segments)) * sigma;
    out.push_back(c + (e1 * std::cos(theta) + e2 * std::sin(theta)) * radius);
  }
  return out;
}

}  // namespace korvo::geometry::profiles
