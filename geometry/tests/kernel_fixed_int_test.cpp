// Fixed-width integers: overflow boundaries of the checked operations at every width, checked
// against GMP integers, division and conversion to double.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

#include "kernel/fixed_int.hpp"

namespace korvo::geometry::kernel::fixed_int {
namespace {

template <std::size_t N>
mpz_class to_mpz(const FixedInt<N>& v) {
  const FixedInt<N> mag = v.is_negative() ? negate(v) : v;
  mpz_class r;
  mpz_import(r.get_mpz_t(), N, -1, sizeof(std::uint64_t), 0, 0, mag.limbs.data());
  return v.is_negative() ? mpz_class(-r) : r;
}

// The two's-complement reading of x modulo 2^(64N); the caller keeps x in range.
template <std::size_t N>
FixedInt<N> from_mpz(const mpz_class& x) {
  mpz_class m = x;
  if (m < 0) m += mpz_class(1) << static_cast<mp_bitcnt_t>(64 * N);
  FixedInt<N> r;
  std::size_t count = 0;
  mpz_export(r.limbs.data(), &count, -1, sizeof(std::uint64_t), 0, 0, m.get_mpz_t());
  return r;
}

template <std::size_t N>
mpz_class top() {  // 2^(64N-1)
  return mpz_class(1) << static_cast<mp_bitcnt_t>(64 * N - 1);
}

template <std::size_t N>
bool in_range(const mpz_class& x) {
  return x >= -top<N>() && x < top<N>();
}

template <class T>
class FixedIntWidths : public ::testing::Test {};
struct W4 { static constexpr std::size_t N = 4; };
struct W8 { static constexpr std::size_t N = 8; };
struct W16 { static constexpr std::size_t N = 16; };
struct W32 { static constexpr std::size_t N = 32; };
using Widths = ::testing::Types<W4, W8, W16, W32>;
TYPED_TEST_SUITE(FixedIntWidths, Widths);

TYPED_TEST(FixedIntWidths, OverflowBoundaries) {
  constexpr std::size_t N = TypeParam::N;
  using F = FixedInt<N>;
  const F max = from_mpz<N>(top<N>() - 1), min = from_mpz<N>(-top<N>());
  const F one = F::from_i64(1), minus_one = F::from_i64(-1), zero{};
  EXPECT_FALSE(checked_add_limbs(max, one));
  EXPECT_FALSE(checked_sub_limbs(min, one));
  EXPECT_EQ(checked_add_limbs(max, minus_one), from_mpz<N>(top<N>() - 2));
  EXPECT_EQ(checked_add_limbs(max, min), minus_one);  // mixed signs never overflow
  EXPECT_FALSE(checked_sub_limbs(zero, min));
  EXPECT_EQ(checked_sub_limbs(minus_one, max), min);
  EXPECT_EQ(checked_mul_limbs(min, one), min);  // through the full check
  EXPECT_FALSE(checked_mul_limbs(min, minus_one));
  EXPECT_EQ(checked_mul_limbs(min, zero), zero);
  EXPECT_EQ(checked_mul_limbs(zero, max), zero);
  // 2^(32N) * 2^(32N-1) = 2^(64N-1) does not fit; times -2^(32N) it is -2^(64N-1), which does.
  const F a = from_mpz<N>(mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N));
  const F b = from_mpz<N>(mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N - 1));
  EXPECT_FALSE(checked_mul_limbs(a, b));
  EXPECT_EQ(checked_mul_limbs(b, negate(a)), min);
  // Bit lengths adding to 64N - 1 never overflow, to 64N + 2 always.
  const F c = from_mpz<N>((mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N)) - 1);  // 32N bits
  const F d = from_mpz<N>((mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N - 1)) - 1);
  EXPECT_EQ(checked_mul_limbs(c, d), from_mpz<N>(to_mpz(c) * to_mpz(d)));
  EXPECT_EQ(checked_mul_limbs(negate(c), d), from_mpz<N>(-to_mpz(c) * to_mpz(d)));
  const F e = from_mpz<N>(mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N + 1));  // 32N + 2 bits
  EXPECT_FALSE(checked_mul_limbs(e, a));
  EXPECT_FALSE(checked_mul_limbs(negate(e), a));
  EXPECT_EQ(negate(min), min);
  EXPECT_EQ(negate(zero), zero);
  EXPECT_TRUE(F::from_i64(-65536).fits_i64());
  EXPECT_EQ(F::from_i64(-65536).limbs[N - 1], ~std::uint64_t{0});
  EXPECT_FALSE(a.fits_i64());
}

