/*
 * Provides the matrix, normal and axis arithmetic that the geometry code builds on. Inversion goes
 * through the adjugate, which also yields the determinant, and normal transformation starts from
 * that inverse and reuses it for the whole buffer. Normals are handled by a packed loop where SSE2
 * is available and by a scalar loop for what is left, and both must keep the same order of
 * operations to give the same bits. Degenerate input mostly has a defined outcome here: no
 * inverse, a zero normal or a substitute axis.
 */
#include "korvo/geometry/math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvo::geometry {

namespace {

// The adjugate (transposed cofactor matrix) of a 4x4 matrix, laid out like the input. The same
// expressions serve row- and column-major storage, since adj(Mᵀ) = adj(M)ᵀ.
std::array<double, 16> adjugate(const std::array<double, 16>& m) noexcept {
  std::array<double, 16> inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  return inv;
}

double det_from_adjugate(const std::array<double, 16>& m, const std::array<double, 16>& inv) noexcept {
  // Expands along the first four stored elements; their cofactors sit at 0, 4, 8 and 12 because
  // the adjugate is transposed. For diag(2, 3, 4, 1), inv[0] is 12 and the determinant 24, so the
  // inverse's first element becomes 12 / 24 = 0.5. The second argument must be the adjugate of the
  // same m.
  return m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
}

}  // namespace

double Matrix4::determinant() const noexcept { return det_from_adjugate(m, adjugate(m)); }

std::optional<Matrix4> Matrix4::inverse() const noexcept {
  std::array<double, 16> inv = adjugate(m);
  const double det = det_from_adjugate(m, inv);
  // The test is for exact zero, without a tolerance: a uniform scale of 1e-4 has a determinant
  // near 1e-12 and still inverts.
  if (det == 0.0) return std::nullopt;
  const double inv_det = 1.0 / det;
  Matrix4 out;
  for (std::size_t i = 0; i < 16; ++i) out.m[i] = inv[i] * inv_det;
  return out;
}

namespace math {

mat4::RowMajor mat4::mul(const RowMajor& a, const RowMajor& b) noexcept {
  // Built in a separate array, since each output element needs a full row of a and column of b.
  // Acting on column vectors, the product applies b first and then a.
  RowMajor out{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      double s = 0.0;
      for (std::size_t k = 0; k < 4; ++k) s += a[4 * r + k] * b[4 * k + c];
      out[4 * r + c] = s;
    }
  }
  return out;
}

// Keeps the direction but not the length, and only changes a finite vector whose squared norm
// overflows: (1e200, 0, 0) becomes (1, 0, 0). Vectors with an infinite or NaN component come back
// as they are.
Vector3 v3::unoverflowed(Vector3 v) noexcept {
  const double s = v.norm_squared();
  if (std::isfinite(s)) return v;
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return v;
  const double m = std::max(std::max(std::fabs(v.x), std::fabs(v.y)), std::fabs(v.z));
  return v / m;
}

void normals::transform_normals_in_place(std::span<float> normals, const Matrix4& m) noexcept {
  // Source and destination may be the same buffer because each loop step loads its normals in full
  // before it writes them.
  transform_normals(normals, normals, m);
}

