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
//
// Each predicate computes in checked 128-bit integers while its values fit there: a value that
// fits 128 bits fits N limbs too, where the N-limb steps would compute the same value. Up to 8 limbs
// a value that outgrows 128 bits moves to N limbs and the steps go on from it; wider instances
// run the N-limb steps from the start once the 128-bit try overflows. Models of buildings on the
// 2^16 grid mostly stay within 128 bits until the last products.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "kernel/fixed/lambda.hpp"
#include "kernel/fixed_int.hpp"
#include "kernel/implicit_point.hpp"
#include "kernel/point_memo.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::fixed {

namespace arith {

// Checked arithmetic on N-limb integers.
template <std::size_t N>
struct Limbs {
  using Int = fixed_int::FixedInt<N>;
  using Lambda = FixedLambda<N>;
  [[nodiscard]] static Int from_i64(std::int64_t v) noexcept { return Int::from_i64(v); }
  [[nodiscard]] static bool add(Int& r, const Int& a, const Int& b) noexcept { return fixed_int::add_into(r, a, b); }
  [[nodiscard]] static bool sub(Int& r, const Int& a, const Int& b) noexcept { return fixed_int::sub_into(r, a, b); }
  [[nodiscard]] static bool mul(Int& r, const Int& a, const Int& b) noexcept { return fixed_int::mul_into(r, a, b); }
  [[nodiscard]] static Sign sign(const Int& v) noexcept { return v.sign_byte(); }
};

// Checked arithmetic on signed 128-bit integers, the first try of every predicate.
struct Wide128 {
  using Int = __int128;
  struct Lambda {
    std::array<Int, 3> num;
    Int den;
  };
  [[nodiscard]] static Int from_i64(std::int64_t v) noexcept { return v; }
  [[nodiscard]] static bool add(Int& r, Int a, Int b) noexcept { return !__builtin_add_overflow(a, b, &r); }
  [[nodiscard]] static bool sub(Int& r, Int a, Int b) noexcept { return !__builtin_sub_overflow(a, b, &r); }
  // By hand: a checked 128-bit product would be a library call for some compilers.
  [[nodiscard]] static bool mul(Int& r, Int a, Int b) noexcept {
    // Both within 64 bits (coordinate differences and their products mostly are): one product
    // that always fits.
    if (a == static_cast<std::int64_t>(a) && b == static_cast<std::int64_t>(b)) {
      r = static_cast<Int>(static_cast<std::int64_t>(a)) * static_cast<std::int64_t>(b);
      return true;
    }
    using U = unsigned __int128;
    const U ma = static_cast<U>(a >> 127), mb = static_cast<U>(b >> 127);
    const U ua = (static_cast<U>(a) ^ ma) - ma, ub = (static_cast<U>(b) ^ mb) - mb;  // magnitudes
    const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
    const std::uint64_t b0 = static_cast<std::uint64_t>(ub), b1 = static_cast<std::uint64_t>(ub >> 64);
    if (a1 != 0 && b1 != 0) return false;  // at least 2^128
    const U low = static_cast<U>(a0) * b0;
    const U cross = static_cast<U>(a1) * b0 + static_cast<U>(b1) * a0;  // one term at most
    if ((cross >> 64) != 0) return false;
    const U p = low + (cross << 64);
    if (p < low) return false;
    const U neg = ma ^ mb;  // all ones when the product is negative
    if (p > (static_cast<U>(1) << 127) - 1 + (neg & 1)) return false;  // -2^127 fits, 2^127 does not
    r = static_cast<Int>((p ^ neg) - neg);
    return true;
  }
  [[nodiscard]] static Sign sign(Int v) noexcept {
    return v < 0 ? Sign::Negative : v > 0 ? Sign::Positive : Sign::Zero;
  }
};

// The exact product of two 128-bit values in N limbs (at most 2^254 in magnitude: it always fits),
// from their magnitudes: one 64-bit product when both fit 64 bits, two when one does (a value
// times a coordinate or a small difference, the usual case), four otherwise.
template <std::size_t N>
[[nodiscard]] inline fixed_int::FixedInt<N> exact_product(__int128 a, __int128 b) noexcept {
  static_assert(N >= 4, "products of 128-bit values need four limbs");
  using Wide = fixed_int::FixedInt<N>;
  if (a == static_cast<std::int64_t>(a) && b == static_cast<std::int64_t>(b)) {
    return Wide::from_i128(static_cast<__int128>(static_cast<std::int64_t>(a)) * static_cast<std::int64_t>(b));
  }
  using U = unsigned __int128;
  const U sa = static_cast<U>(a >> 127), sb = static_cast<U>(b >> 127);
  U ua = (static_cast<U>(a) ^ sa) - sa, ub = (static_cast<U>(b) ^ sb) - sb;
  if ((ub >> 64) != 0) std::swap(ua, ub);
  if ((ub >> 64) != 0) return Wide::mul(a, b);
  const std::uint64_t a0 = static_cast<std::uint64_t>(ua), a1 = static_cast<std::uint64_t>(ua >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(ub);
  const U lo = static_cast<U>(a0) * b0, hi = static_cast<U>(a1) * b0;
  const U mid = (lo >> 64) + static_cast<std::uint64_t>(hi);
  Wide m;
  m.limbs[0] = static_cast<std::uint64_t>(lo);
  m.limbs[1] = static_cast<std::uint64_t>(mid);
  m.limbs[2] = static_cast<std::uint64_t>((hi >> 64) + (mid >> 64));
  return (sa ^ sb) != 0 ? m.negated() : m;
}

// Checked arithmetic that starts every value in 128 bits and moves it to N limbs only when a
// result leaves 128 bits. Each result is the exact value the N-limb steps compute, and an
// operation fails exactly when that value leaves N limbs, so every answer equals Limbs<N>'s; but a
// question that outgrows 128 bits late keeps the work done before instead of starting over.
template <std::size_t N>
struct Promoting {
  static_assert(N >= 4, "128-bit values must fit the width");
  using Wide = fixed_int::FixedInt<N>;
  struct Int {
    Int() noexcept : small(0) {}
    bool wide = false;
    union {
      __int128 small;
      Wide big;
    };
  };
  struct Lambda {
    std::array<Int, 3> num;
    Int den;
  };
  [[nodiscard]] static Int from_i64(std::int64_t v) noexcept {
    Int r;
    r.small = v;
    return r;
  }
  [[nodiscard]] static Wide widen(const Int& v) noexcept { return v.wide ? v.big : Wide::from_i128(v.small); }
  [[nodiscard]] static bool add(Int& r, const Int& a, const Int& b) noexcept {
    __int128 s;
    if (!a.wide && !b.wide && Wide128::add(s, a.small, b.small)) [[likely]] {
      r.wide = false;
      r.small = s;
      return true;
    }
    return add_wide(r, a, b);
  }
  [[nodiscard]] static bool sub(Int& r, const Int& a, const Int& b) noexcept {
    __int128 s;
    if (!a.wide && !b.wide && Wide128::sub(s, a.small, b.small)) [[likely]] {
      r.wide = false;
      r.small = s;
      return true;
    }
    return sub_wide(r, a, b);
  }
  [[nodiscard]] static bool mul(Int& r, const Int& a, const Int& b) noexcept {
    __int128 s;
    if (!a.wide && !b.wide && Wide128::mul(s, a.small, b.small)) [[likely]] {
      r.wide = false;
      r.small = s;
      return true;
    }
    return mul_wide(r, a, b);
  }
  [[nodiscard]] static Sign sign(const Int& v) noexcept { return v.wide ? v.big.sign_byte() : Wide128::sign(v.small); }
 private:
  // The N-limb forms, out of line so that the 128-bit forms stay small enough to inline.
  [[gnu::noinline]] static bool add_wide(Int& r, const Int& a, const Int& b) noexcept {
    Wide w;
    if (!fixed_int::add_into(w, widen(a), widen(b))) return false;
    r.wide = true;
    r.big = w;
    return true;
  }
  [[gnu::noinline]] static bool sub_wide(Int& r, const Int& a, const Int& b) noexcept {
    Wide w;
    if (!fixed_int::sub_into(w, widen(a), widen(b))) return false;
    r.wide = true;
    r.big = w;
    return true;
  }
  [[gnu::noinline]] static bool mul_wide(Int& r, const Int& a, const Int& b) noexcept {
    Wide w;
    if (!a.wide && !b.wide) {
      w = exact_product<N>(a.small, b.small);
    } else if (!fixed_int::mul_into(w, widen(a), widen(b))) {
      return false;
    }
    r.wide = true;
    r.big = w;
    return true;
  }
};

}  // namespace arith

namespace steps {

// The steps of the family over an arithmetic A (N limbs, or the 128-bit first try) on the grid of
// 2^G. Every function answers false, none or 255 at its first failing step.

#define KORVO_FIXED_TRY(expr, fail) \
  do {                              \
    if (!(expr)) return fail;       \
  } while (false)

template <class A>
using Vec = std::array<typename A::Int, 3>;

template <class A>
struct Plane {
  typename A::Int a, b, c, w;
};

// One coordinate onto the grid: refused when not finite, too large or not an integer. NaN fails
// the first test; the cast is made only once |s| < 9e18 < 2^63, and an integer-valued s survives
// the round trip unchanged.
template <int G, class A>
[[nodiscard]] inline bool conv(double c, typename A::Int& out) noexcept {
  constexpr double kGrid = static_cast<double>(std::uint64_t{1} << G);
  const double s = c * kGrid;  // exact unless it overflows
  if (!(std::fabs(s) < 9e18)) return false;
  const auto v = static_cast<std::int64_t>(s);
  if (static_cast<double>(v) != s) return false;
  out = A::from_i64(v);
  return true;
}

template <int G, class A>
[[nodiscard]] inline bool vec(const Point3& p, Vec<A>& out) noexcept {
  return conv<G, A>(p[0], out[0]) && conv<G, A>(p[1], out[1]) && conv<G, A>(p[2], out[2]);
}

template <class A>
[[nodiscard]] inline bool sub3(const Vec<A>& a, const Vec<A>& b, Vec<A>& out) noexcept {
  return A::sub(out[0], a[0], b[0]) && A::sub(out[1], a[1], b[1]) && A::sub(out[2], a[2], b[2]);
}

// The minors of rows b and c, b x c, in the order det3 takes them.
template <class A>
[[nodiscard]] bool minors(const Vec<A>& b, const Vec<A>& c, Vec<A>& out) noexcept {
  typename A::Int p, q;
  KORVO_FIXED_TRY(A::mul(p, b[1], c[2]) && A::mul(q, b[2], c[1]) && A::sub(out[0], p, q), false);
  KORVO_FIXED_TRY(A::mul(p, b[2], c[0]) && A::mul(q, b[0], c[2]) && A::sub(out[1], p, q), false);
  KORVO_FIXED_TRY(A::mul(p, b[0], c[1]) && A::mul(q, b[1], c[0]) && A::sub(out[2], p, q), false);
  return true;
}

// Row a against those minors: the rest of det3.
template <class A>
[[nodiscard]] bool expand(const Vec<A>& a, const Vec<A>& m, typename A::Int& out) noexcept {
  typename A::Int t0, t1, s;
  KORVO_FIXED_TRY(A::mul(t0, a[0], m[0]) && A::mul(t1, a[1], m[1]) && A::add(s, t0, t1), false);
  KORVO_FIXED_TRY(A::mul(t0, a[2], m[2]) && A::add(out, s, t0), false);
  return true;
}

// a . (b x c), expanded along a, each step checked in this order.
template <class A>
[[nodiscard]] bool det3(const Vec<A>& a, const Vec<A>& b, const Vec<A>& c, typename A::Int& out) noexcept {
  Vec<A> m;
  return minors<A>(b, c, m) && expand<A>(a, m, out);
}

template <int G, class A>
[[nodiscard]] bool tpi_plane(const Point3& p0, const Point3& p1, const Point3& p2, Plane<A>& out) noexcept {
  Vec<A> k0, k1, k2, u, v;
  KORVO_FIXED_TRY((vec<G, A>(p0, k0) && vec<G, A>(p1, k1) && sub3<A>(k1, k0, u)), false);
  KORVO_FIXED_TRY((vec<G, A>(p2, k2) && sub3<A>(k2, k0, v)), false);
  typename A::Int p, q, s;
  KORVO_FIXED_TRY(A::mul(p, u[1], v[2]) && A::mul(q, u[2], v[1]) && A::sub(out.a, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, u[2], v[0]) && A::mul(q, u[0], v[2]) && A::sub(out.b, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, u[0], v[1]) && A::mul(q, u[1], v[0]) && A::sub(out.c, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, out.a, k0[0]) && A::mul(q, out.b, k0[1]) && A::add(s, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, out.c, k0[2]) && A::add(out.w, s, p), false);
  return true;
}

// Cramer's rule over the three planes, each determinant expanded along its first row. Column k
// replaced by the offsets keeps minor k of the normals of planes 2 and 3, and the minors holding
// offsets are three values up to sign: each is formed once. Every value is one that four separate
// det3 calls form (an exact integer either fits or not), so the answer, none included, is theirs.
template <int G, class A>
[[nodiscard]] bool tpi_lambda(std::span<const Point3, 9> pts, typename A::Lambda& out) noexcept {
  Plane<A> r1, r2, r3;
  KORVO_FIXED_TRY((tpi_plane<G, A>(pts[0], pts[1], pts[2], r1)), false);
  KORVO_FIXED_TRY((tpi_plane<G, A>(pts[3], pts[4], pts[5], r2)), false);
  KORVO_FIXED_TRY((tpi_plane<G, A>(pts[6], pts[7], pts[8], r3)), false);
  Vec<A> m;
  KORVO_FIXED_TRY(minors<A>({r2.a, r2.b, r2.c}, {r3.a, r3.b, r3.c}, m), false);
  typename A::Int p, q, m01, m02, m12, n01, n02, n12;
  KORVO_FIXED_TRY(A::mul(p, r2.c, r3.w) && A::mul(q, r2.w, r3.c) && A::sub(m01, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, r2.w, r3.b) && A::mul(q, r2.b, r3.w) && A::sub(m02, p, q), false);
  KORVO_FIXED_TRY(A::mul(p, r2.a, r3.w) && A::mul(q, r2.w, r3.a) && A::sub(m12, p, q), false);
  const typename A::Int zero = A::from_i64(0);
  KORVO_FIXED_TRY(A::sub(n01, zero, m01) && A::sub(n02, zero, m02) && A::sub(n12, zero, m12), false);
  KORVO_FIXED_TRY(expand<A>({r1.a, r1.b, r1.c}, m, out.den), false);
  KORVO_FIXED_TRY(expand<A>({r1.w, r1.b, r1.c}, {m[0], m01, m02}, out.num[0]), false);
  KORVO_FIXED_TRY(expand<A>({r1.a, r1.w, r1.c}, {n01, m[1], m12}, out.num[1]), false);
  KORVO_FIXED_TRY(expand<A>({r1.a, r1.b, r1.w}, {n02, n12, m[2]}, out.num[2]), false);
  return true;
}

// Grid values of at most 2^29 in magnitude (on the 2^16 grid, within 8 km of the origin: buildings)
// leave no room for a line-plane lambda or an orientation against its point to overflow, so those
// steps can run without checks; each value is the one the checked steps form, and they never fail.
inline constexpr int kSmallGridBits = 29;

// True when every grid value (a 64-bit integer) is at most 2^29 in magnitude: v ^ (v >> 63) is
// |v| - [v < 0].
template <std::size_t K>
[[nodiscard]] inline bool small_grid(const Vec<arith::Wide128> (&pts)[K]) noexcept {
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t i = 0; i < 3; ++i) {
      const auto v = static_cast<std::int64_t>(pts[k][i]);
      any |= static_cast<std::uint64_t>(v ^ (v >> 63));
    }
  }
  return (any >> kSmallGridBits) == 0;
}

