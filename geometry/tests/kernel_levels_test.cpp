// The interval and rational levels of the predicate ladder: outward rounding, the levels' edge
// cases, exact coordinates and their rounding to doubles, and non-finite input.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "kernel/interval.hpp"
#include "kernel_fixtures.hpp"
#include "kernel/rational.hpp"

namespace korvo::geometry::kernel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive subnormal is the step on either side of zero. Doubling it is exact, while
// half of it has no double, which the rounding cases at the bottom of the range rely on.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

using namespace fixtures;

// The line runs along (2, 0, 0) and the plane's normal is (0, 0, 1), so their dot product, D, is
// exactly 0. The tests below reuse this point to see how each level treats a vanishing
// denominator.
const ImplicitPoint kParallel = parallel_lpi();

// ---- Interval level ----

TEST(IntervalLevel, OutwardRounding) {
  using interval::next_down;
  using interval::next_up;
  using interval::RnInterval;
  struct Step {
    double x, up, down;
  };
  // The rows sit where a plain step through bit patterns would go wrong: both zeros must step to
  // the same neighbours, the largest finite value steps up to infinity, and an infinity stays put
  // when pushed further outward but comes back to the largest finite value inward.
  const Step steps[] = {
      {0.0, kTiny, -kTiny},
      {-0.0, kTiny, -kTiny},
      {1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0)},
      {-1.0, std::nextafter(-1.0, 0.0), std::nextafter(-1.0, -2.0)},
      {kTiny, 2 * kTiny, 0.0},
      {std::numeric_limits<double>::max(), kInf, std::nextafter(std::numeric_limits<double>::max(), 0.0)},
      {kInf, kInf, std::numeric_limits<double>::max()},
      {-kInf, -std::numeric_limits<double>::max(), -kInf},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(next_up(s.x), s.up) << s.x;
    EXPECT_EQ(next_down(s.x), s.down) << s.x;
  }
  // NaN compares unequal even to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(next_up(kNaN)));
  EXPECT_TRUE(std::isnan(next_down(kNaN)));

  // Even an exact product is widened by one step on each side, so 0 * 0 straddles zero and its
  // sign is undecided. A product at this level therefore cannot certify a zero.
  const RnInterval zero = RnInterval::mul({0, 0}, {0, 0});
  EXPECT_EQ(zero.lo, -kTiny);
  EXPECT_EQ(zero.hi, kTiny);
  EXPECT_EQ(zero.sign(), Sign::Undecided);
  const RnInterval two = RnInterval::mul({1, 1}, {2, 2});
  EXPECT_EQ(two.lo, next_down(2.0));
  EXPECT_EQ(two.hi, next_up(2.0));
  // With mixed signs the bounds come from different corners: the products are -3, -4, 6 and 8, so
  // the result runs from -4 to 8 before widening.
  const RnInterval mixed = RnInterval::mul({-1, 2}, {3, 4});
  EXPECT_EQ(mixed.lo, next_down(-4.0));
  EXPECT_EQ(mixed.hi, next_up(8.0));
  // A NaN corner product never replaces the running bounds: 0 * inf in the middle.
  const RnInterval inf_corner = RnInterval::mul({0, 1}, {1, kInf});
  // The four corners are 0, NaN, 1 and infinity. The upper bound must end at infinity, and
  // stepping that outward leaves it unchanged.
  EXPECT_EQ(inf_corner.hi, kInf);
  // A sign is given only when both bounds prove it. A NaN on either side gives no answer, Zero
  // needs both bounds to be zero, and a bound just one subnormal step past zero is already enough
  // for a strict sign.
  EXPECT_EQ((RnInterval{kNaN, 1.0}).sign(), Sign::Undecided);
  EXPECT_EQ((RnInterval{-1.0, kNaN}).sign(), Sign::Undecided);
  EXPECT_EQ((RnInterval{0.0, 0.0}).sign(), Sign::Zero);
  EXPECT_EQ((RnInterval{kTiny, 1.0}).sign(), Sign::Positive);
  EXPECT_EQ((RnInterval{-1.0, -kTiny}).sign(), Sign::Negative);
  EXPECT_EQ((RnInterval{-kTiny, 1.0}).sign(), Sign::Undecided);
}

