// An exact oracle for the predicate ladder, independent of the kernel's own formulas: implicit
// points solved to exact coordinates by division (the line's parameter, Gaussian elimination for
// three planes), then plain determinants; a degenerate point answers zero.
#pragma once

#include <gmpxx.h>

#include <array>
#include <optional>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"
#include "kernel_questions.hpp"

namespace korvo::geometry::kernel::oracle {

using questions::Op;
using Q = mpq_class;
using Exact3 = std::array<Q, 3>;

struct Solved {
  bool degenerate = false;
  Exact3 x;
};

inline Exact3 exact3(const Point3& p) { return {Q(p[0]), Q(p[1]), Q(p[2])}; }
inline Exact3 minus(const Exact3& a, const Exact3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Q dot(const Exact3& a, const Exact3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Exact3 cross(const Exact3& a, const Exact3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The line p + t (q - p) meets n . x = n . r at t = n . (r - p) / n . (q - p). Three planes by
// Gaussian elimination. None for non-finite input (it has no exact answer).
inline std::optional<Solved> solve(const ImplicitPoint& ip) {
  if (!ip.finite()) return std::nullopt;
  Solved out;
  if (ip.is_explicit()) {
    out.x = exact3(ip.coords());
    return out;
  }
  if (ip.kind == ImplicitPoint::Kind::Lpi) {
    const Exact3 p = exact3(ip.pts[0]), q = exact3(ip.pts[1]), r = exact3(ip.pts[2]);
    const Exact3 n = cross(minus(exact3(ip.pts[3]), r), minus(exact3(ip.pts[4]), r));
    const Exact3 d = minus(q, p);
    const Q den = dot(n, d);
    if (den == 0) {
      out.degenerate = true;
      return out;
    }
    const Q t = dot(n, minus(r, p)) / den;
    for (int k = 0; k < 3; ++k) out.x[k] = p[k] + t * d[k];
    return out;
  }
  std::array<std::array<Q, 4>, 3> m;  // rows n . x = n . k0
  for (int k = 0; k < 3; ++k) {
    const Exact3 k0 = exact3(ip.pts[3 * k]);
    const Exact3 n = cross(minus(exact3(ip.pts[3 * k + 1]), k0), minus(exact3(ip.pts[3 * k + 2]), k0));
    m[k] = {n[0], n[1], n[2], dot(n, k0)};
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    while (pivot < 3 && m[pivot][col] == 0) ++pivot;
    if (pivot == 3) {
      out.degenerate = true;
      return out;
    }
    std::swap(m[col], m[pivot]);
    for (int row = 0; row < 3; ++row) {
      if (row == col || m[row][col] == 0) continue;
      const Q f = m[row][col] / m[col][col];
      for (int c = col; c < 4; ++c) m[row][c] -= f * m[col][c];
    }
  }
  for (int k = 0; k < 3; ++k) out.x[k] = m[k][3] / m[k][k];
  return out;
}

inline Sign sign_of(const Q& v) { return v < 0 ? Sign::Negative : v > 0 ? Sign::Positive : Sign::Zero; }

// The exact answer, or none when a value is not finite.
inline std::optional<Sign> oracle(const questions::Question& q) {
  const std::size_t count = q.op == Op::Orient3d ? 4 : (q.op == Op::CmpLex || q.op == Op::CmpAlong) ? 2 : 3;
  std::array<Solved, 4> s;
  bool degenerate = false;
  for (std::size_t k = 0; k < count; ++k) {
    const auto solved = solve(q.p[k]);
    if (!solved) return std::nullopt;
    s[k] = *solved;
    degenerate = degenerate || solved->degenerate;
  }
  if (q.op == Op::CmpAlong && !finite3(q.w)) return std::nullopt;
  if (degenerate) return Sign::Zero;
  switch (q.op) {
    case Op::Orient3d: {
      const Exact3 &a = s[0].x, &b = s[1].x, &c = s[2].x, &d = s[3].x;
      return sign_of(dot(minus(a, d), cross(minus(b, d), minus(c, d))));
    }
    case Op::Orient2d:
    case Op::Orient2dAny: {
      const auto [i, j] = kept_axes(q.axis);
      const Exact3 &a = s[0].x, &b = s[1].x, &c = s[2].x;
      return sign_of((a[i] - c[i]) * (b[j] - c[j]) - (a[j] - c[j]) * (b[i] - c[i]));
    }
    case Op::CmpLex:
      for (int k = 0; k < 3; ++k) {
        if (s[0].x[k] != s[1].x[k]) return sign_of(s[0].x[k] - s[1].x[k]);
      }
      return Sign::Zero;
    case Op::CmpAlong:
      return sign_of(dot(minus(s[0].x, s[1].x), exact3(q.w)));
  }
  return std::nullopt;
}

}  // namespace korvo::geometry::kernel::oracle