// Random operands of every bit length, signs mixed, near the boundaries too: each checked
// operation is none exactly when the true result leaves the range, and exact otherwise.
TYPED_TEST(FixedIntWidths, MatchesGmp) {
  constexpr std::size_t N = TypeParam::N;
  std::mt19937_64 rng(1234 + N);
  gmp_randclass gmp_rng(gmp_randinit_default);
  gmp_rng.seed(99 + N);
  const auto draw = [&]() {
    const auto bits = static_cast<mp_bitcnt_t>(rng() % (64 * N));
    mpz_class x = gmp_rng.get_z_bits(bits);
    if (rng() % 4 == 0) x = (mpz_class(1) << bits) - 1 - (x % 3);  // all ones at that length
    if (rng() % 2) x = -x;
    if (!in_range<N>(x)) x = -top<N>();
    return x;
  };
  for (int i = 0; i < 4000; ++i) {
    const mpz_class x = draw(), y = draw();
    const FixedInt<N> a = from_mpz<N>(x), b = from_mpz<N>(y);
    ASSERT_EQ(to_mpz(a), x);
    const mpz_class sum = x + y, dif = x - y, prod = x * y;
    const auto s = checked_add_limbs(a, b), d = checked_sub_limbs(a, b), p = checked_mul_limbs(a, b);
    ASSERT_EQ(s.has_value(), in_range<N>(sum)) << x << " + " << y;
    ASSERT_EQ(d.has_value(), in_range<N>(dif)) << x << " - " << y;
    ASSERT_EQ(p.has_value(), in_range<N>(prod)) << x << " * " << y;
    if (s) {
      ASSERT_EQ(to_mpz(*s), sum);
    }
    if (d) {
      ASSERT_EQ(to_mpz(*d), dif);
    }
    if (p) {
      ASSERT_EQ(to_mpz(*p), prod) << x << " * " << y;
    }
  }
}