// The minors b x c of vectors of grid differences of at most 2^30: each below 2^61.
[[nodiscard]] inline std::array<std::int64_t, 3> small_minors(const std::int64_t (&b)[3], const std::int64_t (&c)[3]) noexcept {
  return {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
}

// The line-plane lambda of small grid points (small_grid) without checks: differences at most
// 2^30, the minors of the plane's edges at most 2^61, D and N at most 3 2^91, D p at most 2^122 and
// N d at most 2^123, so every step fits its type. D and N share the minors the checked steps form
// twice.
inline void lpi_lambda_small(const Vec<arith::Wide128> (&pt)[5], arith::Wide128::Lambda& out) noexcept {
  std::int64_t v[5][3];
  for (std::size_t k = 0; k < 5; ++k) {
    for (std::size_t i = 0; i < 3; ++i) v[k][i] = static_cast<std::int64_t>(pt[k][i]);
  }
  std::int64_t a[3], b[3], c[3], e[3];  // q - p, s - r, t - r, p - r
  for (std::size_t i = 0; i < 3; ++i) {
    a[i] = v[1][i] - v[0][i];
    b[i] = v[3][i] - v[2][i];
    c[i] = v[4][i] - v[2][i];
    e[i] = v[0][i] - v[2][i];
  }
  const std::array<std::int64_t, 3> m = small_minors(b, c);
  const auto expand = [&m](const std::int64_t (&x)[3]) {
    return static_cast<__int128>(x[0]) * m[0] + static_cast<__int128>(x[1]) * m[1] + static_cast<__int128>(x[2]) * m[2];
  };
  out.den = expand(a);
  const __int128 n = expand(e);
  for (std::size_t k = 0; k < 3; ++k) out.num[k] = out.den * v[0][k] - n * a[k];
}

// The point's lambda in grid units; D is neither normalised nor tested.
template <int G, class A>
[[nodiscard]] bool lambda(const ImplicitPoint& p, typename A::Lambda& out) noexcept {
  switch (p.kind) {
    case ImplicitPoint::Kind::Explicit:
      KORVO_FIXED_TRY((vec<G, A>(p.coords(), out.num)), false);
      out.den = A::from_i64(1);
      return true;
    case ImplicitPoint::Kind::Tpi:
      return tpi_lambda<G, A>(p.tpi_points(), out);
    case ImplicitPoint::Kind::Lpi:
      break;
  }
  // Every coordinate on the grid before any arithmetic, in record order.
  Vec<A> pt[5];
  for (std::size_t k = 0; k < 5; ++k) KORVO_FIXED_TRY((vec<G, A>(p.pts[k], pt[k])), false);
  if constexpr (std::is_same_v<A, arith::Wide128>) {
    if (small_grid(pt)) {
      lpi_lambda_small(pt, out);
      return true;
    }
  }
  Vec<A> a, b, c, e;  // q - p, s - r, t - r, p - r
  KORVO_FIXED_TRY(sub3<A>(pt[1], pt[0], a) && sub3<A>(pt[3], pt[2], b), false);
  KORVO_FIXED_TRY(sub3<A>(pt[4], pt[2], c) && sub3<A>(pt[0], pt[2], e), false);
  typename A::Int n;
  KORVO_FIXED_TRY(det3<A>(a, b, c, out.den) && det3<A>(e, b, c, n), false);
  // The point p - (n / D) a = (D p - n a) / D.
  for (std::size_t k = 0; k < 3; ++k) {
    typename A::Int dp, na;
    KORVO_FIXED_TRY(A::mul(dp, out.den, pt[0][k]) && A::mul(na, n, a[k]) && A::sub(out.num[k], dp, na), false);
  }
  return true;
}

// The 128-bit lambda of a point and whether it was formed, as lambda<G, Wide128> gives them.
struct Lambda128 {
  bool formed = false;
  arith::Wide128::Lambda lambda{};
};

// The 128-bit lambdas on the 2^16 grid of the implicit points this thread asked about last: the
// questions the interval level leaves (zeros and exact ties) come several to a point.
inline thread_local PointMemo<Lambda128, 4> t_lambda128_memo;

// lambda<G, Wide128>, remembered for implicit points on the 2^16 grid.
template <int G>
[[nodiscard]] inline bool lambda_128(const ImplicitPoint& p, arith::Wide128::Lambda& out) noexcept {
  if constexpr (G == 16) {
    if (!p.is_explicit()) {
      const Lambda128 r = t_lambda128_memo.get(p, [](const ImplicitPoint& q) {
        Lambda128 x;
        x.formed = lambda<G, arith::Wide128>(q, x.lambda);
        return x;
      });
      out = r.lambda;
      return r.formed;
    }
  }
  return lambda<G, arith::Wide128>(p, out);
}

// orient3d(p, a, b, c): the sign of det[P - c; a - c; b - c].
template <int G, class A>
[[nodiscard]] Sign indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b, const Point3& c) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  typename A::Lambda l;
  KORVO_FIXED_TRY((lambda<G, A>(p, l)), kFail);
  Vec<A> cg;
  KORVO_FIXED_TRY((vec<G, A>(c, cg)), kFail);
  Vec<A> u;  // D (P - c)
  for (std::size_t k = 0; k < 3; ++k) {
    typename A::Int t;
    KORVO_FIXED_TRY(A::mul(t, l.den, cg[k]) && A::sub(u[k], l.num[k], t), kFail);
  }
  Vec<A> ag, bg, ea, eb;
  KORVO_FIXED_TRY((vec<G, A>(a, ag) && sub3<A>(ag, cg, ea)), kFail);
  KORVO_FIXED_TRY((vec<G, A>(b, bg) && sub3<A>(bg, cg, eb)), kFail);
  typename A::Int r;
  KORVO_FIXED_TRY(det3<A>(u, ea, eb, r), kFail);
  return with_denominator(A::sign(r), A::sign(l.den));
}

