// The fixed-point predicate family: one template over the integer width (N limbs of 64 bits) and
// the grid (explicit coordinates multiplied by G = 2^GridExp), built seven times (instances.hpp).
// An instance moves every coordinate onto its integer grid, computes with checked N-limb integers
// and answers the sign of the final integer, or 255 (undecided) when a coordinate is off the grid
// (not finite, not a multiple of 1/G, or |c G| >= 9e18) or any sum, difference or product leaves
// N limbs; lambdas and vectors are none then. Nothing widens, saturates or allocates.
//
// The predicates never divide: they form the geometric value times the denominators of the lambdas
// involved and correct its sign by the denominators' signs (a zero denominator answers zero).
// Every product comes before that correction, so an overflow answers 255 even where a zero
// denominator would have answered zero. Axis bytes: 0 keeps (y, z), 1 (x, z), any other (x, y).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/fixed/lambda.hpp"
#include "kernel/fixed_int.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::fixed {

template <std::size_t N, int GridExp>
struct Instance {
  static_assert(GridExp == 16 || GridExp == 36, "the family's grids are 2^16 and 2^36");
  using Int = fixed_int::FixedInt<N>;
  using Vec = std::array<Int, 3>;
  using Lambda = FixedLambda<N>;
  // The plane a x + b y + c z = w in grid units, (a, b, c) = (P1 - P0) x (P2 - P0), w = n . P0.
  struct Plane {
    Int a, b, c, w;
  };

  static constexpr std::size_t kLimbs = N;
  static constexpr int kGridExp = GridExp;
  static constexpr double kGrid = static_cast<double>(std::uint64_t{1} << GridExp);
  // |c G| must stay below this (exact as a double, and below 2^63).
  static constexpr double kBound = 9e18;

  // One coordinate onto the grid; false when refused.
  [[nodiscard]] static bool conv(double c, Int& out) noexcept;
  // A point onto the grid, x then y then z; none at the first refused coordinate.
  [[nodiscard]] static std::optional<Vec> vec(const Point3& p) noexcept;
  [[nodiscard]] static std::optional<Vec> sub3(const Vec& a, const Vec& b) noexcept;
  // a . (b x c), expanded along a.
  [[nodiscard]] static std::optional<Int> det3(const Vec& a, const Vec& b, const Vec& c) noexcept;
  [[nodiscard]] static std::optional<Plane> tpi_plane(const Point3& p0, const Point3& p1, const Point3& p2) noexcept;
  // Cramer's rule over the planes of points 0-2, 3-5, 6-8; D may be zero.
  [[nodiscard]] static std::optional<Lambda> tpi_lambda(std::span<const Point3, 9> pts) noexcept;
  // The point's lambda in grid units; D is neither normalised nor tested (zero for degenerate points).
  [[nodiscard]] static std::optional<Lambda> lambda_of(const ImplicitPoint& p) noexcept;

  // orient3d(p, a, b, c): the sign of det[P - c; a - c; b - c].
  [[nodiscard]] static Sign indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                              const Point3& c) noexcept;
  // orient2d(p, a, b) about the axis, pivot b.
  [[nodiscard]] static Sign indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                              std::uint8_t axis) noexcept;
  // orient2d(a, b, c) about the axis, pivot c.
  [[nodiscard]] static Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c,
                                        std::uint8_t axis) noexcept;
  // orient2d(a, b, c) about the axis, pivot a.
  [[nodiscard]] static Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                                        std::uint8_t axis) noexcept;
  // The sign of a - b, x then y then z; axes after the deciding one are not read.
  [[nodiscard]] static Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept;
  // The sign of (a - b) . d.
  [[nodiscard]] static Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept;

  // The same steps into caller storage (false where the forms above give none).
  [[nodiscard]] static bool vec_into(const Point3& p, Vec& out) noexcept;
  [[nodiscard]] static bool sub3_into(const Vec& a, const Vec& b, Vec& out) noexcept;
  [[nodiscard]] static bool det3_into(const Vec& a, const Vec& b, const Vec& c, Int& out) noexcept;
  [[nodiscard]] static bool tpi_plane_into(const Point3& p0, const Point3& p1, const Point3& p2, Plane& out) noexcept;
  [[nodiscard]] static bool tpi_lambda_into(std::span<const Point3, 9> pts, Lambda& out) noexcept;
  [[nodiscard]] static bool lambda_into(const ImplicitPoint& p, Lambda& out) noexcept;
};