// Products take shortcuts when both operands fit one limb, two limbs or half the width: every pair
// of values at and around those limits (and the range's ends) against GMP, both orders, so a
// shortcut taken one value too early or a sign correction dropped shows as a wrong product or a
// wrong none.
TYPED_TEST(FixedIntWidths, ProductsAroundShortcutLimits) {
  constexpr std::size_t N = TypeParam::N;
  std::vector<mpz_class> values{0, 1, -1, top<N>() - 1, -top<N>()};
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}, N / 2, N / 2 + 1}) {
    const mpz_class limit = mpz_class(1) << static_cast<mp_bitcnt_t>(64 * k - 1);  // first value beyond k limbs
    for (const mpz_class& v : {mpz_class(limit - 1), limit, mpz_class(limit + 1), mpz_class(limit / 2 + 3)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (const mpz_class& x : values) {
    for (const mpz_class& y : values) {
      if (!in_range<N>(x) || !in_range<N>(y)) continue;
      const mpz_class prod = x * y;
      const auto p = checked_mul_limbs(from_mpz<N>(x), from_mpz<N>(y));
      ASSERT_EQ(p.has_value(), in_range<N>(prod)) << x << " * " << y;
      if (p) {
        ASSERT_EQ(to_mpz(*p), prod) << x << " * " << y;
      }
    }
  }
}

// Which shortcut a product takes, against the definition, on values at and around every limb
// boundary: a sign bit read from the wrong limb sends a pair to a product too narrow for it.
TEST(FixedInt, ProductWidthTestsAgreeWithTheDefinition) {
  const auto check = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    std::vector<mpz_class> values{0, 1, -1, top<N>() - 1, -top<N>()};
    for (std::size_t k = 1; k < N; ++k) {
      const mpz_class limit = mpz_class(1) << static_cast<mp_bitcnt_t>(64 * k - 1);
      for (const mpz_class& v : {mpz_class(limit - 1), limit, mpz_class(limit + 1), mpz_class(limit / 2 + 3)}) {
        values.push_back(v);
        values.push_back(-v);
      }
    }
    const auto fits = [](const mpz_class& v, std::size_t k) {
      const mpz_class limit = mpz_class(1) << static_cast<mp_bitcnt_t>(64 * k - 1);
      return v >= -limit && v < limit;
    };
    using detail::ProductWidth;
    for (const mpz_class& x : values) {
      for (const mpz_class& y : values) {
        const ProductWidth expected = fits(x, 1) && fits(y, 1)           ? ProductWidth::kOne
                                      : fits(x, 2) && fits(y, 2)         ? ProductWidth::kTwo
                                      : fits(x, N / 2) && fits(y, N / 2) ? ProductWidth::kHalf
                                                                         : ProductWidth::kGeneral;
        const FixedInt<N> a = from_mpz<N>(x), b = from_mpz<N>(y);
        ASSERT_EQ(detail::product_width(a, b), expected) << N << " limbs: " << x << " * " << y;
      }
    }
  };
  check(std::integral_constant<std::size_t, 4>{});
  check(std::integral_constant<std::size_t, 8>{});
  check(std::integral_constant<std::size_t, 16>{});
}

// The two-operand width test against the definition, in its vector form (an even number of limbs
// compared, in pairs starting at even or odd limbs) and its scalar form, on values of at most L limbs
// at and around every limb boundary: a fill taken from the wrong limb or a limb left out shows.
TEST(FixedInt, BothFitAgreesWithTheDefinition) {
  const auto check = [&]<std::size_t K, std::size_t L, std::size_t N>(std::integral_constant<std::size_t, K>,
                                                                        std::integral_constant<std::size_t, L>,
                                                                        std::integral_constant<std::size_t, N>) {
    const auto fits = [](const mpz_class& v, std::size_t k) {
      const mpz_class limit = mpz_class(1) << static_cast<mp_bitcnt_t>(64 * k - 1);
      return v >= -limit && v < limit;
    };
    std::vector<mpz_class> values{0, 1, -1};
    for (std::size_t k = 1; k <= L; ++k) {
      const mpz_class limit = mpz_class(1) << static_cast<mp_bitcnt_t>(64 * k - 1);
      for (const mpz_class& v : {mpz_class(limit - 1), limit, mpz_class(limit + 1), mpz_class(limit / 2 + 3)}) {
        for (const mpz_class& w : {v, mpz_class(-v)}) {
          if (fits(w, L)) values.push_back(w);
        }
      }
    }
    for (const mpz_class& x : values) {
      for (const mpz_class& y : values) {
        ASSERT_EQ((detail::both_fit<K, L>(from_mpz<N>(x), from_mpz<N>(y))), fits(x, K) && fits(y, K))
            << K << " of " << L << " limbs at " << N << ": " << x << ", " << y;
      }
    }
  };
  using std::integral_constant;
  check(integral_constant<std::size_t, 1>{}, integral_constant<std::size_t, 2>{}, integral_constant<std::size_t, 4>{});
  check(integral_constant<std::size_t, 2>{}, integral_constant<std::size_t, 4>{}, integral_constant<std::size_t, 4>{});
  check(integral_constant<std::size_t, 1>{}, integral_constant<std::size_t, 3>{}, integral_constant<std::size_t, 4>{});
  check(integral_constant<std::size_t, 3>{}, integral_constant<std::size_t, 4>{}, integral_constant<std::size_t, 8>{});
  check(integral_constant<std::size_t, 3>{}, integral_constant<std::size_t, 5>{}, integral_constant<std::size_t, 8>{});
  check(integral_constant<std::size_t, 2>{}, integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 8>{});
  check(integral_constant<std::size_t, 4>{}, integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 8>{});
  check(integral_constant<std::size_t, 5>{}, integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 8>{});
}

// The product may be written into one of its operands: every shortcut reads both operands before
// it writes, so r = r * b, r = a * r and r = r * r give the same values as a separate output.
TYPED_TEST(FixedIntWidths, ProductIntoAnOperand) {
  constexpr std::size_t N = TypeParam::N;
  using F = FixedInt<N>;
  const mpz_class half = mpz_class(1) << static_cast<mp_bitcnt_t>(32 * N - 2);
  const mpz_class cases[][2] = {
      {-5, 7},
      {mpz_class(1) << 62, -(mpz_class(1) << 61)},             // one limb each
      {-(mpz_class(1) << 126) + 3, (mpz_class(1) << 100) + 1},  // two limbs each
      {-half + 12345, half - 1},                                // half the width each
      {top<N>() - 1, 2},                                        // overflows
  };
  for (const auto& c : cases) {
    const F a = from_mpz<N>(c[0]), b = from_mpz<N>(c[1]);
    for (const int form : {0, 1, 2}) {
      F r = form == 1 ? b : a;
      F expected;
      const bool fits = form == 2 ? mul_into(expected, a, a) : mul_into(expected, a, b);
      const bool got = form == 0 ? mul_into(r, r, b) : form == 1 ? mul_into(r, a, r) : mul_into(r, r, r);
      ASSERT_EQ(got, fits) << c[0] << " " << c[1] << " form " << form;
      if (fits) {
        ASSERT_EQ(r, expected) << c[0] << " " << c[1] << " form " << form;
      }
    }
  }
}

// The unsigned limb products behind the shortcuts, each path the processor can take, against GMP on
// operands whose limbs are all ones (every carry chain runs to its end), zero, or random.
TEST(FixedInt, UnsignedLimbProductsMatchGmp) {
  std::mt19937_64 rng(77);
  const auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    const auto as_mpz = [](const std::uint64_t* limbs, std::size_t n) {
      mpz_class r;
      mpz_import(r.get_mpz_t(), n, -1, sizeof(std::uint64_t), 0, 0, limbs);
      return r;
    };
    for (int i = 0; i < 3000; ++i) {
      std::array<std::uint64_t, K> u, v;
      for (std::size_t j = 0; j < K; ++j) {
        const auto pick = [&]() -> std::uint64_t {
          switch (rng() % 4) {
            case 0: return ~std::uint64_t{0};
            case 1: return 0;
            default: return rng();
          }
        };
        u[j] = pick(), v[j] = pick();
      }
      const mpz_class expected = as_mpz(u.data(), K) * as_mpz(v.data(), K);
      std::array<std::uint64_t, 2 * K> out{};
      detail::mul_columns<K>(out.data(), u, v);
      ASSERT_EQ(as_mpz(out.data(), 2 * K), expected) << "columns, " << K << " limbs, case " << i;
#if defined(__x86_64__)
      if (detail::kHasMulxAdx) {
        out = {};
        detail::mul_rows_adx<K>(out.data(), u.data(), v.data());
        ASSERT_EQ(as_mpz(out.data(), 2 * K), expected) << "rows, " << K << " limbs, case " << i;
      }
#endif
    }
  };
  check(std::integral_constant<std::size_t, 2>{});
  check(std::integral_constant<std::size_t, 4>{});
}