// The sign of a1 b1 - a2 b2 for 128-bit values as the N-limb steps find it: in 128 bits when every
// step fits there, else from the exact N-limb products; 255 when the difference leaves N limbs.
template <std::size_t N>
[[nodiscard]] inline Sign diff_of_products(__int128 a1, __int128 b1, __int128 a2, __int128 b2) noexcept {
  using W = arith::Wide128;
  __int128 p, q, d;
  if (W::mul(p, a1, b1) && W::mul(q, a2, b2) && W::sub(d, p, q)) return W::sign(d);
  fixed_int::FixedInt<N> r;
  if (!fixed_int::sub_into(r, arith::exact_product<N>(a1, b1), arith::exact_product<N>(a2, b2))) return Sign::Undecided;
  return r.sign_byte();
}

// The exact sign of u0 m0 + u1 m1 + u2 m2 for |u_k| < 2^125 and |m_k| < 2^62. Each u is
// h 2^64 + l with l unsigned, and l m is the unsigned product of l and m's bit pattern less
// 2^64 l [m < 0]; the sum is H 2^64 + L with 0 <= L < 2^64, whose sign is H's unless H is zero.
// (|h m| <= 2^122, so H stays far inside 128 bits.)
[[nodiscard]] inline Sign sign_of_small_dot(const Vec<arith::Wide128>& u, const std::array<std::int64_t, 3>& m) noexcept {
  using U = unsigned __int128;
  __int128 high = 0;
  U low = 0;
#pragma GCC unroll 3
  for (std::size_t k = 0; k < 3; ++k) {
    const auto ul = static_cast<std::uint64_t>(static_cast<U>(u[k]));
    const auto uh = static_cast<std::int64_t>(u[k] >> 64);  // at most 2^61 in magnitude
    const U t = static_cast<U>(ul) * static_cast<std::uint64_t>(m[k]);
    const std::uint64_t fix = ul & static_cast<std::uint64_t>(m[k] >> 63);  // no branch on the sign
    high += static_cast<__int128>(uh) * m[k] + static_cast<__int128>(t >> 64) - static_cast<__int128>(fix);
    low += static_cast<std::uint64_t>(t);
  }
  high += static_cast<__int128>(low >> 64);
  if (high != 0) return high < 0 ? Sign::Negative : Sign::Positive;
  return static_cast<std::uint64_t>(low) != 0 ? Sign::Positive : Sign::Zero;
}

