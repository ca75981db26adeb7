/*
 * Answers geometric sign predicates in fixed-width integers by two routes. The first takes
 * implicit points and climbs through the instances until one returns a decided sign. The second
 * starts from lambdas that cached_lambda has already brought to one grid, and works on their
 * numerators by cross-multiplication, so no instance is asked again. Both routes report overflow
 * as Undecided rather than guess, and no state is kept between calls.
 */
#include "kernel/fixed/level.hpp"

#include "kernel/fixed/instances.hpp"

namespace korvo::geometry::kernel::fixed {

namespace {

// Asks the instances in ladder order and returns the first decided answer (f2048's as it is).
template <class Ask>
Sign ladder(Ask ask) noexcept {
  Sign s = Sign::Undecided;
  // The || chain stops at the first decided sign, so wider instances run only after the narrower
  // ones gave up. Zero counts as decided: if w256 is Undecided and w512 says Zero, w1024 is never
  // asked. The answer travels in s; the bool only carries the chain.
  [[maybe_unused]] const bool decided =
      ((s = ask(Instance<4, 16>{})) != Sign::Undecided) || ((s = ask(Instance<8, 16>{})) != Sign::Undecided) ||
      ((s = ask(Instance<16, 16>{})) != Sign::Undecided) || ((s = ask(Instance<4, 36>{})) != Sign::Undecided) ||
      ((s = ask(Instance<8, 36>{})) != Sign::Undecided) || ((s = ask(Instance<16, 36>{})) != Sign::Undecided) ||
      ((s = ask(Instance<32, 36>{})) != Sign::Undecided);
  return s;
}

using Int8 = fixed_int::FixedInt<8>;

// -x, or none for -2^511, which has no positive reading.
bool negate_into(Int8& x) noexcept {
  Int8 r;
  // Subtracts from zero into a temporary, so x keeps its value when the result does not fit.
  if (!fixed_int::sub_into(r, Int8{}, x)) return false;
  x = r;
  return true;
}

}  // namespace

Sign orient2d_2i(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& c, std::uint8_t axis) noexcept {
  // The instance argument is used only for its type, which picks the static function to call; the
  // five dispatchers below work the same way.
  return ladder([&](auto inst) { return decltype(inst)::orient2d_2i(a, b, c, axis); });
}

Sign orient2d_3i(const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) noexcept {
  return ladder([&](auto inst) { return decltype(inst)::orient2d_3i(a, b, c, axis); });
}

Sign indirect_orient2d(const ImplicitPoint& p, const Point3& a, const Point3& b, std::uint8_t axis) noexcept {
  return ladder([&](auto inst) { return decltype(inst)::indirect_orient2d(p, a, b, axis); });
}

Sign indirect_orient3d(const ImplicitPoint& p, const Point3& a, const Point3& b, const Point3& c) noexcept {
  return ladder([&](auto inst) { return decltype(inst)::indirect_orient3d(p, a, b, c); });
}

Sign cmp_lex(const ImplicitPoint& a, const ImplicitPoint& b) noexcept {
  return ladder([&](auto inst) { return decltype(inst)::cmp_lex(a, b); });
}

Sign cmp_along(const ImplicitPoint& a, const ImplicitPoint& b, const Point3& d) noexcept {
  return ladder([&](auto inst) { return decltype(inst)::cmp_along(a, b, d); });
}

std::optional<CachedLambda> cached_lambda(const ImplicitPoint& p) noexcept {
  CachedLambda l;
  if (!w512::Impl::lambda_into(p, l)) {
    if (!f512::Impl::lambda_into(p, l)) return std::nullopt;
    // From the 2^36 grid to the 2^16 grid: (X / (D 2^36)) = (X / ((D 2^20) 2^16)).
    Int8 den;
    // Scaling D by 2^20 can overflow 512 bits, and then there is no lambda to cache.
    if (!fixed_int::mul_into(den, l.den, Int8::from_i64(std::int64_t{1} << 20))) return std::nullopt;
    l.den = den;
  }
  // Negating all four numbers leaves the point unchanged, as (-3) / (-2) is 3 / 2.
  if (l.den.is_negative()) {
    for (Int8& v : l.num) {
      if (!negate_into(v)) return std::nullopt;
    }
    if (!negate_into(l.den)) return std::nullopt;
  }
  if (l.den.is_zero()) return std::nullopt;
  if (l.den == Int8::from_i64(1)) return l;
  // Reduce to D = 1 when D divides every numerator, so that comparisons take the 64-bit paths.
  std::array<Int8, 3> quotient;
  for (int k = 0; k < 3; ++k) {
    const auto qr = fixed_int::checked_div_rem(l.num[k], l.den);
    // The quotients stay apart from l until all three divide. For (6, 4, 5) / 2 the third leaves
    // remainder 1, and l goes back whole with D = 2.
    if (!qr || !qr->remainder.is_zero()) return l;
    quotient[k] = qr->quotient;
  }
  l.num = quotient;
  l.den = Int8::from_i64(1);
  return l;
}

Sign cmp_lex_from_lam(const CachedLambda& la, const CachedLambda& lb) noexcept {
  const Int8 one = Int8::from_i64(1);
  // With both denominators 1 the numerators share one scale, so they compare directly.
  if (la.den == one && lb.den == one && la.num[0].fits_i64() && la.num[1].fits_i64() && la.num[2].fits_i64() &&
      lb.num[0].fits_i64() && lb.num[1].fits_i64() && lb.num[2].fits_i64()) {
    for (int k = 0; k < 3; ++k) {
      const std::int64_t x = la.num[k].to_i64(), y = lb.num[k].to_i64();
      if (x != y) return x < y ? Sign::Negative : Sign::Positive;
    }
    return Sign::Zero;
  }
  const Sign da = la.den.sign_byte(), db = lb.den.sign_byte();
  for (int k = 0; k < 3; ++k) {
    Int8 a, b, d;
    // Compares by cross-multiplying: for 3/2 against 5/4, a = 3 * 4 = 12, b = 5 * 2 = 10, and d =
    // 2 is positive. An overflow must end the comparison, since a later axis counts only once the
    // earlier ones are known equal.
    if (!fixed_int::mul_into(a, la.num[k], lb.den) || !fixed_int::mul_into(b, lb.num[k], la.den) ||
        !fixed_int::sub_into(d, a, b)) {
      return Sign::Undecided;
    }
    const Sign s = with_denominator(with_denominator(d.sign_byte(), da), db);
    if (s != Sign::Zero) return s;
  }
  return Sign::Zero;
}

Sign orient2d_from_lam(const CachedLambda& la, const CachedLambda& lb, const CachedLambda& lc,
                       std::uint8_t axis) noexcept {
  const auto [i, j] = kept_axes(axis);
  const Int8 one = Int8::from_i64(1);
  // Only the two kept axes need to fit 64 bits; the third numerator is not read.
  if (la.den == one && lb.den == one && lc.den == one && la.num[i].fits_i64() && la.num[j].fits_i64() &&
      lb.num[i].fits_i64() && lb.num[j].fits_i64() && lc.num[i].fits_i64() && lc.num[j].fits_i64()) {
    // 65-bit differences; their products and the final difference in 128 bits when they fit.
    const __int128 ai = la.num[i].to_i64(), aj = la.num[j].to_i64();
    // The 128-bit ai and aj widen each subtraction, whose result can reach 2^64 - 1 in size.
    const __int128 bx = lb.num[i].to_i64() - ai, by = lb.num[j].to_i64() - aj;
    const __int128 cx = lc.num[i].to_i64() - ai, cy = lc.num[j].to_i64() - aj;
    __int128 p, q, r;
    using W = arith::Wide128;
    // Products of such differences can pass 128 bits; control then falls through to the 512-bit
    // path below.
    if (W::mul(p, bx, cy) && W::mul(q, cx, by) && W::sub(r, p, q)) {
      return r < 0 ? Sign::Negative : r > 0 ? Sign::Positive : Sign::Zero;
    }
  }
  Int8 x1, y1, x2, y2, s, t, pp, qq, r;
  using fixed_int::mul_into;
  using fixed_int::sub_into;
  // Each difference is scaled by its two denominators, as x1 = D_a D_b (b - a), which avoids
  // division. s and t are reused, so each must be consumed by its sub_into before the next pair of
  // products.
  if (!(mul_into(s, la.den, lb.num[i]) && mul_into(t, lb.den, la.num[i]) && sub_into(x1, s, t)) ||
      !(mul_into(s, la.den, lb.num[j]) && mul_into(t, lb.den, la.num[j]) && sub_into(y1, s, t)) ||
      !(mul_into(s, la.den, lc.num[i]) && mul_into(t, lc.den, la.num[i]) && sub_into(x2, s, t)) ||
      !(mul_into(s, la.den, lc.num[j]) && mul_into(t, lc.den, la.num[j]) && sub_into(y2, s, t)) ||
      !(mul_into(pp, x1, y2) && mul_into(qq, y1, x2) && sub_into(r, pp, qq))) {
    return Sign::Undecided;
  }
  // D_a enters squared and drops out.
  return with_denominator(with_denominator(r.sign_byte(), lb.den.sign_byte()), lc.den.sign_byte());
}

}  // namespace korvo::geometry::kernel::fixed