void normals::transform_normals(std::span<const float> source, std::span<float> normals, const Matrix4& m) noexcept {
  // The destination sets the count, so source must hold at least as many floats. With 8 floats,
  // whole is 6 and the last two are copied.
  const std::size_t whole = normals.size() - normals.size() % 3;
  const float* in = source.data();
  // The remainder of one or two floats is carried over as it is.
  for (std::size_t r = whole; r < normals.size(); ++r) normals[r] = in[r];
  // Normals need the inverse transpose to stay perpendicular to their surface under uneven
  // scaling: with scale (2, 1, 1), (1, 1, 0) becomes (0.5, 1, 0) before normalising. Only the
  // upper 3x3 part of the inverse is read.
  const std::optional<Matrix4> inv = m.inverse();
  if (!inv) {
    // Without an inverse no direction can be derived, so every complete normal becomes zero.
    std::fill(normals.begin(), normals.begin() + static_cast<std::ptrdiff_t>(whole), 0.0f);
    return;
  }
  const Matrix4& t = *inv;
  // Row c of the transpose is column c of the inverse.
  const double t00 = t(0, 0), t10 = t(1, 0), t20 = t(2, 0);
  const double t01 = t(0, 1), t11 = t(1, 1), t21 = t(2, 1);
  const double t02 = t(0, 2), t12 = t(1, 2), t22 = t(2, 2);
  // Shared by both loops: the packed one leaves at most one normal for the scalar one, which does
  // them all when SSE2 is absent.
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two normals at a time: packed double operations round lane by lane exactly as the scalar ones
  // below, in the same order, so the result is the same bit for bit; the square root and the
  // divisions, which dominate, take half the instructions.
  {
    const __m128d c00 = _mm_set1_pd(t00), c10 = _mm_set1_pd(t10), c20 = _mm_set1_pd(t20);
    const __m128d c01 = _mm_set1_pd(t01), c11 = _mm_set1_pd(t11), c21 = _mm_set1_pd(t21);
    const __m128d c02 = _mm_set1_pd(t02), c12 = _mm_set1_pd(t12), c22 = _mm_set1_pd(t22);
    const __m128d zero = _mm_setzero_pd();
    const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
    alignas(16) double ox[2], oy[2], oz[2];
    for (; i + 6 <= whole; i += 6) {
      const float* s = in + i;
      float* n = normals.data() + i;
      // _mm_set_pd takes the high lane first, so the first normal sits in lane 0 and is read back
      // from ox[0], oy[0] and oz[0].
      const __m128d x = _mm_set_pd(s[3], s[0]);
      const __m128d y = _mm_set_pd(s[4], s[1]);
      const __m128d z = _mm_set_pd(s[5], s[2]);
      const __m128d nx = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c00, x), _mm_mul_pd(c10, y)), _mm_mul_pd(c20, z));
      const __m128d ny = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c01, x), _mm_mul_pd(c11, y)), _mm_mul_pd(c21, z));
      const __m128d nz = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c02, x), _mm_mul_pd(c12, y)), _mm_mul_pd(c22, z));
      const __m128d len =
          _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(nx, nx), _mm_mul_pd(ny, ny)), _mm_mul_pd(nz, nz)));
      // len * len > 0 and len finite (a square root is never below 0; NaN fails both tests).
      const __m128d keep = _mm_and_pd(_mm_cmpgt_pd(_mm_mul_pd(len, len), zero), _mm_cmplt_pd(len, inf));
      // The mask clears a rejected lane to +0.0, wiping out the NaN of 0 / 0, and so matches the
      // scalar loop's zero normal.
      _mm_store_pd(ox, _mm_and_pd(_mm_div_pd(nx, len), keep));
      _mm_store_pd(oy, _mm_and_pd(_mm_div_pd(ny, len), keep));
      _mm_store_pd(oz, _mm_and_pd(_mm_div_pd(nz, len), keep));
      n[0] = static_cast<float>(ox[0]);
      n[1] = static_cast<float>(oy[0]);
      n[2] = static_cast<float>(oz[0]);
      n[3] = static_cast<float>(ox[1]);
      n[4] = static_cast<float>(oy[1]);
      n[5] = static_cast<float>(oz[1]);
    }
  }
#endif
  for (; i < whole; i += 3) {
    const float* s = in + i;
    float* n = normals.data() + i;
    const double x = s[0];
    const double y = s[1];
    const double z = s[2];
    // The brackets fix the order of the additions; regrouping them could change the last bit
    // against the packed loop.
    const double nx = (t00 * x + t10 * y) + t20 * z;
    const double ny = (t01 * x + t11 * y) + t21 * z;
    const double nz = (t02 * x + t12 * y) + t22 * z;
    const double len = std::sqrt((nx * nx + ny * ny) + nz * nz);
    if (len * len > 0.0 && std::isfinite(len)) {
      n[0] = static_cast<float>(nx / len);
      n[1] = static_cast<float>(ny / len);
      n[2] = static_cast<float>(nz / len);
    } else {
      n[0] = n[1] = n[2] = 0.0f;
    }
  }
}

}  // namespace math

std::pair<Vector3, Vector3> axis_projection::operator_xz_axes(Vector3 axis3, Vector3 axis1) noexcept {
  const double l3 = axis3.norm();
  const Vector3 z = l3 > 1e-9 ? axis3 / l3 : Vector3{0, 0, 1};
  const double l1 = axis1.norm();
  const Vector3 x0 = l1 > 1e-9 ? axis1 / l1 : Vector3{1, 0, 0};
  // Z keeps its direction and X gives way by losing its part along Z: axis3 (0, 0, 2) and axis1
  // (3, 0, 4) give x0 = (0.6, 0, 0.8), x1 = (0.6, 0, 0) and the final X (1, 0, 0).
  const Vector3 x1 = x0 - z * x0.dot(z);
  const double lx = x1.norm();
  if (lx > 1e-9) return {x1 / lx, z};
  // Reached when X is almost parallel to Z. Both choices are perpendicular to z, and the 0.9 limit
  // keeps their length well above zero: below it z.x² + z.y² exceeds 0.19, otherwise z.z alone is
  // at least 0.9 in size.
  Vector3 x = std::fabs(z.z) < 0.9 ? Vector3{-z.y, z.x, 0} : Vector3{0, -z.z, z.y};
  return {x / x.norm(), z};
}

void sort_doubles_nan_last(std::span<double> values) {
  std::stable_sort(values.begin(), values.end(), [](double a, double b) {
    // Plain < with NaN is not the strict weak ordering that the sort requires. Here NaN comes
    // after every number and ties with other NaN, so NaN, 2, 1 becomes 1, 2, NaN.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
}

}  // namespace korvo::geometry