#if defined(__x86_64__)
// The eight-limb half-width block: the unsigned 4 x 4 limb product less 2^256 (x + y) modulo 2^512,
// against GMP, on limbs that are all ones (every carry and borrow runs to the end), zero or random,
// with corrections of the same kinds: a row's last carry dropped or a correction limb subtracted
// at the wrong place shows. Also written over its first operand, which the block allows.
TEST(FixedInt, FourLimbBlockMatchesGmp) {
  if (!detail::kHasMulxAdx) GTEST_SKIP() << "no mulx/adcx/adox here";
  std::mt19937_64 rng(31);
  const auto as_mpz = [](const std::uint64_t* limbs, std::size_t n) {
    mpz_class r;
    mpz_import(r.get_mpz_t(), n, -1, sizeof(std::uint64_t), 0, 0, limbs);
    return r;
  };
  const auto pick = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return ~std::uint64_t{0};
      case 1: return 0;
      default: return rng();
    }
  };
  const mpz_class modulus = mpz_class(1) << 512;
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint64_t, 8> u{}, v{};
    std::array<std::uint64_t, 4> x, y;
    for (std::size_t j = 0; j < 4; ++j) u[j] = pick(), v[j] = pick(), x[j] = pick(), y[j] = pick();
    mpz_class expected = as_mpz(u.data(), 4) * as_mpz(v.data(), 4) -
                         ((as_mpz(x.data(), 4) + as_mpz(y.data(), 4)) << 256);
    expected %= modulus;
    if (expected < 0) expected += modulus;
    std::array<std::uint64_t, 8> out{};
    detail::mul_four_limbs_adx(out.data(), u.data(), v.data(), x.data(), y.data());
    ASSERT_EQ(as_mpz(out.data(), 8), expected) << "case " << i;
    detail::mul_four_limbs_adx(u.data(), u.data(), v.data(), x.data(), y.data());
    ASSERT_EQ(u, out) << "into the first operand, case " << i;
  }
}
#endif