TEST(IntervalLevel, Comparisons) {
  using interval::cmp_lex;
  // Two explicit points are the one pairing here that can answer Zero. The first differing
  // coordinate decides, so (1, 5, 5) is above (0, 9, 9), and 0.0 equals -0.0 because the
  // comparison is by value.
  EXPECT_EQ(cmp_lex(E(1, 2, 3), E(1, 2, 3)), Sign::Zero);
  EXPECT_EQ(cmp_lex(E(0, 0, 0), E(0, 0, 1)), Sign::Negative);
  EXPECT_EQ(cmp_lex(E(1, 5, 5), E(0, 9, 9)), Sign::Positive);
  EXPECT_EQ(cmp_lex(E(0.0, 1, 1), E(-0.0, 1, 1)), Sign::Zero);
  // An implicit point never compares equal at this level, even with the point it is.
  EXPECT_EQ(cmp_lex(vertical_lpi(1, 2, 0), E(1, 2, 0)), Sign::Undecided);
  EXPECT_EQ(cmp_lex(E(1, 2, 0), vertical_lpi(1, 2, 0)), Sign::Undecided);
  EXPECT_EQ(cmp_lex(vertical_lpi(1, 2, 0), E(2, 0, 0)), Sign::Negative);
  EXPECT_EQ(cmp_lex(E(2, 0, 0), vertical_lpi(1, 2, 0)), Sign::Positive);
  EXPECT_EQ(cmp_lex(vertical_lpi(1, 2, 0), E(1, 3, 0)), Sign::Undecided);  // x ties: it ends there
  // A strict gap in x, 3 against 1, settles the order. With equal x the widened intervals overlap,
  // and the larger z of the next case is not consulted, since going on would assume a tie that was
  // not proved.
  EXPECT_EQ(cmp_lex(axis_tpi(3, 2, 3), vertical_lpi(1, 2, 0)), Sign::Positive);
  EXPECT_EQ(cmp_lex(axis_tpi(1, 2, 3), vertical_lpi(1, 2, 0)), Sign::Undecided);  // equal x
  EXPECT_EQ(interval::cmp_along(vertical_lpi(1, 2, 0), E(1, 2, 5), {0, 0, 1}), Sign::Negative);
  EXPECT_EQ(interval::cmp_along(E(1, 2, 5), vertical_lpi(1, 2, 0), {0, 0, 1}), Sign::Positive);
  // A zero direction makes the exact difference 0, which the outward rounding turns into an
  // interval around zero, even for two explicit points.
  EXPECT_EQ(interval::cmp_along(E(1, 2, 5), E(1, 2, 6), {0, 0, 0}), Sign::Undecided);
}

TEST(IntervalLevel, LinePlanePoint) {
  // The z axis meets the plane z = 0 at the origin. The normal is (0, 0, 1) and the line's
  // direction is (0, 0, 2), so D = 2, and the interval must enclose that value.
  const ImplicitPoint p = ImplicitPoint::make_lpi({0, 0, -1}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  const interval::IntervalLambda l = interval::lambda_of(p);
  EXPECT_LE(l.den.lo, 2.0);
  EXPECT_GE(l.den.hi, 2.0);
  EXPECT_EQ(interval::indirect_orient3d(l, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}), Sign::Undecided);  // on that plane
  // The origin lies below the plane z = 1. With a - d = (0, 0, -1) and (b - d) x (c - d) = (0, 0,
  // 1) the determinant is -1; swapping two points of the triangle flips the sign.
  EXPECT_EQ(interval::indirect_orient3d(l, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), Sign::Negative);
  EXPECT_EQ(interval::indirect_orient3d(l, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}), Sign::Positive);
  // A line parallel to its plane: D holds zero, every predicate is undecided.
  const interval::IntervalLambda lp = interval::lambda_of(kParallel);
  EXPECT_EQ(lp.den.sign(), Sign::Undecided);
  EXPECT_EQ(interval::indirect_orient3d(lp, {1, 0, 5}, {0, 1, 5}, {0, 0, 5}), Sign::Undecided);
  EXPECT_EQ(interval::indirect_orient2d(lp, {5, 0, 0}, {0, 5, 0}, 2), Sign::Undecided);
  EXPECT_EQ(interval::cmp_lex(kParallel, E(100, 100, 100)), Sign::Undecided);
  EXPECT_EQ(interval::cmp_along(kParallel, E(100, 100, 100), {1, 0, 0}), Sign::Undecided);
  // The degenerate point is tried as first and then as middle argument, because one undecided
  // denominator must leave the whole answer open wherever it stands.
  EXPECT_EQ(interval::orient2d_2i(kParallel, vertical_lpi(1, 2, 0), {9, 9, 9}, 2), Sign::Undecided);
  EXPECT_EQ(interval::orient2d_3i(vertical_lpi(1, 2, 0), kParallel, vertical_lpi(3, 2, 0), 2), Sign::Undecided);
  // The three-plane point (1, 2, 3).
  const interval::IntervalLambda lt = interval::lambda_of(axis_tpi(1, 2, 3));
  // Coordinate k is num[k] / den, here k + 1 with D = 1. The bounds are positive, so lo / hi is
  // the smallest quotient and hi / lo the largest. The tolerance absorbs the rounding of these
  // plain divisions; the checks demand containment and set no limit on the interval's width.
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(lt.num[k].lo / lt.den.hi, k + 1.0 + 1e-9);
    EXPECT_GE(lt.num[k].hi / lt.den.lo, k + 1.0 - 1e-9);
  }
  // Dropping axis 2 leaves (0, 0), (1, 0) and (0, 1), a counterclockwise turn; the heights 3, 0
  // and 7 must have no effect. Exchanging the last two points reverses the turn.
  EXPECT_EQ(interval::orient2d_3i(axis_tpi(0, 0, 3), vertical_lpi(1, 0, 0), axis_tpi(0, 1, 7), 2), Sign::Positive);
  EXPECT_EQ(interval::orient2d_3i(axis_tpi(0, 0, 3), axis_tpi(0, 1, 7), vertical_lpi(1, 0, 0), 2), Sign::Negative);
}