// indirect_orient3d_128 for a lambda with |D| <= 2^93 and |L| <= 2^124 (a small line-plane point's,
// lpi_lambda_small, or an explicit point's) against small grid points c, a, b: D (P - c) is below
// 2^125, the minors of the edges at most 2^61, and the sign of the determinant follows exactly
// from sign_of_small_dot, which is the sign the checked steps find (they cannot overflow here).
// False when a value is beyond those bounds.
[[nodiscard]] inline bool orient3d_small(const arith::Wide128::Lambda& l, const Vec<arith::Wide128> (&cab)[3],
                                         Sign& out) noexcept {
  using W = arith::Wide128;
  const auto magnitude_bits_below = [](__int128 v, int bits) {
    return ((v ^ (v >> 127)) >> bits) == 0;  // |v| - [v < 0] < 2^bits: |v| <= 2^bits
  };
  if (!small_grid(cab) || !magnitude_bits_below(l.den, 93)) return false;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!magnitude_bits_below(l.num[k], 124)) return false;
  }
  const auto& [cg, ag, bg] = cab;
  Vec<W> u;
  std::int64_t ea[3], eb[3];
  for (std::size_t k = 0; k < 3; ++k) {
    u[k] = l.num[k] - l.den * cg[k];
    ea[k] = static_cast<std::int64_t>(ag[k] - cg[k]);
    eb[k] = static_cast<std::int64_t>(bg[k] - cg[k]);
  }
  out = with_denominator(sign_of_small_dot(u, small_minors(ea, eb)), W::sign(l.den));
  return true;
}