TEST(FixedInt, DivisionTruncatesTowardZero) {
  using F = FixedInt<8>;
  struct Case {
    std::int64_t a, b, q, r;
  };
  const Case cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1}, {0, 5, 0, 0}, {3, 7, 0, 3}};
  for (const Case& c : cases) {
    const auto out = checked_div_rem(F::from_i64(c.a), F::from_i64(c.b));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->quotient, F::from_i64(c.q)) << c.a << " / " << c.b;
    EXPECT_EQ(out->remainder, F::from_i64(c.r)) << c.a << " % " << c.b;
  }
  EXPECT_FALSE(checked_div_rem(F::from_i64(5), F{}));
  const F min = from_mpz<8>(-top<8>());
  EXPECT_FALSE(checked_div_rem(min, F::from_i64(-1)));
  const auto by_one = checked_div_rem(min, F::from_i64(1));
  ASSERT_TRUE(by_one);
  EXPECT_EQ(by_one->quotient, min);
  // Wide operands against GMP's truncating division.
  std::mt19937_64 rng(5);
  gmp_randclass gmp_rng(gmp_randinit_default);
  for (int i = 0; i < 2000; ++i) {
    mpz_class x = gmp_rng.get_z_bits(static_cast<mp_bitcnt_t>(rng() % 511));
    mpz_class y = gmp_rng.get_z_bits(static_cast<mp_bitcnt_t>(1 + rng() % 510)) + 1;
    if (rng() % 2) x = -x;
    if (rng() % 2) y = -y;
    const auto out = checked_div_rem(from_mpz<8>(x), from_mpz<8>(y));
    ASSERT_TRUE(out);
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
    ASSERT_EQ(to_mpz(out->quotient), q);
    ASSERT_EQ(to_mpz(out->remainder), r);
  }
}

TEST(FixedInt, ConversionRoundsToNearestEven) {
  const auto conv = [](const mpz_class& x) { return wide_uint_to_f64(from_mpz<16>(x)); };
  const mpz_class two53 = mpz_class(1) << 53;
  EXPECT_EQ(conv(two53 + 1), 0x1p53);  // a tie: the even significand
  EXPECT_EQ(conv(two53 + 3), 0x1p53 + 4);
  EXPECT_EQ(conv(-1), -1.0);
  const double zero = conv(0);
  EXPECT_EQ(zero, 0.0);
  EXPECT_FALSE(std::signbit(zero));
  EXPECT_EQ(conv(-top<16>()), -0x1p1023);
  // Far below the top bits: a tie broken by a low bit, and an exact tie.
  const mpz_class base = (mpz_class(1) << 700) + (mpz_class(1) << 647);  // 1 + 2^-53: a tie
  EXPECT_EQ(conv(base), 0x1p700);
  EXPECT_EQ(conv(base + 1), 0x1p700 + 0x1p648);
  EXPECT_EQ(conv(-(base + 1)), -(0x1p700 + 0x1p648));
  EXPECT_EQ(conv((mpz_class(1) << 700) + (mpz_class(3) << 647)), 0x1p700 + 0x1p649);  // tie, odd: up
  // Random values against GMP: mpz_get_d truncates, so take the nearer of it and the next double.
  const auto nearest = [](const mpz_class& x) {
    const double lo = mpz_get_d(x.get_mpz_t());
    const double hi = std::nextafter(lo, HUGE_VAL);
    const mpq_class dl = mpq_class(x) - mpq_class(lo), dh = mpq_class(hi) - mpq_class(x);
    return dl < dh ? lo : dh < dl ? hi : ((std::bit_cast<std::uint64_t>(lo) & 1) == 0 ? lo : hi);
  };
  gmp_randclass gmp_rng(gmp_randinit_default);
  std::mt19937_64 rng(8);
  for (int i = 0; i < 3000; ++i) {
    const mpz_class x = gmp_rng.get_z_bits(static_cast<mp_bitcnt_t>(1 + rng() % 1022));
    ASSERT_EQ(conv(x), nearest(x)) << x;
    const mpz_class y = gmp_rng.get_z_bits(static_cast<mp_bitcnt_t>(1 + rng() % 510));
    ASSERT_EQ(to_f64(from_mpz<8>(y)), nearest(y)) << y;
    ASSERT_EQ(to_f64(from_mpz<8>(-y)), -nearest(y)) << y;
  }
}

TEST(FixedInt, Int256KeepsItsWrappingForms) {
  const auto a = FixedInt<4>::mul(-(static_cast<__int128>(1) << 126), static_cast<__int128>(3) << 60);
  EXPECT_EQ(to_mpz(a), -(mpz_class(3) << 186));
  const auto big = FixedInt<4>::from_i128(static_cast<__int128>(-5));
  EXPECT_EQ(to_mpz(big + FixedInt<4>::from_i64(7)), 2);
  EXPECT_EQ(to_mpz(big - FixedInt<4>::from_i64(7)), -12);
}

}  // namespace
}  // namespace korvo::geometry::kernel::fixed_int