// The three-plane lambda shares the minors of Cramer's four determinants; each bound must be the one
// idet3 gives for that determinant (a shared minor taken with the wrong sign or column shows here
// even where the enclosure would still hold the point). Planes through random points, also with
// one coordinate infinite.
TEST(IntervalLevel, ThreePlaneLambdaIsCramersRule) {
  // The fixed seed makes a failing case number reproducible.
  std::mt19937_64 rng(31);
  const auto same = [](const interval::RnInterval& a, const interval::RnInterval& b) {
    // An infinite coordinate can leave NaN bounds on both sides, and those have to count as a
    // match, which == alone would deny.
    const auto eq = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; };
    return eq(a.lo, b.lo) && eq(a.hi, b.hi);
  };
  for (int i = 0; i < 2000; ++i) {
    std::array<Point3, 9> pts;
    for (Point3& p : pts) {
      // The cast to a signed type comes before the subtraction, since an unsigned difference would
      // wrap. Numerators run from -2000 to 2000, and dividing by 7 gives mostly inexact doubles,
      // so rounding really takes part in the comparison.
      for (double& c : p) c = static_cast<double>(static_cast<std::int64_t>(rng() % 4001) - 2000) / 7.0;
    }
    if (i % 10 == 0) pts[rng() % 9][rng() % 3] = kInf;
    const interval::IntervalLambda l = interval::tpi_lambda(pts);
    const interval::IntervalPlane a = interval::tpi_plane(pts[0], pts[1], pts[2]);
    const interval::IntervalPlane b = interval::tpi_plane(pts[3], pts[4], pts[5]);
    const interval::IntervalPlane c = interval::tpi_plane(pts[6], pts[7], pts[8]);
    ASSERT_TRUE(same(l.den, interval::idet3(a.normal, b.normal, c.normal))) << "case " << i;
    for (int k = 0; k < 3; ++k) {
      // Cramer's rule for coordinate k replaces column k of the three normals with the plane
      // offsets. Fresh copies are taken for each k, so that a column replaced earlier does not
      // carry over into the next determinant.
      interval::IntervalTriple ra = a.normal, rb = b.normal, rc = c.normal;
      ra[k] = a.offset, rb[k] = b.offset, rc[k] = c.offset;
      ASSERT_TRUE(same(l.num[k], interval::idet3(ra, rb, rc))) << "case " << i << " column " << k;
    }
  }
}

// ---- Rational level ----

TEST(RationalLevel, ExactConversion) {
  const auto v = rational::vec({0.1, -0.0, 1e300});
  ASSERT_TRUE(v);
  // The double nearest to 0.1 is 3602879701896397 / 2^55, so the conversion must keep that
  // denominator and differ from 1/10. The value 1e300 is an integer of 997 bits and keeps
  // denominator 1.
  EXPECT_EQ((*v)[0].get_den(), mpz_class(1) << 55);
  EXPECT_NE((*v)[0], mpq_class(1, 10));
  EXPECT_EQ((*v)[1], 0);
  EXPECT_EQ((*v)[2].get_den(), 1);
  EXPECT_EQ(mpz_sizeinbase((*v)[2].get_num().get_mpz_t(), 2), 997u);
}

