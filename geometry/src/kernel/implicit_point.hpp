// Implicit points of the exact kernel and the conventions every level of the predicate ladder shares.
//
// A vertex where triangles cross is kept as the explicit input points that define it:
//   Explicit  one point (x, y, z);
//   Lpi       p, q, r, s, t: where the line through p and q meets the plane through r, s, t;
//   Tpi       a0, a1, a2, b0, b1, b2, c0, c1, c2: where the planes of the three triples meet.
// Two definitions can name the same point, so points are compared only by the predicates.
//
// Every level holds a point as homogeneous coordinates, its lambda: numerators (Lx, Ly, Lz) and a
// denominator D with the point at L / D, det[a; b; c] = a . (b x c):
//   Explicit  L = (x, y, z), D = 1;
//   Lpi       d = q - p, u = s - r, v = t - r; D = det[d; u; v]; N = det[p - r; u; v]; L = D p - N d;
//   Tpi       n_k = (k1 - k0) x (k2 - k0), o_k = n_k . k0 for the planes a, b, c; D = det[n_a; n_b; n_c]
//             and L by Cramer's rule (the x, y or z column replaced by the offsets).
// D = 0 marks a degenerate point (a line parallel to its plane, p = q, collinear plane points,
// planes without one common point).
//
// Signs (kernel::Sign): orient2d(a, b, c) about an axis is the sign of
// (a_i - c_i)(b_j - c_j) - (a_j - c_j)(b_i - c_i) over the kept coordinates (i, j), positive when
// a, b, c turn counter-clockwise; orient3d(a, b, c, d) the sign of det[a - d; b - d; c - d];
// cmp_lex(a, b) the sign of a - b, x first; cmp_along(a, b, w) the sign of (a - b) . w.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvo::geometry::kernel {

using Point3 = std::array<double, 3>;

// Axis byte of the 2D predicates: the coordinate dropped. 0 keeps (y, z), 1 keeps (x, z) (not
// (z, x)), 2 keeps (x, y); every other value counts as 2 at every level.
struct KeptAxes {
  int i;
  int j;
};
[[nodiscard]] constexpr KeptAxes kept_axes(std::uint8_t axis) noexcept {
  return axis == 0 ? KeptAxes{1, 2} : axis == 1 ? KeptAxes{0, 2} : KeptAxes{0, 1};
}

// A plain value; the defining points past the variant's count are zero.
struct ImplicitPoint {
  enum class Kind : std::uint8_t { Explicit = 0, Lpi = 1, Tpi = 2 };

  Kind kind = Kind::Explicit;
  std::array<Point3, 9> pts{};

  [[nodiscard]] static constexpr ImplicitPoint make_explicit(const Point3& p) noexcept {
    ImplicitPoint r;
    r.pts[0] = p;
    return r;
  }
  [[nodiscard]] static constexpr ImplicitPoint make_explicit(double x, double y, double z) noexcept {
    return make_explicit(Point3{x, y, z});
  }
  // The line through p and q meets the plane through r, s, t.
  [[nodiscard]] static constexpr ImplicitPoint make_lpi(const Point3& p, const Point3& q, const Point3& r,
                                                        const Point3& s, const Point3& t) noexcept {
    ImplicitPoint out;
    out.kind = Kind::Lpi;
    out.pts[0] = p;
    out.pts[1] = q;
    out.pts[2] = r;
    out.pts[3] = s;
    out.pts[4] = t;
    return out;
  }
  // The planes through points 0-2, 3-5 and 6-8 meet.
  [[nodiscard]] static constexpr ImplicitPoint make_tpi(const std::array<Point3, 9>& planes) noexcept {
    ImplicitPoint out;
    out.kind = Kind::Tpi;
    out.pts = planes;
    return out;
  }

  [[nodiscard]] constexpr bool is_explicit() const noexcept { return kind == Kind::Explicit; }
  // The point of an explicit point.
  [[nodiscard]] constexpr const Point3& coords() const noexcept { return pts[0]; }
  [[nodiscard]] constexpr std::size_t defining_count() const noexcept {
    return kind == Kind::Explicit ? 1 : kind == Kind::Lpi ? 5 : 9;
  }
  [[nodiscard]] std::span<const Point3> defining_points() const noexcept { return {pts.data(), defining_count()}; }
  [[nodiscard]] std::span<const Point3, 5> lpi_points() const noexcept { return std::span<const Point3, 5>(pts.data(), 5); }
  [[nodiscard]] std::span<const Point3, 9> tpi_points() const noexcept { return std::span<const Point3, 9>(pts); }

  // True when every defining value is finite.
  [[nodiscard]] bool finite() const noexcept {
    for (const Point3& p : defining_points()) {
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    }
    return true;
  }
};

[[nodiscard]] inline bool finite3(const Point3& p) noexcept {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace korvo::geometry::kernel
