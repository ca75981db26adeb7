#include "kernel/fixed/materialize.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed::materialize {

namespace {

constexpr double kGrid36 = 68719476736.0;           // 2^36
constexpr double kStep36 = 1.4551915228366852e-11;  // 2^-36
constexpr std::uint64_t kSnapUlps = 4;

// S as a signed 64-bit integer, saturating (S is an integer-valued double).
std::int64_t saturate_i64(double s) noexcept {
  if (s >= 0x1p63) return INT64_MAX;
  if (s < -0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(s);
}

// One coordinate: the quotient q = N / den, replaced by the nearest 2^-36 grid value c when q lies
// within four units in the last place of c and N / (D 2^g) equals S / 2^36 exactly, that is
// N 2^(36 - g) = S D.
template <std::size_t N>
double snap(const fixed_int::FixedInt<N>& num, const fixed_int::FixedInt<N>& d, double den, int g) noexcept {
  const double q = fixed_int::to_f64(num) / den;
  const double s = q * kGrid36;
  const double big_s = std::round(s);  // halves away from zero
  if (big_s == s || big_s == 0.0) return q;
  const double c = big_s * kStep36;
  const auto bc = std::bit_cast<std::uint64_t>(c), bq = std::bit_cast<std::uint64_t>(q);
  if ((bc > bq ? bc - bq : bq - bc) > kSnapUlps) return q;
  using Int = fixed_int::FixedInt<N>;
  Int left = num;
  if (g == 16 && !fixed_int::mul_into(left, num, Int::from_i64(std::int64_t{1} << 20))) return q;
  Int right;
  if (!fixed_int::mul_into(right, Int::from_i64(saturate_i64(big_s)), d)) return q;
  return left == right ? c : q;
}

template <std::size_t N>
std::optional<Point3> from_lambda(const FixedLambda<N>& l, int g) noexcept {
  const double den = fixed_int::to_f64(l.den) * (g == 16 ? 65536.0 : kGrid36);
  if (den == 0.0 || !std::isfinite(den)) return std::nullopt;
  return Point3{snap(l.num[0], l.den, den, g), snap(l.num[1], l.den, den, g), snap(l.num[2], l.den, den, g)};
}

}  // namespace

std::optional<Point3> point_to_f64(const ImplicitPoint& p) noexcept {
  FixedLambda<16> l;
  if (w1024::Impl::lambda_into(p, l)) return from_lambda(l, 16);
  if (f1024::Impl::lambda_into(p, l)) return from_lambda(l, 36);
  return std::nullopt;
}

std::optional<Point3> point_to_f64_from_lam(const CachedLambda& l) noexcept { return from_lambda(l, 16); }

}  // namespace korvo::geometry::kernel::fixed::materialize
