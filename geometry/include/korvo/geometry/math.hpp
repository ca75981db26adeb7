// Double-precision points, vectors and 4x4 matrices shared by the whole geometry engine, with the
// few small routines that many item processors need.
//
// Notation: a Matrix4 is stored column by column; element (r, c) is m[4c + r]. Points are column
// vectors: a point p maps to M·(p, 1), a direction d to M·(d, 0). A frame matrix carries its X, Y
// and Z axes in columns 0 to 2 and its origin in column 3, bottom row (0, 0, 0, 1). A·B applies B
// first, so a placement chain is written parent·child.
//
// Results are fixed bit for bit: every sum below is evaluated left to right in the order written
// (for lengths (x² + y²) + z²; for products k = 0..3 starting from +0), and the build forbids FMA
// contraction.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

namespace korvo::geometry {

struct Vector2 {
  double x = 0.0;
  double y = 0.0;

  friend constexpr Vector2 operator+(Vector2 a, Vector2 b) noexcept { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vector2 operator-(Vector2 a, Vector2 b) noexcept { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vector2 operator-(Vector2 a) noexcept { return {-a.x, -a.y}; }
  friend constexpr Vector2 operator*(Vector2 a, double s) noexcept { return {a.x * s, a.y * s}; }
  friend constexpr Vector2 operator*(double s, Vector2 a) noexcept { return {s * a.x, s * a.y}; }
  friend constexpr Vector2 operator/(Vector2 a, double s) noexcept { return {a.x / s, a.y / s}; }
  friend constexpr bool operator==(Vector2 a, Vector2 b) noexcept = default;

  [[nodiscard]] constexpr double dot(Vector2 o) const noexcept { return x * o.x + y * o.y; }
  // z of the 3D cross product (x, y, 0) × (o.x, o.y, 0).
  [[nodiscard]] constexpr double perp_dot(Vector2 o) const noexcept { return x * o.y - y * o.x; }
  [[nodiscard]] constexpr double norm_squared() const noexcept { return x * x + y * y; }
  [[nodiscard]] double norm() const noexcept { return std::sqrt(norm_squared()); }
};

struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  friend constexpr Vector3 operator+(Vector3 a, Vector3 b) noexcept { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vector3 operator-(Vector3 a, Vector3 b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vector3 operator-(Vector3 a) noexcept { return {-a.x, -a.y, -a.z}; }
  friend constexpr Vector3 operator*(Vector3 a, double s) noexcept { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Vector3 operator*(double s, Vector3 a) noexcept { return {s * a.x, s * a.y, s * a.z}; }
  friend constexpr Vector3 operator/(Vector3 a, double s) noexcept { return {a.x / s, a.y / s, a.z / s}; }
  constexpr Vector3& operator+=(Vector3 o) noexcept { return *this = *this + o; }
  constexpr Vector3& operator-=(Vector3 o) noexcept { return *this = *this - o; }
  friend constexpr bool operator==(Vector3 a, Vector3 b) noexcept = default;

  [[nodiscard]] constexpr double dot(Vector3 o) const noexcept { return (x * o.x + y * o.y) + z * o.z; }
  [[nodiscard]] constexpr Vector3 cross(Vector3 o) const noexcept {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  // (x² + y²) + z², in that order.
  [[nodiscard]] constexpr double norm_squared() const noexcept { return (x * x + y * y) + z * z; }
  [[nodiscard]] double norm() const noexcept { return std::sqrt(norm_squared()); }
};

// Points and vectors share one representation; the names say what a value means.
using Point2 = Vector2;
using Point3 = Vector3;

// 4x4 matrix of doubles, column-major (see the notation at the top of this file).
struct Matrix4 {
  std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  [[nodiscard]] static constexpr Matrix4 identity() noexcept { return {}; }
  [[nodiscard]] static constexpr Matrix4 zero() noexcept {
    Matrix4 r;
    r.m.fill(0.0);
    return r;
  }
  // A frame with axes x, y, z (columns 0 to 2) and origin o (column 3).
  [[nodiscard]] static constexpr Matrix4 from_columns(Vector3 x, Vector3 y, Vector3 z, Point3 o) noexcept {
    return {{x.x, x.y, x.z, 0, y.x, y.y, y.z, 0, z.x, z.y, z.z, 0, o.x, o.y, o.z, 1}};
  }
  [[nodiscard]] static constexpr Matrix4 translation(Vector3 t) noexcept {
    return from_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, t);
  }
  // Element at row r, column c.
  [[nodiscard]] constexpr double operator()(std::size_t r, std::size_t c) const noexcept { return m[4 * c + r]; }
  [[nodiscard]] constexpr double& operator()(std::size_t r, std::size_t c) noexcept { return m[4 * c + r]; }
  // The upper three entries of column c (an axis for c < 3, the origin for c = 3).
  [[nodiscard]] constexpr Vector3 column3(std::size_t c) const noexcept { return {m[4 * c], m[4 * c + 1], m[4 * c + 2]}; }

  // A·B: element (r, c) is the sum over k = 0..3, in that order from +0, of A(r, k)·B(k, c).
  friend constexpr Matrix4 operator*(const Matrix4& a, const Matrix4& b) noexcept {
    Matrix4 out = zero();
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t r = 0; r < 4; ++r) {
        double s = 0.0;
        for (std::size_t k = 0; k < 4; ++k) s += a(r, k) * b(k, c);
        out(r, c) = s;
      }
    }
    return out;
  }
  friend constexpr bool operator==(const Matrix4&, const Matrix4&) noexcept = default;

  // M·(p, 1) without the homogeneous divide: ((m0·x + m4·y) + m8·z) + m12 and so on.
  [[nodiscard]] constexpr Point3 transform_point(Point3 p) const noexcept {
    return {((m[0] * p.x + m[4] * p.y) + m[8] * p.z) + m[12], ((m[1] * p.x + m[5] * p.y) + m[9] * p.z) + m[13],
            ((m[2] * p.x + m[6] * p.y) + m[10] * p.z) + m[14]};
  }
  // M·(d, 0).
  [[nodiscard]] constexpr Vector3 transform_vector(Vector3 d) const noexcept {
    return {(m[0] * d.x + m[4] * d.y) + m[8] * d.z, (m[1] * d.x + m[5] * d.y) + m[9] * d.z,
            (m[2] * d.x + m[6] * d.y) + m[10] * d.z};
  }
  [[nodiscard]] constexpr Matrix4 transposed() const noexcept {
    Matrix4 t;
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t c = 0; c < 4; ++c) t(r, c) = (*this)(c, r);
    return t;
  }

  // Determinant by cofactor expansion along the first column of the inverse's adjugate.
  [[nodiscard]] double determinant() const noexcept;
  // The inverse; absent only when the determinant is exactly zero (a nearly singular matrix still
  // inverts, with whatever precision that gives).
  [[nodiscard]] std::optional<Matrix4> inverse() const noexcept;
};

namespace math {

namespace mat4 {
// Row-major 4x4 (element (r, c) at 4r + c), the GLB exporter's form.
using RowMajor = std::array<double, 16>;
// Row-major a·b, each element summed over k = 0..3 in that order from +0.
[[nodiscard]] RowMajor mul(const RowMajor& a, const RowMajor& b) noexcept;
}  // namespace mat4

namespace v3 {
// v unchanged when its squared length is finite or when a component is infinite or NaN; otherwise
// (all finite but the square overflows) v divided by its largest absolute component, which keeps
// the direction and can be normalised without overflow.
[[nodiscard]] Vector3 unoverflowed(Vector3 v) noexcept;
}  // namespace v3

namespace geom2d {
// True when c lies on the closed segment ab (bounding-box test, then exact collinearity).
[[nodiscard]] bool on_segment(Point2 a, Point2 b, Point2 c) noexcept;
// True when the closed segments p1p2 and q1q2 share a point; touching ends and collinear overlaps
// count. Exact: uses the adaptive orientation predicate.
[[nodiscard]] bool segments_intersect(Point2 p1, Point2 p2, Point2 q1, Point2 q2) noexcept;
// The adaptive exact orientation of (a, b, c): positive counter-clockwise, negative clockwise,
// zero collinear.
[[nodiscard]] double orient2d(Point2 a, Point2 b, Point2 c) noexcept;
}  // namespace geom2d

namespace normals {
// Rewrites every complete (x, y, z) triple of a flat normal array by the inverse transpose of m,
// renormalised; a singular m, or a result of zero or non-finite length, gives (0, 0, 0). A trailing
// remainder of one or two floats is left untouched. One inverse per call, no allocation.
void transform_normals_in_place(std::span<float> normals, const Matrix4& m) noexcept;
// The same, reading the triples from `source` (as long as `normals`, or the same array) and
// writing them to `normals`.
void transform_normals(std::span<const float> source, std::span<float> normals, const Matrix4& m) noexcept;
}  // namespace normals

}  // namespace math

namespace axis_projection {
// The X and Z axes (both unit) of a Cartesian transformation operator from its Axis3 (as read, or
// (0, 0, 1)) and Axis1. Lengths at or below 1e-9 fall back to the defaults; an X parallel to Z is
// replaced by a perpendicular one.
[[nodiscard]] std::pair<Vector3, Vector3> operator_xz_axes(Vector3 axis3, Vector3 axis1) noexcept;
// The (X, Y, Z) axes of a linear placement in the base (b0, b1, b2) of its curve: Z is the axis
// expressed in the base (else b2), X the reference direction (else b0) made orthogonal to Z,
// falling back to b0 made orthogonal to Z; none when that leaves no length or Y vanishes.
[[nodiscard]] std::optional<std::tuple<Vector3, Vector3, Vector3>> linear_placement_axes(
    Vector3 b0, Vector3 b1, Vector3 b2, std::optional<Vector3> axis, std::optional<Vector3> ref) noexcept;
}  // namespace axis_projection

// Stable ascending sort in which -0 and +0 compare equal and every NaN sorts after every number.
void sort_doubles_nan_last(std::span<double> values);

}  // namespace korvo::geometry
