/*
 * Moves points onto triangle planes without rounding them off again, and supplies small exact
 * tests on corners. Triangle corners are read as integers in units of 2^-16 and results are held
 * in units of 2^-36, the difference being the 20 bits given to the plane coefficients. The axis
 * rescue uses these lifts as its conditions for accepting a move.
 */
#include "kernel/plane_weld/lift.hpp"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvo/geometry/robust_predicates.hpp"

namespace korvo::geometry::kernel::plane_weld {

namespace lift {

namespace {
using I128 = __int128;

// v * 2^16 as an integer, when it is one of magnitude below 9e18.
std::optional<std::int64_t> grid16(double v) noexcept {
  const double s = v * 65536.0;
  // Scaling by a power of two keeps the digits, so the whole-number test is exact: 0.5 gives
  // 32768, while 2^-17 gives 0.5 and is refused. The limit lies below 2^63, which keeps the cast
  // in range.
  if (!std::isfinite(s) || std::trunc(s) != s || !(std::fabs(s) < 9e18)) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

bool on_grid36_value(double v) noexcept {
  const double s = v * 0x1p36;
  return std::isfinite(s) && std::trunc(s) == s && std::fabs(s) < 0x1p127;
}
}  // namespace

bool on_grid36(const Point3& p) noexcept { return on_grid36_value(p[0]) && on_grid36_value(p[1]) && on_grid36_value(p[2]); }

int common_axis(const Triangle3& t) noexcept {
  for (int k = 0; k < 3; ++k) {
    if (t[0][k] == t[1][k] && t[0][k] == t[2][k]) return k;
  }
  return -1;
}

// Solves for the foot of p as a + alpha * u + beta * v in doubles, rounds both coefficients to
// multiples of 2^-20, then evaluates the sum in integers. Rounding shifts the point within the
// plane, never off it.
std::optional<Point3> exact_on_plane_weld(const Point3& p, const Triangle3& t) {
  const Point3& a = t[0];
  Point3 u, v, w;
  for (int k = 0; k < 3; ++k) {
    u[k] = t[1][k] - a[k];
    v[k] = t[2][k] - a[k];
    w[k] = p[k] - a[k];
  }
  const auto dot = [](const Point3& x, const Point3& y) { return (x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]; };
  const double uu = dot(u, u), vv = dot(v, v), uv = dot(u, v);
  const double m = uu * vv - uv * uv;
  // A non-positive Gram determinant only comes from rounding on a (nearly) degenerate triangle.
  if (!std::isfinite(m) || !(m > 0.0)) return std::nullopt;
  const double uw = dot(u, w), vw = dot(v, w);
  const double alpha = std::round(((vv * uw - uv * vw) / m) * 0x1p20);
  const double beta = std::round(((uu * vw - uv * uw) / m) * 0x1p20);
  // The bound on the scaled values keeps both coefficients within 8 in magnitude, and the integer
  // sums below well inside 128 bits.
  if (!std::isfinite(alpha) || !std::isfinite(beta) || std::fabs(alpha) > 0x1p23 || std::fabs(beta) > 0x1p23) {
    return std::nullopt;
  }
  const I128 ia = static_cast<I128>(static_cast<std::int64_t>(alpha));
  const I128 ib = static_cast<I128>(static_cast<std::int64_t>(beta));
  Point3 out;
  for (int k = 0; k < 3; ++k) {
    const auto sa = grid16(t[0][k]), sb = grid16(t[1][k]), sc = grid16(t[2][k]);
    if (!sa || !sb || !sc) return std::nullopt;
    // With x corners 0, 1 and 0 and alpha 0.5, this is 65536 * 2^19 = 2^35, which scales back to
    // 0.5.
    const I128 x = static_cast<I128>(*sa) * (I128{1} << 20) + (static_cast<I128>(*sb) - *sa) * ia +
                   (static_cast<I128>(*sc) - *sa) * ib;
    const double d = static_cast<double>(x);
    // A sum needing more bits than a double holds is refused, as rounding it could leave the
    // plane.
    if (static_cast<I128>(d) != x) return std::nullopt;
    out[k] = d * 0x1p-36;
  }
  return out;
}

std::optional<Point3> exact_axis_plane_foot(Point3 p, const Triangle3& t) {
  const int k = common_axis(t);
  if (k < 0) return std::nullopt;
  p[k] = t[0][k];
  if (!on_grid36(p)) return std::nullopt;
  return p;
}

}  // namespace lift

namespace axis_rescue {

// Snaps p, in place, to at most two axis planes, nearest first, each on a different axis and
// within its own reach. From (1 + 2^-10, 2, 3 + 2^-9), planes x = 1 and z = 3 give (1, 2, 3) if
// both are accepted. A position in keep is not moved, even one reached by the first pass.
Point3 complete_axis_rescue(Point3& p, std::span<const AxisPlane> planes, const near_band::VertexSet& keep) {
  bool marked[3] = {false, false, false};
  for (const AxisPlane& pl : planes) {
    assert(pl.axis < 3);
    if (pl.axis < 3 && pl.coordinate == p[pl.axis]) marked[pl.axis] = true;
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (keep.find(near_band::vertex_key(p)) != nullptr) break;
    const AxisPlane* best = nullptr;
    double best_d = 0.0;
    for (const AxisPlane& pl : planes) {
      if (pl.axis >= 3 || marked[pl.axis]) continue;
      const double diff = p[pl.axis] - pl.coordinate;
      const double d = diff * diff;
      if (!std::isfinite(d) || !(d <= pl.reach_sq)) continue;
      if (!best || d < best_d) {
        best = &pl;
        best_d = d;
      }
    }
    if (!best) break;
    // Marked before the checks, so a refused plane's axis is not tried again in the second pass.
    marked[best->axis] = true;
    // Only the success of the lift matters here; the move itself changes one coordinate.
    if (!lift::exact_on_plane_weld(p, best->triangle)) {
      if (pass == 0) continue;
      break;
    }
    const int k = lift::common_axis(best->triangle);
    if (k < 0) {
      if (pass == 0) continue;
      break;
    }
    Point3 t = p;
    t[k] = best->triangle[0][k];
    if (lift::on_grid36(t)) p = t;
    else if (pass == 1) break;
  }
  return p;
}

}  // namespace axis_rescue

namespace transversal {

std::uint32_t certificate(const Triangle3& t, const Triangle3& u) noexcept {
  std::uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    const double o = robust::orient3d(t[i].data(), u[0].data(), u[1].data(), u[2].data());
    const Sign s = o < 0.0 ? Sign::Negative : o > 0.0 ? Sign::Positive : Sign::Zero;
    // Corner i's sign against u's plane is shifted by 8 * i bits.
    out |= static_cast<std::uint32_t>(s) << (8 * i);
  }
  return out;
}

}  // namespace transversal

namespace contact_stability {

std::vector<int> equal_corners(const Triangle3& t, const Point3& p, int lo, int hi) {
  assert(lo >= 0 && hi <= 2);
  std::vector<int> out;
  for (int i = std::max(lo, 0); i <= std::min(hi, 2); ++i) {
    // Compares bits, so -0.0 does not match 0.0; both range ends are included.
    if (std::memcmp(t[static_cast<std::size_t>(i)].data(), p.data(), sizeof(Point3)) == 0) out.push_back(i);
  }
  return out;
}

}  // namespace contact_stability

}  // namespace korvo::geometry::kernel::plane_weld