// indirect_orient3d when the lambda, D (P - c) and the minors of the edges fit 128 bits (models
// of buildings on the 2^16 grid do): those steps in plain checked 128-bit integers, the last three
// products exact in N limbs and their sums checked there, in the general steps' order. Every value
// is one the N-limb steps form, so the answer, 255 included, is theirs. False when a coordinate is
// refused or a value leaves 128 bits: the caller then runs the general steps.
template <int G, std::size_t N>
[[nodiscard]] bool indirect_orient3d_128(const ImplicitPoint& p, const Point3& a, const Point3& b, const Point3& c,
                                         Sign& out) noexcept {
  using W = arith::Wide128;
  W::Lambda l;
  Vec<W> cg, ag, bg, u, ea, eb, m;
  if (!(lambda_128<G>(p, l) && vec<G, W>(c, cg) && vec<G, W>(a, ag) && vec<G, W>(b, bg))) return false;
  if (orient3d_small(l, {cg, ag, bg}, out)) return true;
  for (std::size_t k = 0; k < 3; ++k) {
    __int128 t;
    if (!(W::mul(t, l.den, cg[k]) && W::sub(u[k], l.num[k], t))) return false;
  }
  if (!(sub3<W>(ag, cg, ea) && sub3<W>(bg, cg, eb) && minors<W>(ea, eb, m))) return false;
  __int128 p0, p1, p2, s0, r0;
  if (W::mul(p0, u[0], m[0]) && W::mul(p1, u[1], m[1]) && W::add(s0, p0, p1) && W::mul(p2, u[2], m[2]) &&
      W::add(r0, s0, p2)) {
    out = with_denominator(W::sign(r0), W::sign(l.den));
    return true;
  }
  using F = fixed_int::FixedInt<N>;
  F s, r;
  if (!fixed_int::add_into(s, arith::exact_product<N>(u[0], m[0]), arith::exact_product<N>(u[1], m[1])) ||
      !fixed_int::add_into(r, s, arith::exact_product<N>(u[2], m[2]))) {
    out = Sign::Undecided;
    return true;
  }
  out = with_denominator(r.sign_byte(), W::sign(l.den));
  return true;
}

// orient2d(p, a, b) about the axis, pivot b; all six coordinates of a and b are read.
template <int G, class A>
[[nodiscard]] Sign indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b, std::uint8_t axis) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  typename A::Lambda l;
  KORVO_FIXED_TRY((lambda<G, A>(p, l)), kFail);
  Vec<A> ag, bg;
  KORVO_FIXED_TRY((vec<G, A>(a, ag) && vec<G, A>(b, bg)), kFail);
  const auto [u, v] = kept_axes(axis);
  typename A::Int t, pu, qv, e, m1, m2, det;
  KORVO_FIXED_TRY(A::mul(t, l.den, bg[u]) && A::sub(pu, l.num[u], t), kFail);
  KORVO_FIXED_TRY(A::mul(t, l.den, bg[v]) && A::sub(qv, l.num[v], t), kFail);
  KORVO_FIXED_TRY(A::sub(e, ag[v], bg[v]) && A::mul(m1, pu, e), kFail);
  KORVO_FIXED_TRY(A::sub(e, ag[u], bg[u]) && A::mul(m2, qv, e), kFail);
  KORVO_FIXED_TRY(A::sub(det, m1, m2), kFail);
  return with_denominator(A::sign(det), A::sign(l.den));
}