TEST(RationalLevel, NearestDouble) {
  using rational::Rational;
  using rational::to_f64;
  EXPECT_EQ(to_f64(Rational(1, 10)), 0.1);  // GMP's own conversion truncates to the double below
  EXPECT_EQ(to_f64(Rational(-1, 10)), -0.1);
  EXPECT_EQ(to_f64(Rational(1, 3)), 1.0 / 3.0);
  EXPECT_EQ(to_f64(Rational(2, 3)), 2.0 / 3.0);
  const mpz_class two53 = mpz_class(1) << 53;
  EXPECT_EQ(to_f64(Rational(two53 + 1)), 0x1p53);  // tie, even
  // 2^53 + 3 lies halfway between 2^53 + 2 and 2^53 + 4, and the even significand is the upper
  // one. Together with the tie above, which goes down, this rules out a fixed direction for ties.
  EXPECT_EQ(to_f64(Rational(two53 + 3)), 0x1p53 + 4);
  EXPECT_EQ(to_f64(Rational(0)), 0.0);
  // Subnormals and the ends of the range.
  Rational tiny = *rational::from_f64(kTiny);
  EXPECT_EQ(to_f64(tiny), kTiny);
  EXPECT_EQ(to_f64(tiny / 2), 0.0);            // a tie with zero: even
  EXPECT_EQ(to_f64(tiny * 3 / 2), 2 * kTiny);  // a tie between 1 and 2 steps: even
  EXPECT_EQ(to_f64(tiny * 5 / 4), kTiny);
  EXPECT_EQ(to_f64(tiny / 3), 0.0);
  const Rational big = *rational::from_f64(std::numeric_limits<double>::max());
  EXPECT_EQ(to_f64(big), std::numeric_limits<double>::max());
  // Values beyond the largest double become an infinity of the same sign, not the largest finite
  // value.
  EXPECT_EQ(to_f64(big * 2), kInf);
  EXPECT_EQ(to_f64(-big * 2), -kInf);
  // Random quotients: the result is within half an ulp, checked exactly.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    // With a 64-bit long the shifts keep both parts non-negative, and the | 1 keeps the
    // denominator from being zero. The quotient stays below 2^102, so the rounded double and its
    // neighbours are finite and the dereferences below hold a value.
    Rational q(mpz_class(static_cast<long>(rng() >> 2)) * (mpz_class(1) << static_cast<mp_bitcnt_t>(rng() % 40)),
               mpz_class(static_cast<long>((rng() >> 3) | 1)));
    // GMP expects canonical fractions in its arithmetic, and building one from a numerator and
    // denominator does not reduce it.
    q.canonicalize();
    const double d = to_f64(q);
    // The exact error must not exceed that of either neighbouring double. A tie passes in both
    // directions here, so only the fixed cases above check the choice of the even one.
    const Rational err = abs(q - *rational::from_f64(d));
    const Rational up = abs(q - *rational::from_f64(std::nextafter(d, kInf)));
    const Rational down = abs(q - *rational::from_f64(std::nextafter(d, -kInf)));
    ASSERT_LE(err, up);
    ASSERT_LE(err, down);
  }
}

TEST(RationalLevel, ExactPoints) {
  // The dereference requires finite input; point_of returns nothing otherwise.
  const auto pt = [](const ImplicitPoint& p) { return *rational::point_of(p); };
  using T = rational::Triple;
  EXPECT_EQ(pt(ImplicitPoint::make_lpi({0, 0, -1}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0})), (T{0, 0, 0}));
  // The line is not cut to its two points: they span z = -1 to 1, and the plane z = 5 is reached
  // at parameter 6 / 2 = 3.
  EXPECT_EQ(pt(ImplicitPoint::make_lpi({0, 0, -1}, {0, 0, 1}, {0, 0, 5}, {1, 0, 5}, {0, 1, 5})), (T{0, 0, 5}));
  EXPECT_EQ(pt(kParallel), (T{1, 0, 1}));  // the midpoint of p and q
  EXPECT_EQ(pt(axis_tpi(1, 2, 3)), (T{1, 2, 3}));
  const ImplicitPoint parallel_planes = ImplicitPoint::make_tpi(
      {Point3{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {1, 0, 3}, {0, 1, 3}});
  EXPECT_EQ(pt(parallel_planes), (T{mpq_class(1, 3), mpq_class(1, 3), 1}));  // the first plane's centroid
  EXPECT_EQ(pt(E(0.5, -2, 3)), (T{mpq_class(1, 2), -2, 3}));
}

