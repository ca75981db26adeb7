// The fixed-point family: grid conversion bounds, lambdas of every kind of point with their exact
// values, the predicates' edge cases at every instance, the dispatchers' order, cached lambdas and
// the materialisation of points as doubles.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "kernel/fixed/instances.hpp"
#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/ladder_trace.hpp"
#include "kernel/rational.hpp"
#include "kernel_fixtures.hpp"

namespace korvo::geometry::kernel::fixed {
namespace {

using namespace fixtures;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// U marks the answer expected wherever an instance must refuse, either because an input is off its
// grid or because a value outgrows its limbs.
constexpr Sign U = Sign::Undecided;

template <std::size_t N>
mpz_class to_mpz(const fixed_int::FixedInt<N>& v) {
  // mpz_import reads limbs as an unsigned magnitude, so the sign is stripped here and put back at
  // the return. The order argument -1 matches limbs stored least significant first.
  const auto mag = v.is_negative() ? fixed_int::negate(v) : v;
  mpz_class r;
  mpz_import(r.get_mpz_t(), N, -1, sizeof(std::uint64_t), 0, 0, mag.limbs.data());
  // Negating an mpz_class gives an expression object, not a number. The explicit mpz_class makes
  // both branches of the conditional the same type.
  return v.is_negative() ? mpz_class(-r) : r;
}

mpz_class pow2(unsigned k) { return mpz_class(1) << k; }

// Every instance's answer, in ladder order.
template <class Ask>
std::array<Sign, 7> all7(Ask ask) {
  // The instances are passed as empty tag values, and each ask recovers the type with
  // decltype(inst). Indices 0 to 2 are the 2^16 grid at 4, 8 and 16 limbs, and 3 to 6 the 2^36
  // grid at 4, 8, 16 and 32. The tests below index into this order, so it must not change alone.
  return {ask(Instance<4, 16>{}), ask(Instance<8, 16>{}),  ask(Instance<16, 16>{}), ask(Instance<4, 36>{}),
          ask(Instance<8, 36>{}), ask(Instance<16, 36>{}), ask(Instance<32, 36>{})};
}
// Stricter than agree7: all seven must give exactly s, so a narrow instance that stays undecided
// fails the check. With U it demands that every instance refuses.
std::array<Sign, 7> same7(Sign s) { return {s, s, s, s, s, s, s}; }
// Every instance that decides answers s, and the widest of each grid decide (the 256-bit and
// 512-bit ones may overflow on three-plane points).
::testing::AssertionResult agree7(const std::array<Sign, 7>& got, Sign s) {
  for (std::size_t k = 0; k < 7; ++k) {
    if (got[k] != s && got[k] != Sign::Undecided) return ::testing::AssertionFailure() << "instance " << k << " disagrees";
  }
  // Without this check seven undecided answers would pass the loop above. Index 2 is the widest
  // instance of the 2^16 grid and index 6 the widest of the 2^36 grid.
  if (got[2] != s || got[6] != s) return ::testing::AssertionFailure() << "w1024 or f2048 undecided";
  return ::testing::AssertionSuccess();
}
// 255 on the 2^16 grid, s on the 2^36 grid.
std::array<Sign, 7> f_only(Sign s) { return {U, U, U, s, s, s, s}; }

TEST(FixedFamily, GridConversion) {
  struct Case {
    double c;
    std::optional<std::int64_t> w, f;  // the grid integers, none when refused
  };
  // Both constants scale to exactly 9e18 on their own grid: 137329101562500 * 65536 = 9e18. The
  // bound is exclusive, so the constants are refused, while the next double towards zero scales to
  // 9e18 - 1024 and is accepted. Every accepted value therefore fits a signed 64-bit integer.
  const double b16 = 137329101562500.0, b36 = 130967237.055301666259765625;
  const Case cases[] = {
      {0.5, 32768, 34359738368},
      {-1.0, -65536, -68719476736},
      {-0.0, 0, 0},
      {0.1, std::nullopt, std::nullopt},
      {0x1p-20, std::nullopt, 65536},
      {b16, std::nullopt, std::nullopt},
      {std::nextafter(b16, 0.0), 8999999999999998976, std::nullopt},
      {1e14, 6553600000000000000, std::nullopt},
      {b36, std::nullopt, std::nullopt},  // 8583068847656.25 on the 2^16 grid
      {std::nextafter(b36, 0.0), std::nullopt, 8999999999999998976},
      {kNaN, std::nullopt, std::nullopt},
      {kInf, std::nullopt, std::nullopt},
      {-kInf, std::nullopt, std::nullopt},
      {1e300, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    fixed_int::FixedInt<4> w, f;
    const bool wok = w256::Impl::conv(c.c, w), fok = f256::Impl::conv(c.c, f);
    EXPECT_EQ(wok, c.w.has_value()) << c.c;
    EXPECT_EQ(fok, c.f.has_value()) << c.c;
    // Values are compared only when a result is both expected and present. A wrong acceptance or
    // refusal has already been reported above, and this guard keeps the empty optional from being
    // read.
    if (c.w && wok) {
      EXPECT_EQ(w, fixed_int::FixedInt<4>::from_i64(*c.w)) << c.c;
    }
    if (c.f && fok) {
      EXPECT_EQ(f, fixed_int::FixedInt<4>::from_i64(*c.f)) << c.c;
    }
  }
  // -1 on the 2^16 grid: limb 0 holds -65536, the others are all ones.
  fixed_int::FixedInt<4> m;
  ASSERT_TRUE(w256::Impl::conv(-1.0, m));
  // The upper limbs must carry the sign extension, since later steps use all four limbs as one
  // signed number.
  EXPECT_EQ(m.limbs[0], static_cast<std::uint64_t>(-65536));
  EXPECT_EQ(m.limbs[3], ~std::uint64_t{0});
  // One coordinate off the grid refuses the whole vector, even with the other two representable.
  EXPECT_FALSE(w256::vec({1, 0.1, 2}));
}

TEST(FixedFamily, VectorSteps) {
  using I4 = fixed_int::FixedInt<4>;
  const I4 max = fixed_int::negate(I4::from_i64(1)) + I4{{0, 0, 0, std::uint64_t{1} << 63}};  // 2^255 - 1
  // max - (-1) is 2^255, one more than a signed 256-bit value can hold, so the subtraction must
  // report none instead of wrapping to a negative number.
  EXPECT_FALSE(w256::sub3({max, I4{}, I4{}}, {I4::from_i64(-1), I4{}, I4{}}));
  const w256::Vec a{I4::from_i64(3), I4::from_i64(-4), I4::from_i64(5)};
  const w256::Vec b{I4::from_i64(7), I4::from_i64(1), I4::from_i64(-2)};
  const w256::Vec c{I4::from_i64(-6), I4::from_i64(2), I4::from_i64(9)};
  EXPECT_EQ(w256::sub3(a, a), (w256::Vec{}));
  EXPECT_EQ(w256::det3(a, a, c), I4{});
  const auto d = w256::det3(a, b, c), swapped = w256::det3(b, a, c);
  ASSERT_TRUE(d && swapped);
  // The expected value is the expansion along the first row: 3 * 13 + (-4) * (-51) + 5 * 20 = 343.
  // Exchanging two rows must then give exactly -343.
  EXPECT_EQ(to_mpz(*d), 3 * (1 * 9 - (-2) * 2) + (-4) * ((-2) * (-6) - 7 * 9) + 5 * (7 * 2 - 1 * (-6)));
  EXPECT_EQ(*swapped, fixed_int::negate(*d));
  // b1 c2 alone overflows 256 bits: none, though a = 0 makes the determinant 0.
  const I4 big = I4{{0, 0, std::uint64_t{1} << 62, 0}};  // 2^190
  EXPECT_FALSE(w256::det3({I4{}, I4{}, I4{}}, {I4{}, big, I4{}}, {I4{}, I4{}, big}));
}

TEST(FixedFamily, Lambdas) {
  // Explicit points: their grid integers with D = 1; never an overflow.
  const auto e = w256::lambda_of(E(1.5, -2.25, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ(to_mpz(e->num[0]), 98304);
  EXPECT_EQ(to_mpz(e->num[1]), -147456);
  EXPECT_EQ(to_mpz(e->num[2]), 0);
  EXPECT_EQ(to_mpz(e->den), 1);
  const auto ef = f2048::lambda_of(E(1.5, -2.25, 0));
  ASSERT_TRUE(ef);
  // 1.5 on the 2^36 grid is 1.5 * 2^36 = 3 * 2^35.
  EXPECT_EQ(to_mpz(ef->num[0]), mpz_class(3) * pow2(35));
  EXPECT_FALSE(w256::lambda_of(E(0.1, 0, 0)) || f2048::lambda_of(E(0, 0, 0.1)));
  // 2^-20 is a sixteenth of a 2^16 grid step, so even the widest instance of that grid refuses it.
  // More limbs cure overflow but never an off-grid input. On the 2^36 grid the same value is 2^16
  // = 65536.
  EXPECT_FALSE(w1024::lambda_of(E(0, 0x1p-20, 0)));
  EXPECT_EQ(to_mpz(f256::lambda_of(E(0, 0x1p-20, 0))->num[1]), 65536);

  // The vertical line through (1, 2) meets z = 0.
  const ImplicitPoint lpi = ImplicitPoint::make_lpi({1, 2, -1}, {1, 2, 3}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  // The plane's edges are one unit long, so its normal is 2^(2g) on the grid, and the line runs 4
  // * 2^g along it. That makes D = 2^(3g + 2): 2^50 for g = 16 and 2^110 for g = 36. Each
  // numerator is D times the grid coordinate, which adds g to the exponent, and one more for y =
  // 2.
  const auto check_lpi = [](const auto& l, int g, int sign) {
    ASSERT_TRUE(l);
    const unsigned d = g == 16 ? 50 : 110;
    EXPECT_EQ(to_mpz(l->den), sign * pow2(d));
    EXPECT_EQ(to_mpz(l->num[0]), sign * pow2(d + static_cast<unsigned>(g)));
    EXPECT_EQ(to_mpz(l->num[1]), sign * pow2(d + static_cast<unsigned>(g) + 1));
    EXPECT_EQ(to_mpz(l->num[2]), 0);
  };
  check_lpi(w256::lambda_of(lpi), 16, 1);
  check_lpi(w1024::lambda_of(lpi), 16, 1);
  check_lpi(f256::lambda_of(lpi), 36, 1);
  check_lpi(f2048::lambda_of(lpi), 36, 1);
  const ImplicitPoint reversed = ImplicitPoint::make_lpi({1, 2, 3}, {1, 2, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  // Running the line the other way negates D and the numerators together, so the quotients, and
  // with them the point, stay the same.
  check_lpi(w512::lambda_of(reversed), 16, -1);
  // Degenerate lines are present lambdas with D = 0.
  const auto par = w256::lambda_of(ImplicitPoint::make_lpi({0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  ASSERT_TRUE(par);
  EXPECT_EQ(to_mpz(par->den), 0);
  // The numerator is D p plus the direction times n . (r - p). Here D = 0, n . (r - p) is 2^32 *
  // -2^16 = -2^48 and the direction is 2^16 in x, which leaves -2^64.
  EXPECT_EQ(to_mpz(par->num[0]), -pow2(64));
  const auto same = w256::lambda_of(ImplicitPoint::make_lpi({1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  const auto flat = w256::lambda_of(ImplicitPoint::make_lpi({1, 1, 1}, {1, 2, 3}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}));
  // In the first case both line points coincide, so the direction is zero. In the second the three
  // plane points are collinear, so the normal is zero. Either way D and all numerators vanish,
  // which still counts as a lambda and not as an overflow.
  for (const auto& l : {same, flat}) {
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->den.is_zero() && l->num[0].is_zero() && l->num[1].is_zero() && l->num[2].is_zero());
  }
  // At the conversion bound the first product D p_x needs 257 bits.
  for (const bool w_grid : {true, false}) {
    // This is the largest coordinate the conversion accepts, so a refusal below can come only from
    // the width. With M = 9e18 - 1024, every normal component is 4 M^2 and the line's is 2 M, so D
    // has magnitude 24 M^3 and D p_x has 24 M^4, about 2^256.4.
    const double m = (9e18 - 1024) / (w_grid ? 0x1p16 : 0x1p36);
    const ImplicitPoint big = ImplicitPoint::make_lpi({m, m, m}, {-m, -m, -m}, {m, -m, -m}, {-m, m, -m}, {-m, -m, m});
    if (w_grid) {
      EXPECT_FALSE(w256::lambda_of(big));
      EXPECT_TRUE(w512::lambda_of(big));
    } else {
      EXPECT_FALSE(f256::lambda_of(big));
      EXPECT_TRUE(f512::lambda_of(big));
    }
  }
}

TEST(FixedFamily, ThreePlaneLambdas) {
  const ImplicitPoint tpi = axis_tpi(1, 2, 3);
  const auto w = w256::lambda_of(tpi);
  ASSERT_TRUE(w);
  // Each unit plane has a normal of length 2^32 on the 2^16 grid, so their determinant is 2^96.
  // The numerators multiply that by the grid coordinates 2^16, 2 * 2^16 and 3 * 2^16.
  EXPECT_EQ(to_mpz(w->den), pow2(96));
  EXPECT_EQ(to_mpz(w->num[0]), pow2(112));
  EXPECT_EQ(to_mpz(w->num[1]), pow2(113));
  EXPECT_EQ(to_mpz(w->num[2]), 3 * pow2(112));
  const auto f = f256::lambda_of(tpi);
  // The same point on the finer grid only just fits: D is (2^72)^3 = 2^216 and the z numerator 3 *
  // 2^252, still below the signed limit of 2^255.
  ASSERT_TRUE(f);
  EXPECT_EQ(to_mpz(f->den), pow2(216));
  EXPECT_EQ(to_mpz(f->num[2]), 3 * pow2(252));
  const auto plane = w256::tpi_plane({1, 0, 0}, {1, 1, 0}, {1, 0, 1});
  ASSERT_TRUE(plane);
  // A plane is kept as its normal and the offset w = normal . point. For x = 1 the normal is 2^16
  // * 2^16 = 2^32 along x, and the offset is 2^32 * 2^16 = 2^48.
  EXPECT_EQ(to_mpz(plane->a), pow2(32));
  EXPECT_EQ(to_mpz(plane->w), pow2(48));

  // Scaling the plane points by s multiplies each normal by s^2, hence D by s^6 and the numerators
  // by s^7. This is how moderate coordinates drive a three-plane lambda past its width.
  const auto scaled = [&tpi](double factor) {
    std::array<Point3, 9> pts = tpi.pts;
    for (Point3& p : pts) p = {p[0] * factor, p[1] * factor, p[2] * factor};
    return ImplicitPoint::make_tpi(pts);
  };
  // Every coordinate times 1000: w256 still answers, f256 overflows, f512 gives the point.
  const ImplicitPoint k = scaled(1000);
  EXPECT_TRUE(w256::lambda_of(k));
  // D alone grows from 2^216 by 10^18, about 2^60, and passes 256 bits. On the 2^16 grid it is
  // only near 2^156.
  EXPECT_FALSE(f256::lambda_of(k));
  const auto f5 = f512::lambda_of(k);
  ASSERT_TRUE(f5);
  EXPECT_EQ(to_mpz(f5->num[1]), 2000 * pow2(36) * to_mpz(f5->den));
  // Times 10^12: w256 overflows, w512 gives the point.
  const ImplicitPoint t12 = scaled(1e12);
  // D is now 2^96 * 10^72, about 2^335, too wide for 256 bits but well inside 512.
  EXPECT_FALSE(w256::lambda_of(t12));
  const auto w5 = w512::lambda_of(t12);
  ASSERT_TRUE(w5);
  EXPECT_EQ(to_mpz(w5->num[2]), mpz_class("3000000000000") * pow2(16) * to_mpz(w5->den));
  // Swapping two points of a plane negates all four values.
  std::array<Point3, 9> pts;
  std::copy(tpi.pts.begin(), tpi.pts.end(), pts.begin());
  // The exchange turns the first plane's normal and offset round. Both enter D and the numerators
  // linearly, so every sign flips while the point does not move.
  std::swap(pts[1], pts[2]);
  const auto neg = w256::lambda_of(ImplicitPoint::make_tpi(pts));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->den, fixed_int::negate(w->den));
  EXPECT_EQ(neg->num[1], fixed_int::negate(w->num[1]));
  // Collinear plane points: all zero; parallel planes: D = 0 only.
  pts = tpi.pts;
  pts[2] = {1, 2, 0};
  const auto col = w256::lambda_of(ImplicitPoint::make_tpi(pts));
  ASSERT_TRUE(col);
  EXPECT_TRUE(col->den.is_zero() && col->num[0].is_zero() && col->num[2].is_zero());
  pts = tpi.pts;
  pts[3] = {2, 0, 0}, pts[4] = {2, 1, 0}, pts[5] = {2, 0, 1};  // x = 2 beside x = 1
  const auto par = w256::lambda_of(ImplicitPoint::make_tpi(pts));
  ASSERT_TRUE(par);
  EXPECT_TRUE(par->den.is_zero());
  // The planes are now x = 1, x = 2 and z = 3. The first two never meet, yet the determinant that
  // replaces the y column by the offsets is nonzero, so a zero D does not imply zero numerators.
  EXPECT_FALSE(par->num[0].is_zero() && par->num[1].is_zero() && par->num[2].is_zero());
  // 2^40 is on the 2^16 grid only.
  const ImplicitPoint far = axis_tpi(0x1p40, 1, 1);
  EXPECT_TRUE(w1024::lambda_of(far));
  // 2^40 becomes 2^76 on the 2^36 grid, past the 9e18 bound, so all four widths refuse. On the
  // 2^16 grid it is 2^56.
  EXPECT_FALSE(f256::lambda_of(far) || f512::lambda_of(far) || f1024::lambda_of(far) || f2048::lambda_of(far));
}

TEST(FixedFamily, Orient3d) {
  const ImplicitPoint p = vertical_lpi(1, 2, 0);
  // The instance arrives by value so that decltype(inst) names the class itself. A reference
  // parameter would make it a reference type, on which :: does not compile.
  const auto ask = [](const ImplicitPoint& q, Point3 a, Point3 b, Point3 c) {
    return all7([&](auto inst) { return decltype(inst)::indirect_orient3d(q, a, b, c); });
  };
  EXPECT_EQ(ask(p, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}), same7(Sign::Zero));  // on the plane
  // The sign is that of (q - c) . ((a - c) x (b - c)). Here the normal points up from the plane z
  // = 1 and q lies at z = 0, which gives a negative answer.
  EXPECT_EQ(ask(p, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), same7(Sign::Negative));
  EXPECT_EQ(ask(p, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}), same7(Sign::Positive));  // a and b exchanged
  // The same point with a negative D answers the same.
  const ImplicitPoint rev = ImplicitPoint::make_lpi({1, 2, 1}, {1, 2, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(ask(rev, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), same7(Sign::Negative));
  // A point with D = 0 gives Zero, not Undecided. A Zero therefore does not prove that the point
  // exists and lies on the plane.
  EXPECT_EQ(ask(parallel_lpi(), {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), same7(Sign::Zero));
  EXPECT_EQ(ask(p, {0, 0, 1}, {0, 1, 1}, {0, 0, 1}), same7(Sign::Zero));  // a = c
  EXPECT_EQ(ask(E(1, 1, 1), {1, 0, 0}, {0, 1, 0}, {0, 0, 0}), same7(Sign::Positive));
  EXPECT_EQ(ask(p, {1, 0, 1}, {0, 1, 1}, {0, 0.1, 1}), same7(U));
  EXPECT_EQ(ask(p, {1, 0, 1}, {0, 1 + 0x1p-20, 1}, {0, 0, 1}), f_only(Sign::Negative));
  // When no instance can represent the input, the dispatcher passes Undecided on to its caller.
  EXPECT_EQ(indirect_orient3d(p, {1, 0, 1}, {0, 1, 1}, {0, 0.1, 1}), U);
  // w256 overflows where w512 decides: the dispatcher answers w512's.
  const double m = (9e18 - 1024) / 0x1p16;
  // All coordinates sit at the conversion bound, so the 256-bit refusal below comes from overflow
  // and not from the grid.
  const ImplicitPoint big = ImplicitPoint::make_lpi({m, m, m}, {-m, -m, -m}, {m, -m, -m}, {-m, m, -m}, {-m, -m, m});
  const auto answers = ask(big, {m, 0, 0}, {0, m, 1}, {0, 0, m});
  EXPECT_EQ(answers[0], U);
  EXPECT_NE(answers[1], U);
  EXPECT_EQ(indirect_orient3d(big, {m, 0, 0}, {0, m, 1}, {0, 0, m}), answers[1]);
}

TEST(FixedFamily, Orient2d) {
  const auto one = [](const ImplicitPoint& p, Point3 a, Point3 b, std::uint8_t axis) {
    return all7([&](auto inst) { return decltype(inst)::indirect_orient2d(p, a, b, axis); });
  };
  // p, a, b = (0,0,0), (1,0,0), (0,0,1).
  EXPECT_EQ(one(E(0, 0, 0), {1, 0, 0}, {0, 0, 1}, 1), same7(Sign::Positive));
  EXPECT_EQ(one(E(0, 0, 0), {0, 0, 1}, {1, 0, 0}, 1), same7(Sign::Negative));
  // The axis names the coordinate that is dropped. Without x the first two points are both (0, 0),
  // and without y they would be distinct, so the same three points give Zero here and a turn
  // above.
  EXPECT_EQ(one(E(0, 0, 0), {1, 0, 0}, {0, 0, 1}, 0), same7(Sign::Zero));
  EXPECT_EQ(one(E(0, 0, 0), {1, 0, 0}, {0, 0, 1}, 2), same7(Sign::Zero));
  EXPECT_EQ(one(parallel_lpi(), {5, 1, 0}, {0, 7, 0}, 2), same7(Sign::Zero));
  EXPECT_EQ(one(vertical_lpi(1, 2, 0), {0, 0, 0.1}, {4, 0, 0}, 2), same7(U));  // the dropped z is read too
  // 2^48 becomes 2^64 on the 2^16 grid, beyond the conversion bound of both grids.
  EXPECT_EQ(one(vertical_lpi(1, 2, 0), {0x1p48, 0, 0}, {4, 0, 0}, 2), same7(U));
  EXPECT_EQ(one(vertical_lpi(1, 2, 0), {0x1p-20, 0, 0}, {4, 0, 0}, 2), f_only(Sign::Positive));

  const auto two = [](const ImplicitPoint& a, const ImplicitPoint& b, Point3 c, std::uint8_t axis) {
    return all7([&](auto inst) { return decltype(inst)::orient2d_2i(a, b, c, axis); });
  };
  const auto three = [](const ImplicitPoint& a, const ImplicitPoint& b, const ImplicitPoint& c, std::uint8_t axis) {
    return all7([&](auto inst) { return decltype(inst)::orient2d_3i(a, b, c, axis); });
  };
  // Seen along z these are (0, 0), (4, 0) and (0, 3), a left turn with area term 4 * 3 = 12. Their
  // heights 5, 1 and 2 differ on purpose: they must not affect an answer with axis 2.
  const ImplicitPoint a = vertical_lpi(0, 0, 5), b = axis_tpi(4, 0, 1), c = vertical_lpi(0, 3, 2);
  EXPECT_TRUE(agree7(two(a, b, {0, 3, 0}, 2), Sign::Positive));
  EXPECT_TRUE(agree7(two(b, a, {0, 3, 0}, 2), Sign::Negative));
  EXPECT_TRUE(agree7(two(a, b, {0, 3, 0}, 7), Sign::Positive));  // 7 acts as 2
  EXPECT_EQ(two(a, a, {0, 3, 0}, 2), same7(Sign::Zero));
  EXPECT_EQ(two(a, b, {0, 3, 0.1}, 2), same7(U));
  EXPECT_EQ(two(a, b, {0, 3, kNaN}, 2), same7(U));
  // 2^-30 is a multiple of 2^-36 but not of 2^-16, so the first three instances must refuse while
  // the widest one of the finer grid still has to decide.
  const auto tf = two(a, b, {0.25 + 0x1p-30, 3, 0}, 2);
  EXPECT_EQ((std::array<Sign, 3>{tf[0], tf[1], tf[2]}), (std::array<Sign, 3>{U, U, U}));
  EXPECT_TRUE(agree7(tf, Sign::Positive) || tf[2] == U);
  EXPECT_EQ(tf[6], Sign::Positive);
  EXPECT_TRUE(agree7(two(parallel_lpi(), b, {0, 3, 0}, 2), Sign::Zero));
  EXPECT_TRUE(agree7(three(a, b, c, 2), Sign::Positive));
  EXPECT_TRUE(agree7(three(a, c, b, 2), Sign::Negative));
  EXPECT_TRUE(agree7(three(a, b, b, 2), Sign::Zero));
  EXPECT_TRUE(agree7(three(b, parallel_lpi(), c, 2), Sign::Zero));
  EXPECT_TRUE(agree7(three(parallel_lpi(), b, c, 2), Sign::Zero));
  EXPECT_TRUE(agree7(three(a, c, vertical_lpi(0, 6, 1), 2), Sign::Zero));
  // (x, z), not (z, x): the points (0, 0), (1, 0), (0, 1) of that plane turn left.
  EXPECT_TRUE(agree7(three(axis_tpi(0, 9, 0), axis_tpi(1, 9, 0), axis_tpi(0, 9, 1), 1), Sign::Positive));
  // Lambdas past 256 bits: the 256-bit instances give up, the wider ones decide.
  const double m = 1e13;
  // The line is almost a diagonal of a cube with grid coordinates near 2^59, which makes its
  // lambda far larger than those of b and c. In the three-point product even the 512-bit instance
  // at index 1 overflows, so index 2 is checked against exact rationals.
  const ImplicitPoint wide = ImplicitPoint::make_lpi({m, 1, m}, {-m, 2, -m}, {m, -m, -m}, {-m, m, -m}, {-m, -m, m});
  const auto w = three(wide, b, c, 2);
  EXPECT_EQ(w[0], U);
  EXPECT_EQ(w[1], U);
  EXPECT_EQ(w[2], rational::orient2d_3i(wide, b, c, 2));
  EXPECT_EQ(w[3], U);  // 1e13 is beyond the 2^36 grid's bound
}

TEST(FixedFamily, Comparisons) {
  const auto lex = [](const ImplicitPoint& a, const ImplicitPoint& b) {
    return all7([&](auto inst) { return decltype(inst)::cmp_lex(a, b); });
  };
  EXPECT_EQ(lex(E(1, 2, 3), E(1, 2, 4)), same7(Sign::Negative));
  EXPECT_EQ(lex(E(1, 2, 3), E(1, 2, 3)), same7(Sign::Zero));
  EXPECT_EQ(lex(E(-0.0, 0, 0), E(0.0, 0, 0)), same7(Sign::Zero));
  EXPECT_EQ(lex(E(1, kNaN, 0), E(2, 0, 0)), same7(Sign::Negative));  // decided on x
  // The comparison goes coordinate by coordinate and converts the next one only after a tie. Equal
  // x values force it to read the NaN in y, whereas the case above ends at x.
  EXPECT_EQ(lex(E(1, kNaN, 0), E(1, 0, 0)), same7(U));
  EXPECT_EQ(lex(E(0.1, 0, 0), E(0, 0, 0)), same7(U));
  EXPECT_EQ(lex(E(0.5, 0, 0), E(0, 0, 0)), same7(Sign::Positive));
  EXPECT_EQ(lex(E(0x1p-20, 0, 0), E(0, 0, 0)), f_only(Sign::Positive));
  // 1e14 lies below the 2^16 grid's bound of about 1.37e14 but far above the 2^36 grid's bound of
  // about 1.31e8.
  EXPECT_EQ(lex(E(1e14, 0, 0), E(0, 0, 0)), (std::array<Sign, 7>{Sign::Positive, Sign::Positive, Sign::Positive, U, U, U, U}));
  EXPECT_EQ(lex(E(137329101562500.0, 0, 0), E(0, 0, 0)), same7(U));
  EXPECT_EQ(lex(E(137329101562499.0, 0, 0), E(0, 0, 0))[2], Sign::Positive);
  const ImplicitPoint p = vertical_lpi(1, 2, 0);
  const ImplicitPoint rev = ImplicitPoint::make_lpi({1, 2, 1}, {1, 2, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(agree7(lex(p, p), Sign::Zero));
  EXPECT_EQ(lex(p, E(1, 2, 0)), same7(Sign::Zero));
  EXPECT_EQ(lex(E(1, 2, 0.5), rev), same7(Sign::Positive));
  EXPECT_TRUE(agree7(lex(rev, axis_tpi(1, 2, 1)), Sign::Negative));
  EXPECT_TRUE(agree7(lex(axis_tpi(1, 2, 1), rev), Sign::Positive));
  // With D = 0 the answer is Zero against a point it has nothing in common with, so Zero means
  // equal only when both points exist.
  EXPECT_EQ(lex(parallel_lpi(), E(9, 9, 9)), same7(Sign::Zero));
  const double m = 1e13;
  const ImplicitPoint wide = ImplicitPoint::make_lpi({m, 1, m}, {-m, 2, -m}, {m, -m, -m}, {-m, m, -m}, {-m, -m, m});
  const auto w = lex(wide, axis_tpi(m, 0, 0));
  EXPECT_EQ(w[0], U);
  EXPECT_NE(w[1], U);
  // Exchanging the arguments must give the opposite sign, also when the lambdas are near the width
  // limit.
  EXPECT_EQ(lex(axis_tpi(m, 0, 0), wide)[1], opposite(w[1]));

  // The sign is that of (a - b) . d. For x values 1 and 2 and d = (1, 0, 0) it is -1, and
  // reversing d reverses it.
  const auto along = [](const ImplicitPoint& a, const ImplicitPoint& b, Point3 d) {
    return all7([&](auto inst) { return decltype(inst)::cmp_along(a, b, d); });
  };
  EXPECT_EQ(along(E(1, 5, 0), E(1, 2, 9), {1, 0, 0}), same7(Sign::Zero));
  EXPECT_EQ(along(E(1, 5, 0), E(2, 2, 9), {1, 0, 0}), same7(Sign::Negative));
  EXPECT_EQ(along(E(1, 5, 0), E(2, 2, 9), {-1, 0, 0}), same7(Sign::Positive));
  EXPECT_EQ(along(E(1, 5, 0), E(2, 2, 9), {0, 0, 0}), same7(Sign::Zero));
  EXPECT_EQ(along(E(1, 2, 3), E(1, 2, 4), {0, 0, 1}), same7(Sign::Negative));
  EXPECT_EQ(along(E(1, 2, 4), E(1, 2, 3), {0, 0, 1}), same7(Sign::Positive));
  EXPECT_EQ(along(E(1, 2, 4), E(1, 2, 3), {0.1, 0, 1}), same7(U));
  EXPECT_EQ(along(E(1, 2, 4), E(1, 2, 3), {0.5, 0, 1}), same7(Sign::Positive));
  // Unlike cmp_lex, this one reads all three coordinates of both points: the x of 0.1 refuses even
  // though d has no x component.
  EXPECT_EQ(along(E(0.1, 2, 4), E(1, 2, 3), {0, 0, 1}), same7(U));
  EXPECT_TRUE(agree7(along(p, axis_tpi(1, 2, 3), {1048576, -1048576, 1048576}), Sign::Negative));
  EXPECT_TRUE(agree7(along(p, axis_tpi(1, 2, 3), {0x1p-10, 0, 0x1p-10}), Sign::Negative));
  EXPECT_TRUE(agree7(along(p, vertical_lpi(1, 2, 3), {1048576, -1048576, 1048576}), Sign::Negative));
  EXPECT_TRUE(agree7(along(p, p, {3, 5, 7}), Sign::Zero));
  EXPECT_TRUE(agree7(along(parallel_lpi(), p, {3, 5, 7}), Sign::Zero));
}

// Up to 8 limbs the instances keep values in 128 bits and move them to N limbs only where they
// outgrow 128 bits. Their answers must be the plain N-limb steps' answers, also the 255 of an
// overflow at N limbs: points on the grid at every scale from 2^0 to 2^46, so that the first value
// beyond 128 bits (and the first beyond N limbs) falls at every step of every predicate.
template <std::size_t N, int G>
void expect_same_as_plain_steps() {
  using Plain = arith::Limbs<N>;
  using Inst = Instance<N, G>;
  // A fixed seed makes a failure repeatable, and building it from N and G gives each instance its
  // own points.
  std::mt19937_64 rng(N * 100 + G);
  for (int scale = 0; scale <= 46; ++scale) {
    const auto coord = [&] {
      // m is a whole number from -4096 to 4095, so the first term stays within 2^scale in
      // magnitude. At scale 0 its step is 2^-12, still on both grids. At scale 46 it reaches about
      // 2^62 on the 2^16 grid, just inside the conversion bound.
      const auto m = static_cast<double>(static_cast<std::int64_t>(rng() % 8192) - 4096);
      return std::ldexp(m, scale - 12) + static_cast<double>(rng() % 4) * 0.25;  // on both grids while below 2^36
    };
    const auto pt = [&] { return Point3{coord(), coord(), coord()}; };
    const auto point = [&] {
      switch (rng() % 3) {
        case 0:
          return ImplicitPoint::make_explicit(pt());
        case 1:
          return ImplicitPoint::make_lpi(pt(), pt(), pt(), pt(), pt());
        default:
          return ImplicitPoint::make_tpi({pt(), pt(), pt(), pt(), pt(), pt(), pt(), pt(), pt()});
      }
    };
    for (int i = 0; i < 30; ++i) {
      const ImplicitPoint a = point(), b = point(), c = point();
      const Point3 x = pt(), y = pt(), z = pt();
      const auto axis = static_cast<std::uint8_t>(rng() % 3);
      SCOPED_TRACE(::testing::Message() << "N " << N << " grid 2^" << G << " scale " << scale << " case " << i);
      // The inner parentheses keep the commas of the template arguments from being read as
      // separators of the macro's arguments.
      ASSERT_EQ(Inst::indirect_orient3d(a, x, y, z), (steps::indirect_orient3d<G, Plain>(a, x, y, z)));
      ASSERT_EQ(Inst::indirect_orient2d(a, x, y, axis), (steps::indirect_orient2d<G, Plain>(a, x, y, axis)));
      ASSERT_EQ(Inst::orient2d_2i(a, b, x, axis), (steps::orient2d_2i<G, Plain>(a, b, x, axis)));
      ASSERT_EQ(Inst::orient2d_3i(a, b, c, axis), (steps::orient2d_3i<G, Plain>(a, b, c, axis)));
      ASSERT_EQ(Inst::cmp_lex(a, b), (steps::cmp_lex<G, Plain>(a, b)));
      // Independent random points practically never coincide, so comparing a with itself is what
      // takes the comparison through all three coordinates to Zero.
      ASSERT_EQ(Inst::cmp_lex(a, a), (steps::cmp_lex<G, Plain>(a, a)));
      ASSERT_EQ(Inst::cmp_along(a, b, x), (steps::cmp_along<G, Plain>(a, b, x)));
      typename Plain::Lambda plain;
      const bool has = steps::lambda<G, Plain>(a, plain);
      const auto lam = Inst::lambda_of(a);
      // Refusals must match too, not only values: a 128-bit path that gave up earlier or later
      // than the plain steps would show here.
      ASSERT_EQ(lam.has_value(), has);
      if (lam) {
        ASSERT_EQ(*lam, plain);
      }
    }
  }
}

// Line-plane points whose grid values are at most 2^29 in magnitude take unchecked 128-bit steps
// for the lambda and orient3d. Points at half that bound, at it, one grid unit beyond it and far
// beyond it (where unchecked steps would overflow), built to make the intermediate values large
// (edges at full length, every sign pattern), with the tested point exactly on the plane, one grid
// unit off it on either side and a full edge off it, against the plain eight-limb steps.
TEST(FixedFamily, SmallGridStepsAtTheirBound) {
  using W = arith::Wide128;
  using Plain = arith::Limbs<8>;
  const double unit = 0x1p-16;
  // In grid units these are 2^28, 2^29, 2^29 + 1, 2^32 and 2^40: half the bound, the bound, one
  // past it and two far beyond.
  for (const double m : {4096.0, 8192.0, 8192.0 + unit, 65536.0, 16777216.0}) {
    // Each of the three bits mirrors one axis, giving all eight sign patterns. Mirroring an odd
    // number of axes also reverses the plane's orientation.
    for (int flips = 0; flips < 8; ++flips) {
      const auto pt = [&](double x, double y, double z) {
        return Point3{(flips & 1) != 0 ? -x : x, (flips & 2) != 0 ? -y : y, (flips & 4) != 0 ? -z : z};
      };
      const Point3 r = pt(m, -m, -m), s = pt(-m, m, -m), t = pt(-m, -m, m);
      const ImplicitPoint p = ImplicitPoint::make_lpi(pt(-m, -m, -m), pt(m, m, m - unit), r, s, t);
      SCOPED_TRACE(::testing::Message() << "bound " << m << " flips " << flips);
      W::Lambda wide;
      Plain::Lambda plain;
      ASSERT_TRUE((steps::lambda<16, Plain>(p, plain)));
      // The 128-bit lambda may refuse, but only past the bound. Where it answers, it must equal
      // the eight-limb values after widening, numerators and D alike.
      if (steps::lambda<16, W>(p, wide)) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(Plain::Int::from_i128(wide.num[k]), plain.num[k]) << k;
        EXPECT_EQ(Plain::Int::from_i128(wide.den), plain.den);
      } else {
        EXPECT_GT(m, 8192.0) << "a small point's lambda always fits 128 bits";
      }
      const Point3 below = pt(m, -m, -m - unit), above = pt(m, -m, -m + unit), far = pt(m, m, m);
      for (const Point3& a : {r, below, above, far}) {
        // Both orders of b and c are asked, so each position of a is tested with either sign of
        // the result.
        for (const auto& [b, c] : {std::pair{s, t}, std::pair{t, s}}) {
          const Sign expected = steps::indirect_orient3d<16, Plain>(p, a, b, c);
          // The reference has to decide; otherwise two undecided answers would count as agreement.
          ASSERT_NE(expected, Sign::Undecided);
          EXPECT_EQ(w256::indirect_orient3d(p, a, b, c), expected);
          EXPECT_EQ(w256::indirect_orient3d(p, b, c, a), (steps::indirect_orient3d<16, Plain>(p, b, c, a)));
          EXPECT_EQ(w256::indirect_orient3d(ImplicitPoint::make_explicit(a), b, c, p.pts[0]),
                    (steps::indirect_orient3d<16, Plain>(ImplicitPoint::make_explicit(a), b, c, p.pts[0])));
        }
        EXPECT_EQ(w256::cmp_lex(p, ImplicitPoint::make_explicit(a)), (steps::cmp_lex<16, Plain>(p, ImplicitPoint::make_explicit(a))));
      }
      // The point lies by construction in the plane of r, s and t, so any rounding or wrapped
      // product would show as a nonzero sign.
      EXPECT_EQ(w256::indirect_orient3d(p, r, s, t), Sign::Zero);
    }
  }
}

TEST(FixedFamily, InstancesAnswerAsThePlainLimbSteps) {
  // A failed ASSERT returns only from the helper, so the other instances are still compared.
  expect_same_as_plain_steps<4, 16>();
  expect_same_as_plain_steps<8, 16>();
  expect_same_as_plain_steps<4, 36>();
  expect_same_as_plain_steps<8, 36>();
}

TEST(FixedLevel, DispatchersAndCachedLambdas) {
  using ladder_trace::Level;
  const auto decided_by = [](const ImplicitPoint& a, const ImplicitPoint& b) {
    const ImplicitPoint pts[2] = {a, b};
    const auto t = ladder_trace::trace(ladder_trace::Op::CmpLex, pts, 2, {});
    // Starting from Rational covers the case where no instance decides. Otherwise the first
    // decided index is added to W256, which relies on the instance levels being consecutive and in
    // ladder order.
    Level first = Level::Rational;
    for (std::size_t k = 0; k < 7; ++k) {
      if (t.instances[k] != U) {
        first = static_cast<Level>(static_cast<int>(Level::W256) + static_cast<int>(k));
        break;
      }
    }
    return first;
  };
  EXPECT_EQ(decided_by(E(3, 999, -7), E(3, 999, 8)), Level::W256);
  EXPECT_EQ(cmp_lex(E(3, 999, -7), E(3, 999, 8)), Sign::Negative);
  // Even two identical points stay undecided when their x is on neither grid.
  EXPECT_EQ(cmp_lex(E(0.1, 0, 0), E(0.1, 0, 0)), U);
  EXPECT_EQ(decided_by(E(0x1p-30, 0, 0), E(0, 0, 0)), Level::F256);
  EXPECT_EQ(cmp_along(E(0x1p-30, 0, 0), E(0, 0, 0), {1, 1, 1}), Sign::Positive);

  // Cached lambdas: 2^16 grid values with D = 1, else 2^36 values with D = 2^20, else none.
  const auto c1 = cached_lambda(E(1.5, -2, 0x1p-16));
  ASSERT_TRUE(c1);
  EXPECT_EQ(to_mpz(c1->den), 1);
  EXPECT_EQ(to_mpz(c1->num[0]), 98304);
  const auto c2 = cached_lambda(E(1.5, -2, 0x1p-20));
  ASSERT_TRUE(c2);
  // Both forms share one unit: a 2^36 grid value over 2^20 is the coordinate in 2^16 grid steps.
  // For z = 2^-20 that is 2^16 / 2^20 = 1/16 of a step, so cached lambdas from either grid can be
  // compared directly.
  EXPECT_EQ(to_mpz(c2->den), pow2(20));
  EXPECT_EQ(to_mpz(c2->num[2]), pow2(16));
  EXPECT_FALSE(cached_lambda(E(0.1, 0, 0)));
  // A point with D = 0 has a lambda but no cached one, so holders of a cached lambda need not
  // handle a zero denominator from here.
  EXPECT_FALSE(cached_lambda(parallel_lpi()));
  // A line-plane point reduces to D = 1, also from a negative D.
  const ImplicitPoint rev = ImplicitPoint::make_lpi({1, 2, 1}, {1, 2, -1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  const auto c3 = cached_lambda(rev);
  ASSERT_TRUE(c3);
  EXPECT_EQ(to_mpz(c3->den), 1);
  EXPECT_EQ(to_mpz(c3->num[1]), 2 * 65536);
  // A point at 1/3 keeps its denominator, made positive.
  const ImplicitPoint third = ImplicitPoint::make_lpi({1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  const auto c4 = cached_lambda(third);
  ASSERT_TRUE(c4);
  EXPECT_EQ(c4->den.sign_byte(), Sign::Positive);
  // 65536 / 3 is not whole, so no reduction can bring this denominator down to 1.
  EXPECT_NE(to_mpz(c4->den), 1);

  EXPECT_EQ(cmp_lex_from_lam(*c3, *cached_lambda(E(1, 2, 0))), Sign::Zero);
  EXPECT_EQ(cmp_lex_from_lam(*c3, *cached_lambda(E(1, 2, 0x1p-16))), Sign::Negative);
  EXPECT_EQ(cmp_lex_from_lam(*c4, *cached_lambda(E(0.25, 9, 9))), Sign::Positive);  // 1/3 > 1/4
  EXPECT_EQ(cmp_lex_from_lam(*c4, *c4), Sign::Zero);
  const auto pa = *cached_lambda(E(0, 0, 0)), pb = *cached_lambda(E(1, 0, 0)), pc = *cached_lambda(E(0, 0, 1));
  EXPECT_EQ(orient2d_from_lam(pa, pb, pc, 1), Sign::Positive);
  EXPECT_EQ(orient2d_from_lam(pa, pc, pb, 1), Sign::Negative);
  EXPECT_EQ(orient2d_from_lam(pa, pb, *cached_lambda(E(2, 0, 0)), 1), Sign::Zero);
  // The points are (1/3, 1/3), (1, 0) and (0, 1), whose turn is 4/9 - 1/9 = 1/3. The denominator
  // other than 1 is what takes it off the shorter path.
  EXPECT_EQ(orient2d_from_lam(*c4, pb, *cached_lambda(E(0, 1, 0)), 2), Sign::Positive);  // general path
  // Near the conversion bound the 128-bit products overflow and the 512-bit path decides.
  const double b = std::nextafter(137329101562500.0, 0.0);
  // The edges are about 1.8e19 grid units long, so one product is about 3.2e38, above the signed
  // 128-bit limit of about 1.7e38.
  const auto big0 = *cached_lambda(E(-b, -b, 0)), big1 = *cached_lambda(E(b, -b, 0)), big2 = *cached_lambda(E(-b, b, 0));
  EXPECT_EQ(orient2d_from_lam(big0, big1, big2, 2), Sign::Positive);
  EXPECT_EQ(orient2d_from_lam(big0, big2, big1, 2), Sign::Negative);
  EXPECT_EQ(orient2d_from_lam(big0, big1, *cached_lambda(E(-b + 2 * 0x1p-16, -b, 0)), 2), Sign::Zero);
}

TEST(FixedLevel, Materialize) {
  using materialize::point_to_f64;
  using materialize::point_to_f64_from_lam;
  EXPECT_EQ(point_to_f64(E(0.25, -3, 0x1p-20)), (Point3{0.25, -3, 0x1p-20}));
  EXPECT_FALSE(point_to_f64(E(0.25, -3, 1e-3)));
  EXPECT_FALSE(point_to_f64(parallel_lpi()));
  const ImplicitPoint third = ImplicitPoint::make_lpi({1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  const auto t = point_to_f64(third);
  ASSERT_TRUE(t);
  // Doubles between 1/4 and 1/2 are 2^-54 apart, so this allows two units in the last place.
  for (double c : *t) EXPECT_LE(std::fabs(c - 1.0 / 3.0), 2 * 0x1p-54);
  // x = 2^-40: below half the 2^-36 step, kept as the quotient.
  const ImplicitPoint tiny = ImplicitPoint::make_lpi({0, 0, 0}, {1, 0x1p40, 0}, {0, 1, 0}, {1, 1, 0}, {0, 1, 1});
  // The line reaches y = 1 after 2^-40 of its length, where x is 2^-40. Snapping to the nearest
  // multiple of 2^-36 would turn it into 0 and lose the coordinate.
  EXPECT_EQ(point_to_f64(tiny), (Point3{0x1p-40, 1, 0}));
  CachedLambda zero_den{};
  EXPECT_FALSE(point_to_f64_from_lam(zero_den));
  // Lines through 2^-36 grid points, whose float quotient is often one unit off: the exact grid value
  // comes back, from the lambda and from the cached lambda.
  int off_by_rounding = 0;
  for (int i = 1; i < 400; ++i) {
    // Each coordinate is a multiple of 2^-36, so x lies exactly on the grid. The points p and q
    // are mirror images about x, and x is also a plane point, so the intersection is x itself
    // unless the line lies parallel to the plane.
    const Point3 x{i * 0x1p-36 + 0.75, -i * 0x1p-33 + 1.5, 3 - i * 0x1p-30};
    const Point3 p{x[0] - 3 * i, x[1] + 7, x[2] - 5 + i};
    const Point3 q{2 * x[0] - p[0], 2 * x[1] - p[1], 2 * x[2] - p[2]};
    const ImplicitPoint lpi = ImplicitPoint::make_lpi(p, q, x, {x[0] + 1, x[1] - 3 * i, x[2] + 2}, {x[0] + i, x[1] + 5, x[2] - 1});
    if (rational::sign_of(rational::lambda_of(lpi)->den) == Sign::Zero) continue;  // the line missed the plane
    const auto got = point_to_f64(lpi);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, x) << i;
    const auto lam = f1024::lambda_of(lpi);
    ASSERT_TRUE(lam);
    // The quotient of numerator and D is in grid steps, and the factor 2^36 turns it into the
    // coordinate. This repeats the plain float division to count how often it misses x.
    const double den = fixed_int::to_f64(lam->den) * 0x1p36;
    for (int k = 0; k < 3; ++k) off_by_rounding += fixed_int::to_f64(lam->num[k]) / den != x[k] ? 1 : 0;
    const auto cached = cached_lambda(lpi);
    ASSERT_TRUE(cached);
    EXPECT_EQ(point_to_f64_from_lam(*cached), x) << i;
  }
  // Without at least one miss, the exact matches above would say nothing about the snapping.
  EXPECT_GT(off_by_rounding, 0);  // the snapping had work to do
}

}  // namespace
}  // namespace korvo::geometry::kernel::fixed