// indirect_orient2d as indirect_orient3d_128 does it: the lambda and the two shifted coordinates in
// 128 bits, the last two products exact in N limbs and their difference checked there.
template <int G, std::size_t N>
[[nodiscard]] bool indirect_orient2d_128(const ImplicitPoint& p, const Point3& a, const Point3& b, std::uint8_t axis,
                                         Sign& out) noexcept {
  using W = arith::Wide128;
  W::Lambda l;
  Vec<W> ag, bg;
  if (!(lambda_128<G>(p, l) && vec<G, W>(a, ag) && vec<G, W>(b, bg))) return false;
  const auto [u, v] = kept_axes(axis);
  __int128 t, pu, qv, e1, e2;
  if (!(W::mul(t, l.den, bg[u]) && W::sub(pu, l.num[u], t) && W::mul(t, l.den, bg[v]) && W::sub(qv, l.num[v], t) &&
        W::sub(e1, ag[v], bg[v]) && W::sub(e2, ag[u], bg[u]))) {
    return false;
  }
  out = with_denominator(diff_of_products<N>(pu, e1, qv, e2), W::sign(l.den));
  return true;
}

// orient2d_2i as indirect_orient3d_128 does it: both lambdas and the four shifted coordinates in 128
// bits, the last two products as diff_of_products forms them.
template <int G, std::size_t N>
[[nodiscard]] bool orient2d_2i_128(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis,
                                   Sign& out) noexcept {
  using W = arith::Wide128;
  W::Lambda la, lb;
  Vec<W> cg;
  if (!(lambda_128<G>(a, la) && lambda_128<G>(b, lb) && vec<G, W>(c, cg))) return false;
  const auto [u, v] = kept_axes(axis);
  __int128 x, t1, t2, t3, t4;
  if (!(W::mul(x, la.den, cg[u]) && W::sub(t1, la.num[u], x) && W::mul(x, la.den, cg[v]) &&
        W::sub(t2, la.num[v], x) && W::mul(x, lb.den, cg[u]) && W::sub(t3, lb.num[u], x) &&
        W::mul(x, lb.den, cg[v]) && W::sub(t4, lb.num[v], x))) {
    return false;
  }
  out = with_denominator(with_denominator(diff_of_products<N>(t1, t4, t2, t3), W::sign(la.den)), W::sign(lb.den));
  return true;
}

// cmp_lex with at least one implicit point, as indirect_orient3d_128 does it: the lambdas in 128
// bits, each axis's products as diff_of_products forms them, axes after the deciding one unread.
template <int G, std::size_t N>
[[nodiscard]] bool cmp_lex_128(const ImplicitPoint& a, const ImplicitPoint& b, Sign& out) noexcept {
  using W = arith::Wide128;
  if (a.is_explicit() && b.is_explicit()) return false;
  if (a.is_explicit() || b.is_explicit()) {
    const bool a_explicit = a.is_explicit();
    const ImplicitPoint& e = a_explicit ? a : b;
    W::Lambda l;
    if (!lambda_128<G>(a_explicit ? b : a, l)) return false;
    const Sign dl = W::sign(l.den);
    for (std::size_t k = 0; k < 3; ++k) {
      __int128 x;
      if (!conv<G, W>(e.coords()[k], x)) return false;
      // a explicit: x D - L; b explicit: L - D x.
      const Sign s = with_denominator(
          a_explicit ? diff_of_products<N>(x, l.den, l.num[k], 1) : diff_of_products<N>(l.num[k], 1, l.den, x), dl);
      if (s != Sign::Zero) {
        out = s;
        return true;
      }
    }
    out = Sign::Zero;
    return true;
  }
  W::Lambda la, lb;
  if (!(lambda_128<G>(a, la) && lambda_128<G>(b, lb))) return false;
  const Sign da = W::sign(la.den), db = W::sign(lb.den);
  for (std::size_t k = 0; k < 3; ++k) {
    const Sign s =
        with_denominator(with_denominator(diff_of_products<N>(la.num[k], lb.den, lb.num[k], la.den), da), db);
    if (s != Sign::Zero) {
      out = s;
      return true;
    }
  }
  out = Sign::Zero;
  return true;
}

// cmp_along as indirect_orient3d_128 does it: both lambdas, the direction and the two dot products
// in 128 bits, the last two products as diff_of_products forms them.
template <int G, std::size_t N>
[[nodiscard]] bool cmp_along_128(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d, Sign& out) noexcept {
  using W = arith::Wide128;
  W::Lambda la, lb;
  Vec<W> w;
  if (!(lambda_128<G>(a, la) && lambda_128<G>(b, lb) && vec<G, W>(d, w))) return false;
  const auto dot = [&w](const W::Lambda& l, __int128& r) {
    __int128 x, y, s;
    return W::mul(x, l.num[0], w[0]) && W::mul(y, l.num[1], w[1]) && W::add(s, x, y) && W::mul(x, l.num[2], w[2]) &&
           W::add(r, s, x);
  };
  __int128 ta, tb;
  if (!(dot(la, ta) && dot(lb, tb))) return false;
  out = with_denominator(with_denominator(diff_of_products<N>(ta, lb.den, tb, la.den), W::sign(la.den)), W::sign(lb.den));
  return true;
}

// orient2d(a, b, c) about the axis, pivot c.
template <int G, class A>
[[nodiscard]] Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  typename A::Lambda la, lb;
  KORVO_FIXED_TRY((lambda<G, A>(a, la) && lambda<G, A>(b, lb)), kFail);
  Vec<A> cg;
  KORVO_FIXED_TRY((vec<G, A>(c, cg)), kFail);
  const auto [u, v] = kept_axes(axis);
  typename A::Int x, t1, t2, t3, t4, pp, qq, det;
  KORVO_FIXED_TRY(A::mul(x, la.den, cg[u]) && A::sub(t1, la.num[u], x), kFail);
  KORVO_FIXED_TRY(A::mul(x, la.den, cg[v]) && A::sub(t2, la.num[v], x), kFail);
  KORVO_FIXED_TRY(A::mul(x, lb.den, cg[u]) && A::sub(t3, lb.num[u], x), kFail);
  KORVO_FIXED_TRY(A::mul(x, lb.den, cg[v]) && A::sub(t4, lb.num[v], x), kFail);
  KORVO_FIXED_TRY(A::mul(pp, t1, t4) && A::mul(qq, t2, t3) && A::sub(det, pp, qq), kFail);
  return with_denominator(with_denominator(A::sign(det), A::sign(la.den)), A::sign(lb.den));
}