TEST(RationalLevel, DegenerateAndCoincidentPoints) {
  // Predicates answer Zero for a degenerate point instead of using its substitute coordinates. The
  // midpoint (1, 0, 1) is off the plane z = 0 and has a smaller x than (7, 7, 7), so using it
  // would give a strict sign here and in cmp_lex below.
  EXPECT_EQ(rational::orient3d_points(kParallel, E(0, 0, 0), E(1, 0, 0), E(0, 1, 0)), Sign::Zero);
  EXPECT_EQ(rational::orient3d_points(E(5, 5, 5), E(0, 0, 0), kParallel, E(0, 1, 0)), Sign::Zero);
  // Coincident points, which the interval level leaves undecided, compare equal here, whichever
  // way each one is constructed.
  EXPECT_EQ(rational::cmp_lex(vertical_lpi(1, 2, 0), E(1, 2, 0)), Sign::Zero);
  EXPECT_EQ(rational::cmp_lex(E(1, 2, 0), vertical_lpi(1, 2, 0)), Sign::Zero);
  EXPECT_EQ(rational::cmp_lex(vertical_lpi(1, 2, 0), axis_tpi(1, 2, 0)), Sign::Zero);
  EXPECT_EQ(rational::cmp_lex(kParallel, E(7, 7, 7)), Sign::Zero);
  EXPECT_EQ(rational::cmp_along(kParallel, E(7, 7, 7), {1, 1, 1}), Sign::Zero);
  EXPECT_EQ(rational::orient2d_2i(kParallel, E(1, 2, 3), {4, 0, 0}, 2), Sign::Zero);
  EXPECT_EQ(rational::orient2d_3i(E(1, 2, 3), kParallel, E(4, 0, 0), 2), Sign::Zero);
  EXPECT_EQ(rational::lpi_orient3d(kParallel.lpi_points(), {1, 0, 5}, {0, 1, 5}, {0, 0, 5}), Sign::Zero);
  EXPECT_EQ(rational::lpi_orient3d(vertical_lpi(1, 2, 0).lpi_points(), {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), Sign::Negative);
  // Projected along z, a - c = (-3, -2) and b - c = (-4, -4), so the determinant is 12 - 8 = 4.
  EXPECT_EQ(rational::tpi_orient2d(axis_tpi(1, 2, 3).tpi_points(), {0, 0, 0}, {4, 4, 0}, 2), Sign::Positive);
  EXPECT_EQ(rational::cmp_lex(axis_tpi(1, 2, 3), axis_tpi(1, 2, 4)), Sign::Negative);
  EXPECT_EQ(rational::cmp_along(axis_tpi(1, 2, 3), axis_tpi(1, 2, 4), {0, 0, -1}), Sign::Positive);
  EXPECT_EQ(rational::orient3d_exact_pt({1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}), Sign::Positive);
  // The x coordinate 1/3 has no exact double, so this entry point takes rational coordinates and
  // finds the point exactly on the line y = 0.
  EXPECT_EQ(rational::orient2d_exact_pt({mpq_class(1, 3), 0, 0}, {0, 0, 0}, {1, 0, 0}, 2), Sign::Zero);
}

TEST(RationalLevel, NonFiniteInputAnswersZeroAndCounts) {
  // The counter is shared state held by reference, so its starting value is copied and only the
  // difference is checked. It also separates a Zero caused by non-finite input from a true one,
  // which the returned sign cannot do.
  std::uint64_t& count = rational::nonfinite_count();
  const std::uint64_t before = count;
  EXPECT_FALSE(rational::from_f64(kNaN));
  EXPECT_FALSE(rational::from_f64(-kInf));
  EXPECT_FALSE(rational::vec({0, kInf, 0}));
  const ImplicitPoint bad = ImplicitPoint::make_lpi({0, 0, kNaN}, {0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_FALSE(rational::lambda_of(bad));
  EXPECT_FALSE(rational::point_of(bad));
  EXPECT_FALSE(rational::lpi_point(bad.lpi_points()));
  EXPECT_FALSE(rational::tpi_point(axis_tpi(kInf, 1, 1).tpi_points()));
  EXPECT_EQ(rational::cmp_lex(bad, E(0, 0, 0)), Sign::Zero);
  // The points are finite here; a non-finite direction alone is enough to give Zero and be
  // counted.
  EXPECT_EQ(rational::cmp_along(E(0, 0, 0), E(1, 1, 1), {kNaN, 0, 0}), Sign::Zero);
  EXPECT_EQ(rational::orient3d_points(E(kInf, 0, 0), E(0, 0, 0), E(1, 0, 0), E(0, 1, 0)), Sign::Zero);
  EXPECT_EQ(rational::orient2d_2i(E(0, 0, 0), E(1, 0, 0), {0, kNaN, 0}, 2), Sign::Zero);
  // Each of the eleven calls above must count exactly once, even where a predicate handles several
  // points. Adding a call to this test changes the expected number.
  EXPECT_EQ(count - before, 11u);
}

}  // namespace
}  // namespace korvo::geometry::kernel