// ---- Definitions: instantiated once per instance in w256.cpp ... f2048.cpp ----

// Each checked step either succeeds or ends the function with `fail`.
#define KORVO_FIXED_TRY(expr, fail) \
  do {                              \
    if (!(expr)) return fail;       \
  } while (false)

template <std::size_t N, int G>
bool Instance<N, G>::conv(double c, Int& out) noexcept {
  const double s = c * kGrid;  // exact unless it overflows
  if (!std::isfinite(s)) return false;
  if (std::trunc(s) != s) return false;
  if (std::fabs(s) >= kBound) return false;
  out = Int::from_i64(static_cast<std::int64_t>(s));  // |s| < 9e18 < 2^63: in range
  return true;
}

template <std::size_t N, int G>
bool Instance<N, G>::vec_into(const Point3& p, Vec& out) noexcept {
  return conv(p[0], out[0]) && conv(p[1], out[1]) && conv(p[2], out[2]);
}

template <std::size_t N, int G>
bool Instance<N, G>::sub3_into(const Vec& a, const Vec& b, Vec& out) noexcept {
  using fixed_int::sub_into;
  return sub_into(out[0], a[0], b[0]) && sub_into(out[1], a[1], b[1]) && sub_into(out[2], a[2], b[2]);
}

template <std::size_t N, int G>
bool Instance<N, G>::det3_into(const Vec& a, const Vec& b, const Vec& c, Int& out) noexcept {
  using fixed_int::add_into;
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  Int p, q, d0, d1, d2, t0, t1, s;
  KORVO_FIXED_TRY(mul_into(p, b[1], c[2]) && mul_into(q, b[2], c[1]) && sub_into(d0, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, b[2], c[0]) && mul_into(q, b[0], c[2]) && sub_into(d1, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, b[0], c[1]) && mul_into(q, b[1], c[0]) && sub_into(d2, p, q), false);
  KORVO_FIXED_TRY(mul_into(t0, a[0], d0) && mul_into(t1, a[1], d1) && add_into(s, t0, t1), false);
  KORVO_FIXED_TRY(mul_into(t0, a[2], d2) && add_into(out, s, t0), false);
  return true;
}

template <std::size_t N, int G>
bool Instance<N, G>::tpi_plane_into(const Point3& p0, const Point3& p1, const Point3& p2, Plane& out) noexcept {
  using fixed_int::add_into;
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  Vec k0, k1, k2, u, v;
  KORVO_FIXED_TRY(vec_into(p0, k0) && vec_into(p1, k1) && sub3_into(k1, k0, u), false);
  KORVO_FIXED_TRY(vec_into(p2, k2) && sub3_into(k2, k0, v), false);
  Int p, q, s;
  KORVO_FIXED_TRY(mul_into(p, u[1], v[2]) && mul_into(q, u[2], v[1]) && sub_into(out.a, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, u[2], v[0]) && mul_into(q, u[0], v[2]) && sub_into(out.b, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, u[0], v[1]) && mul_into(q, u[1], v[0]) && sub_into(out.c, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, out.a, k0[0]) && mul_into(q, out.b, k0[1]) && add_into(s, p, q), false);
  KORVO_FIXED_TRY(mul_into(p, out.c, k0[2]) && add_into(out.w, s, p), false);
  return true;
}