// orient2d(a, b, c) about the axis, pivot a: D_a^2 D_b D_c times the orientation, D_a drops out.
template <int G, class A>
[[nodiscard]] Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                               std::uint8_t axis) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  typename A::Lambda la, lb, lc;
  KORVO_FIXED_TRY((lambda<G, A>(a, la) && lambda<G, A>(b, lb) && lambda<G, A>(c, lc)), kFail);
  const auto [u, v] = kept_axes(axis);
  typename A::Int x, y, t1, t2, t3, t4, pp, qq, det;
  KORVO_FIXED_TRY(A::mul(x, la.den, lb.num[u]) && A::mul(y, lb.den, la.num[u]) && A::sub(t1, x, y), kFail);
  KORVO_FIXED_TRY(A::mul(x, la.den, lb.num[v]) && A::mul(y, lb.den, la.num[v]) && A::sub(t2, x, y), kFail);
  KORVO_FIXED_TRY(A::mul(x, la.den, lc.num[u]) && A::mul(y, lc.den, la.num[u]) && A::sub(t3, x, y), kFail);
  KORVO_FIXED_TRY(A::mul(x, la.den, lc.num[v]) && A::mul(y, lc.den, la.num[v]) && A::sub(t4, x, y), kFail);
  KORVO_FIXED_TRY(A::mul(pp, t1, t4) && A::mul(qq, t2, t3) && A::sub(det, pp, qq), kFail);
  return with_denominator(with_denominator(A::sign(det), A::sign(lb.den)), A::sign(lc.den));
}

// The sign of a - b, x then y then z; axes after the deciding one are not read.
template <int G, class A>
[[nodiscard]] Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  using Int = typename A::Int;
  if (a.is_explicit() && b.is_explicit()) {
    for (std::size_t k = 0; k < 3; ++k) {
      Int x, y, d;
      KORVO_FIXED_TRY((conv<G, A>(a.coords()[k], x) && conv<G, A>(b.coords()[k], y)), kFail);
      KORVO_FIXED_TRY(A::sub(d, x, y), kFail);  // 64-bit values: always fits
      const Sign s = A::sign(d);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  if (a.is_explicit()) {
    typename A::Lambda lb;
    KORVO_FIXED_TRY((lambda<G, A>(b, lb)), kFail);
    const Sign db = A::sign(lb.den);
    for (std::size_t k = 0; k < 3; ++k) {
      Int x, pr, d;
      KORVO_FIXED_TRY((conv<G, A>(a.coords()[k], x)), kFail);
      KORVO_FIXED_TRY(A::mul(pr, x, lb.den) && A::sub(d, pr, lb.num[k]), kFail);
      const Sign s = with_denominator(A::sign(d), db);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  if (b.is_explicit()) {
    typename A::Lambda la;
    KORVO_FIXED_TRY((lambda<G, A>(a, la)), kFail);
    const Sign da = A::sign(la.den);
    for (std::size_t k = 0; k < 3; ++k) {
      Int y, pr, d;
      KORVO_FIXED_TRY((conv<G, A>(b.coords()[k], y)), kFail);
      KORVO_FIXED_TRY(A::mul(pr, la.den, y) && A::sub(d, la.num[k], pr), kFail);
      const Sign s = with_denominator(A::sign(d), da);
      if (s != Sign::Zero) return s;
    }
    return Sign::Zero;
  }
  typename A::Lambda la, lb;
  KORVO_FIXED_TRY((lambda<G, A>(a, la) && lambda<G, A>(b, lb)), kFail);
  const Sign da = A::sign(la.den), db = A::sign(lb.den);
  for (std::size_t k = 0; k < 3; ++k) {
    Int pa, pb, d;
    KORVO_FIXED_TRY(A::mul(pa, la.num[k], lb.den) && A::mul(pb, lb.num[k], la.den) && A::sub(d, pa, pb), kFail);
    const Sign s = with_denominator(with_denominator(A::sign(d), da), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

// The sign of (a - b) . d.
template <int G, class A>
[[nodiscard]] Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept {
  constexpr Sign kFail = Sign::Undecided;
  using Int = typename A::Int;
  typename A::Lambda la, lb;
  KORVO_FIXED_TRY((lambda<G, A>(a, la) && lambda<G, A>(b, lb)), kFail);
  Vec<A> w;
  KORVO_FIXED_TRY((vec<G, A>(d, w)), kFail);
  const auto dot = [&w](const typename A::Lambda& l, Int& out) {
    Int x, y, s;
    return A::mul(x, l.num[0], w[0]) && A::mul(y, l.num[1], w[1]) && A::add(s, x, y) && A::mul(x, l.num[2], w[2]) &&
           A::add(out, s, x);
  };
  Int ta, tb, pp, qq, diff;
  KORVO_FIXED_TRY(dot(la, ta) && dot(lb, tb), kFail);
  KORVO_FIXED_TRY(A::mul(pp, ta, lb.den) && A::mul(qq, tb, la.den) && A::sub(diff, pp, qq), kFail);
  return with_denominator(with_denominator(A::sign(diff), A::sign(la.den)), A::sign(lb.den));
}

#undef KORVO_FIXED_TRY

}  // namespace steps

template <std::size_t N, int GridExp>
struct Instance {
  static_assert(GridExp == 16 || GridExp == 36, "the family's grids are 2^16 and 2^36");
  using Arith = arith::Limbs<N>;
  using Int = fixed_int::FixedInt<N>;
  using Vec = std::array<Int, 3>;
  using Lambda = FixedLambda<N>;
  // The plane a x + b y + c z = w in grid units, (a, b, c) = (P1 - P0) x (P2 - P0), w = n . P0.
  using Plane = steps::Plane<Arith>;

  static constexpr std::size_t kLimbs = N;
  static constexpr int kGridExp = GridExp;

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
  // The lambda into caller storage; false where lambda_of gives none.
  [[nodiscard]] static bool lambda_into(const ImplicitPoint& p, Lambda& out) noexcept;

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
};

// ---- Definitions: instantiated once per instance in w256.cpp ... f2048.cpp ----

template <std::size_t N, int G>
bool Instance<N, G>::conv(double c, Int& out) noexcept {
  return steps::conv<G, Arith>(c, out);
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Vec> Instance<N, G>::vec(const Point3& p) noexcept {
  Vec out;
  if (!steps::vec<G, Arith>(p, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Vec> Instance<N, G>::sub3(const Vec& a, const Vec& b) noexcept {
  Vec out;
  if (!steps::sub3<Arith>(a, b, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Int> Instance<N, G>::det3(const Vec& a, const Vec& b, const Vec& c) noexcept {
  Int out;
  if (!steps::det3<Arith>(a, b, c, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Plane> Instance<N, G>::tpi_plane(const Point3& p0, const Point3& p1,
                                                                       const Point3& p2) noexcept {
  Plane out;
  if (!steps::tpi_plane<G, Arith>(p0, p1, p2, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Lambda> Instance<N, G>::tpi_lambda(std::span<const Point3, 9> pts) noexcept {
  Lambda out;
  if (!steps::tpi_lambda<G, Arith>(pts, out)) return std::nullopt;
  return out;
}

template <std::size_t N, int G>
bool Instance<N, G>::lambda_into(const ImplicitPoint& p, Lambda& out) noexcept {
  if constexpr (N <= 8) {
    using P = arith::Promoting<N>;
    typename P::Lambda l;
    if (!steps::lambda<G, P>(p, l)) return false;
    for (std::size_t k = 0; k < 3; ++k) out.num[k] = P::widen(l.num[k]);
    out.den = P::widen(l.den);
    return true;
  } else {
    return steps::lambda<G, Arith>(p, out);
  }
}

template <std::size_t N, int G>
std::optional<typename Instance<N, G>::Lambda> Instance<N, G>::lambda_of(const ImplicitPoint& p) noexcept {
  Lambda out;
  if (!lambda_into(p, out)) return std::nullopt;
  return out;
}

// Each predicate: up to 8 limbs, one pass whose values move from 128 bits to N limbs only where they
// outgrow 128 bits (a copy of a wider value costs more than starting over); wider, the 128-bit
// try, then the N-limb steps when it did not decide. The orientations with one or two implicit
// points, the lexicographic comparison with an implicit point and the comparison along a direction
// first try their form whose last products alone may be wide, which decides the usual questions
// without either.

template <std::size_t N, int G>
Sign Instance<N, G>::indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                       const Point3& c) noexcept {
  Sign quick;
  if (steps::indirect_orient3d_128<G, N>(p, a, b, c, quick)) return quick;
  if constexpr (N <= 8) {
    return steps::indirect_orient3d<G, arith::Promoting<N>>(p, a, b, c);
  } else {
    return steps::indirect_orient3d<G, Arith>(p, a, b, c);
  }
}

template <std::size_t N, int G>
Sign Instance<N, G>::indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b,
                                       std::uint8_t axis) noexcept {
  Sign quick;
  if (steps::indirect_orient2d_128<G, N>(p, a, b, axis, quick)) return quick;
  if constexpr (N <= 8) {
    return steps::indirect_orient2d<G, arith::Promoting<N>>(p, a, b, axis);
  } else {
    return steps::indirect_orient2d<G, Arith>(p, a, b, axis);
  }
}

template <std::size_t N, int G>
Sign Instance<N, G>::orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c,
                                 std::uint8_t axis) noexcept {
  Sign quick;
  if (steps::orient2d_2i_128<G, N>(a, b, c, axis, quick)) return quick;
  if constexpr (N <= 8) {
    return steps::orient2d_2i<G, arith::Promoting<N>>(a, b, c, axis);
  } else {
    return steps::orient2d_2i<G, Arith>(a, b, c, axis);
  }
}

template <std::size_t N, int G>
Sign Instance<N, G>::orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c,
                                 std::uint8_t axis) noexcept {
  if constexpr (N <= 8) {
    return steps::orient2d_3i<G, arith::Promoting<N>>(a, b, c, axis);
  } else {
    const Sign quick = steps::orient2d_3i<G, arith::Wide128>(a, b, c, axis);
    if (quick != Sign::Undecided) return quick;
    return steps::orient2d_3i<G, Arith>(a, b, c, axis);
  }
}

template <std::size_t N, int G>
Sign Instance<N, G>::cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept {
  Sign quick;
  if (steps::cmp_lex_128<G, N>(a, b, quick)) return quick;
  if constexpr (N <= 8) {
    return steps::cmp_lex<G, arith::Promoting<N>>(a, b);
  } else {
    const Sign plain = steps::cmp_lex<G, arith::Wide128>(a, b);
    if (plain != Sign::Undecided) return plain;
    return steps::cmp_lex<G, Arith>(a, b);
  }
}

template <std::size_t N, int G>
Sign Instance<N, G>::cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept {
  Sign quick;
  if (steps::cmp_along_128<G, N>(a, b, d, quick)) return quick;
  if constexpr (N <= 8) {
    return steps::cmp_along<G, arith::Promoting<N>>(a, b, d);
  } else {
    return steps::cmp_along<G, Arith>(a, b, d);
  }
}

}  // namespace korvo::geometry::kernel::fixed