template <std::size_t N, int G>
bool Instance<N, G>::tpi_lambda_into(std::span<const Point3, 9> pts, Lambda& out) noexcept {
  Plane r1, r2, r3;
  KORVO_FIXED_TRY(tpi_plane_into(pts[0], pts[1], pts[2], r1), false);
  KORVO_FIXED_TRY(tpi_plane_into(pts[3], pts[4], pts[5], r2), false);
  KORVO_FIXED_TRY(tpi_plane_into(pts[6], pts[7], pts[8], r3), false);
  KORVO_FIXED_TRY(det3_into({r1.a, r1.b, r1.c}, {r2.a, r2.b, r2.c}, {r3.a, r3.b, r3.c}, out.den), false);
  KORVO_FIXED_TRY(det3_into({r1.w, r1.b, r1.c}, {r2.w, r2.b, r2.c}, {r3.w, r3.b, r3.c}, out.num[0]), false);
  KORVO_FIXED_TRY(det3_into({r1.a, r1.w, r1.c}, {r2.a, r2.w, r2.c}, {r3.a, r3.w, r3.c}, out.num[1]), false);
  KORVO_FIXED_TRY(det3_into({r1.a, r1.b, r1.w}, {r2.a, r2.b, r2.w}, {r3.a, r3.b, r3.w}, out.num[2]), false);
  return true;
}

template <std::size_t N, int G>
bool Instance<N, G>::lambda_into(const ImplicitPoint& p, Lambda& out) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  switch (p.kind) {
    case ImplicitPoint::Kind::Explicit:
      KORVO_FIXED_TRY(vec_into(p.coords(), out.num), false);
      out.den = Int::from_i64(1);
      return true;
    case ImplicitPoint::Kind::Tpi:
      return tpi_lambda_into(p.tpi_points(), out);
    case ImplicitPoint::Kind::Lpi:
      break;
  }
  // Every coordinate on the grid before any arithmetic, in record order.
  Vec pt[5];
  for (int k = 0; k < 5; ++k) KORVO_FIXED_TRY(vec_into(p.pts[static_cast<std::size_t>(k)], pt[k]), false);
  Vec a, b, c, e;  // q - p, s - r, t - r, p - r
  KORVO_FIXED_TRY(sub3_into(pt[1], pt[0], a) && sub3_into(pt[3], pt[2], b), false);
  KORVO_FIXED_TRY(sub3_into(pt[4], pt[2], c) && sub3_into(pt[0], pt[2], e), false);
  Int n;
  KORVO_FIXED_TRY(det3_into(a, b, c, out.den) && det3_into(e, b, c, n), false);
  // The point p - (n / D) a = (D p - n a) / D.
  for (int k = 0; k < 3; ++k) {
    Int dp, na;
    KORVO_FIXED_TRY(mul_into(dp, out.den, pt[0][k]) && mul_into(na, n, a[k]) && sub_into(out.num[k], dp, na), false);
  }
  return true;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Vec> Instance<N, G>::vec(const Point3& p) noexcept {
  Vec out;
  if (!vec_into(p, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Vec> Instance<N, G>::sub3(const Vec& a, const Vec& b) noexcept {
  Vec out;
  if (!sub3_into(a, b, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Int> Instance<N, G>::det3(const Vec& a, const Vec& b, const Vec& c) noexcept {
  Int out;
  if (!det3_into(a, b, c, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Plane> Instance<N, G>::tpi_plane(const Point3& p0, const Point3& p1,
                                                                       const Point3& p2) noexcept {
  Plane out;
  if (!tpi_plane_into(p0, p1, p2, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Lambda> Instance<N, G>::tpi_lambda(std::span<const Point3, 9> pts) noexcept {
  Lambda out;
  if (!tpi_lambda_into(pts, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Lambda> Instance<N, G>::lambda_of(const ImplicitPoint& p) noexcept {
  Lambda out;
  if (!lambda_into(p, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
Sign Instance<N, G>::indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                       const Point3& c) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  Lambda l;
  KORVO_FIXED_TRY(lambda_into(p, l), kFail);
  Vec cg;
  KORVO_FIXED_TRY(vec_into(c, cg), kFail);
  Vec u;  // D (P - c)
  for (int k = 0; k < 3; ++k) {
    Int t;
    KORVO_FIXED_TRY(mul_into(t, l.den, cg[k]) && sub_into(u[k], l.num[k], t), kFail);
  }
  Vec ag, bg, ea, eb;
  KORVO_FIXED_TRY(vec_into(a, ag) && sub3_into(ag, cg, ea), kFail);
  KORVO_FIXED_TRY(vec_into(b, bg) && sub3_into(bg, cg, eb), kFail);
  Int r;
  KORVO_FIXED_TRY(det3_into(u, ea, eb, r), kFail);
  return with_denominator(r.sign_byte(), l.den.sign_byte());
}

template <std::size_t N, int G>
Sign Instance<N, G>::indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                       std::uint8_t axis) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  Lambda l;
  KORVO_FIXED_TRY(lambda_into(p, l), kFail);
  Vec ag, bg;  // all six coordinates, the dropped ones too
  KORVO_FIXED_TRY(vec_into(a, ag) && vec_into(b, bg), kFail);
  const auto [u, v] = kept_axes(axis);
  Int t, pu, qv, e, m1, m2, det;
  KORVO_FIXED_TRY(mul_into(t, l.den, bg[u]) && sub_into(pu, l.num[u], t), kFail);
  KORVO_FIXED_TRY(mul_into(t, l.den, bg[v]) && sub_into(qv, l.num[v], t), kFail);
  KORVO_FIXED_TRY(sub_into(e, ag[v], bg[v]) && mul_into(m1, pu, e), kFail);
  KORVO_FIXED_TRY(sub_into(e, ag[u], bg[u]) && mul_into(m2, qv, e), kFail);
  KORVO_FIXED_TRY(sub_into(det, m1, m2), kFail);
  return with_denominator(det.sign_byte(), l.den.sign_byte());
}

template <std::size_t N, int G>
Sign Instance<N, G>::orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c,
                                 std::uint8_t axis) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  Lambda la, lb;
  KORVO_FIXED_TRY(lambda_into(a, la) && lambda_into(b, lb), kFail);
  Vec cg;
  KORVO_FIXED_TRY(vec_into(c, cg), kFail);
  const auto [u, v] = kept_axes(axis);
  Int x, t1, t2, t3, t4, pp, qq, det;
  KORVO_FIXED_TRY(mul_into(x, la.den, cg[u]) && sub_into(t1, la.num[u], x), kFail);
  KORVO_FIXED_TRY(mul_into(x, la.den, cg[v]) && sub_into(t2, la.num[v], x), kFail);
  KORVO_FIXED_TRY(mul_into(x, lb.den, cg[u]) && sub_into(t3, lb.num[u], x), kFail);
  KORVO_FIXED_TRY(mul_into(x, lb.den, cg[v]) && sub_into(t4, lb.num[v], x), kFail);
  KORVO_FIXED_TRY(mul_into(pp, t1, t4) && mul_into(qq, t2, t3) && sub_into(det, pp, qq), kFail);
  return with_denominator(with_denominator(det.sign_byte(), la.den.sign_byte()), lb.den.sign_byte());
}

template <std::size_t N, int G>
Sign Instance<N, G>::orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                                 std::uint8_t axis) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  Lambda la, lb, lc;
  KORVO_FIXED_TRY(lambda_into(a, la) && lambda_into(b, lb) && lambda_into(c, lc), kFail);
  const auto [u, v] = kept_axes(axis);
  Int x, y, t1, t2, t3, t4, pp, qq, det;
  KORVO_FIXED_TRY(mul_into(x, la.den, lb.num[u]) && mul_into(y, lb.den, la.num[u]) && sub_into(t1, x, y), kFail);
  KORVO_FIXED_TRY(mul_into(x, la.den, lb.num[v]) && mul_into(y, lb.den, la.num[v]) && sub_into(t2, x, y), kFail);
  KORVO_FIXED_TRY(mul_into(x, la.den, lc.num[u]) && mul_into(y, lc.den, la.num[u]) && sub_into(t3, x, y), kFail);
  KORVO_FIXED_TRY(mul_into(x, la.den, lc.num[v]) && mul_into(y, lc.den, la.num[v]) && sub_into(t4, x, y), kFail);
  KORVO_FIXED_TRY(mul_into(pp, t1, t4) && mul_into(qq, t2, t3) && sub_into(det, pp, qq), kFail);
  // det = D_a^2 D_b D_c times the orientation: D_a drops out.
  return with_denominator(with_denominator(det.sign_byte(), lb.den.sign_byte()), lc.den.sign_byte());
}

template <std::size_t N, int G>
Sign Instance<N, G>::cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept {
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  if (a.is_explicit() && b.is_explicit()) {
    for (int k = 0; k < 3; ++k) {
      Int x, y;
      KORVO_FIXED_TRY(conv(a.coords()[k], x) && conv(b.coords()[k], y), kFail);
      // Both within 64 bits: their difference always fits.
      const std::int64_t xa = x.to_i64(), yb = y.to_i64();
      if (xa != yb) return xa < yb ? Sign::Negative : Sign::Positive;
    }
    return Sign::Zero;
  }
  if (a.is_explicit()) {
    Lambda lb;
    KORVO_FIXED_TRY(lambda_into(b, lb), kFail);
    const Sign db = lb.den.sign_byte();
    for (int k = 0; k < 3; ++k) {
      Int x, pr, d;
      KORVO_FIXED_TRY(conv(a.coords()[k], x), kFail);
      KORVO_FIXED_TRY(mul_into(pr, x, lb.den) && sub_into(d, pr, lb.num[k]), kFail);
      const Sign s = with_denominator(d.sign_byte(), db);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  if (b.is_explicit()) {
    Lambda la;
    KORVO_FIXED_TRY(lambda_into(a, la), kFail);
    const Sign da = la.den.sign_byte();
    for (int k = 0; k < 3; ++k) {
      Int y, pr, d;
      KORVO_FIXED_TRY(conv(b.coords()[k], y), kFail);
      KORVO_FIXED_TRY(mul_into(pr, la.den, y) && sub_into(d, la.num[k], pr), kFail);
      const Sign s = with_denominator(d.sign_byte(), da);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  Lambda la, lb;
  KORVO_FIXED_TRY(lambda_into(a, la) && lambda_into(b, lb), kFail);
  const Sign da = la.den.sign_byte(), db = lb.den.sign_byte();
  for (int k = 0; k < 3; ++k) {
    Int pa, pb, d;
    KORVO_FIXED_TRY(mul_into(pa, la.num[k], lb.den) && mul_into(pb, lb.num[k], la.den) && sub_into(d, pa, pb), kFail);
    const Sign s = with_denominator(with_denominator(d.sign_byte(), da), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

template <std::size_t N, int G>
Sign Instance<N, G>::cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept {
  using fixed_int::add_into;
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  constexpr Sign kFail = Sign::Undecided;
  Lambda la, lb;
  KORVO_FIXED_TRY(lambda_into(a, la) && lambda_into(b, lb), kFail);
  Vec w;
  KORVO_FIXED_TRY(vec_into(d, w), kFail);
  const auto dot = [&w](const Lambda& l, Int& out) {
    Int x, y, s;
    return mul_into(x, l.num[0], w[0]) && mul_into(y, l.num[1], w[1]) && add_into(s, x, y) &&
           mul_into(x, l.num[2], w[2]) && add_into(out, s, x);
  };
  Int ta, tb, pp, qq, diff;
  KORVO_FIXED_TRY(dot(la, ta) && dot(lb, tb), kFail);
  KORVO_FIXED_TRY(mul_into(pp, ta, lb.den) && mul_into(qq, tb, la.den) && sub_into(diff, pp, qq), kFail);
  return with_denominator(with_denominator(diff.sign_byte(), la.den.sign_byte()), lb.den.sign_byte());
}

#undef KORVO_FIXED_TRY

}  // namespace korvo::geometry::kernel::fixed
