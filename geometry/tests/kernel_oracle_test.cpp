// Every level of the predicate ladder against an independent exact oracle: implicit points solved
// to exact coordinates by division, then plain determinants (a degenerate point answers zero).
// Each decided level and instance, the ladder and its charge, every present cached lambda and the
// double coordinates made from fixed-point lambdas are checked on the question families of the
// fuzz target. KORVO_ORACLE_CASES sets the questions per kind (20000 by default).
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "kernel/fixed/instances.hpp"
#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/interval.hpp"
#include "kernel/ladder_trace.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "kernel_fixtures.hpp"
#include "kernel_oracle.hpp"
#include "kernel_questions.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace korvo::geometry::kernel {
namespace {

using oracle::Exact3;
using oracle::Q;
using oracle::Solved;
using oracle::solve;
using questions::Op;

// ---- Question source ----

class RandomBytes {
 public:
  // The seed fixes the whole byte stream, because the standard defines the output of this engine
  // exactly. A failing question therefore comes back on the next run with the same seed.
  explicit RandomBytes(std::uint64_t seed) : rng_(seed) {}
  std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

 private:
  std::mt19937_64 rng_;
};

// Reads the environment on each call. An unset, non-numeric, zero or negative value falls back to
// 20000, and strtol stops at the first non-digit, so "500x" counts as 500.
std::size_t cases_per_kind() {
  if (const char* env = std::getenv("KORVO_ORACLE_CASES")) {
    const long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<std::size_t>(v);
  }
  return 20000;
}

// Passes on only the points the operation reads: four for Orient3d, three for the 2D orientations,
// two for the comparisons. The axis and w go only to the predicates that take them.
Sign ask_ladder(const questions::Question& q) {
  switch (q.op) {
    case Op::Orient3d:
      return predicates::orient3d(q.p[0], q.p[1], q.p[2], q.p[3]);
    case Op::Orient2d:
      return predicates::orient2d(q.p[0], q.p[1], q.p[2], q.axis);
    case Op::Orient2dAny:
      return predicates::orient2d_any(q.p[0], q.p[1], q.p[2], q.axis);
    case Op::CmpLex:
      return predicates::cmp_lex_ladder(q.p[0], q.p[1]);
    case Op::CmpAlong:
      return predicates::cmp_along_ladder(q.p[0], q.p[1], q.w);
  }
  // Reached only for a value outside the five operations. The test asserts that the ladder never
  // answers Undecided, so such a value fails there and does not pass silently.
  return Sign::Undecided;
}

// True when the value lies on the grid of 2^-g within the conversion bound.
bool on_grid(double c, double scale) {
  // The scale is a power of two, so the product is exact unless it overflows, which isfinite then
  // catches along with NaN. With scale 2^16, 0.5 becomes 32768 and passes, while 2^-17 becomes 0.5
  // and fails. The 9e18 limit sits just under 2^63, so a passing value fits a signed 64-bit
  // integer.
  const double s = c * scale;
  return std::isfinite(s) && std::trunc(s) == s && std::fabs(s) < 9e18;
}

// Looks only at the first count points, since the remaining slots play no part in the answer. The
// direction w matters for CmpAlong alone.
bool all_on_grid(const questions::Question& q, std::size_t count, double scale) {
  for (std::size_t k = 0; k < count; ++k) {
    for (const Point3& p : q.p[k].defining_points()) {
      for (double c : p) {
        if (!on_grid(c, scale)) return false;
      }
    }
  }
  if (q.op == Op::CmpAlong) {
    for (double c : q.w) {
      if (!on_grid(c, scale)) return false;
    }
  }
  return true;
}

std::string describe(const questions::Question& q) {
  std::string out = "op " + std::to_string(static_cast<int>(q.op)) + " axis " + std::to_string(q.axis) + ":";
  for (std::size_t k = 0; k < 4; ++k) {
    out += " [" + std::to_string(static_cast<int>(q.p[k].kind));
    for (const Point3& p : q.p[k].defining_points()) {
      // Hexadecimal floats print each finite coordinate exactly, so a failing question can be
      // rebuilt bit for bit. One takes at most 24 characters, so three of them with the
      // punctuation fit in 96.
      char buf[96];
      std::snprintf(buf, sizeof buf, " (%a %a %a)", p[0], p[1], p[2]);
      out += buf;
    }
    out += "]";
  }
  return out;
}

// Doubles from fixed-point lambdas: within two units in the last place of the exact value, and the
// exact value itself when it lies on the 2^-36 grid (below 2^10 in magnitude).
void check_materialized(const std::optional<Point3>& got, const Exact3& want, const std::string& what) {
  // An absent conversion is accepted here; only a value that was produced is held to the bounds.
  if (!got) return;
  for (int k = 0; k < 3; ++k) {
    const double w = rational::to_f64(want[k]);
    const double ulp = std::fabs(std::nextafter(w, HUGE_VAL) - w);
    EXPECT_LE(std::fabs((*got)[k] - w), 2 * std::max(ulp, std::numeric_limits<double>::denorm_min())) << what;
    // The product is an exact rational, so a denominator of 1 means the value is a multiple of
    // 2^-36: 0.75 passes, 1/3 does not. Below 2^10 such a value needs at most 46 bits, fits a
    // double exactly, and leaves no room for rounding.
    const Q scaled = want[k] * Q(mpz_class(1) << 36);
    if (scaled.get_den() == 1 && std::fabs(w) < 1024.0) {
      EXPECT_EQ((*got)[k], w) << what << " (on the 2^-36 grid)";
    }
  }
}

// The cached-lambda paths of one question's points: lambdas, their comparisons and conversions.
void check_cached(const questions::Question& q, const std::array<std::optional<Solved>, 4>& solved, std::size_t count,
                  const std::optional<Sign>& want) {
  // Slots from count onwards stay empty, and the presence tests further down rely on that.
  std::array<std::optional<fixed::CachedLambda>, 4> cached;
  std::array<interval::IntervalLambda, 4> iv;
  for (std::size_t k = 0; k < count; ++k) {
    const ImplicitPoint& p = q.p[k];
    cached[k] = fixed::cached_lambda(p);
    iv[k] = interval::lambda_of(p);
    const auto& c = cached[k];
    if (!solved[k]) {
      continue;  // non-finite: no lambda can exist
    }
    const bool w_grid = std::all_of(p.defining_points().begin(), p.defining_points().end(), [](const Point3& x) {
      return on_grid(x[0], 0x1p16) && on_grid(x[1], 0x1p16) && on_grid(x[2], 0x1p16);
    });
    // Presence is demanded only for nondegenerate points on the 2^-16 grid. Elsewhere a missing
    // lambda is a legitimate refusal and the point is passed over.
    if (w_grid && !solved[k]->degenerate) {
      EXPECT_TRUE(c) << "no cached lambda on the 2^16 grid: " << describe(q);
    }
    if (!c) continue;
    EXPECT_FALSE(solved[k]->degenerate) << describe(q);
    EXPECT_EQ(c->den.sign_byte(), Sign::Positive);
    // EXPECT records a failure without stopping, so this skip keeps a degenerate point from
    // reaching the division by its denominator.
    if (solved[k]->degenerate) continue;
    auto to_q = [](const fixed_int::FixedInt<8>& v) {
      // mpz_import reads unsigned words, so the sign is taken off first and put back on the
      // result. The limbs go in least significant first, eight words of eight bytes.
      const auto mag = v.is_negative() ? fixed_int::negate(v) : v;
      mpz_class z;
      mpz_import(z.get_mpz_t(), 8, -1, 8, 0, 0, mag.limbs.data());
      return v.is_negative() ? Q(-z) : Q(z);
    };
    // The numerators carry 16 more fractional bits than the denominator, so a coordinate is num /
    // (den * 2^16): num 98304 over den 1 is 1.5.
    const Q den = to_q(c->den) * 65536;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(to_q(c->num[i]) / den, solved[k]->x[i]) << describe(q);
    check_materialized(fixed::materialize::point_to_f64_from_lam(*c), solved[k]->x, "from_lam " + describe(q));
    check_materialized(fixed::materialize::point_to_f64(p), solved[k]->x, "point_to_f64 " + describe(q));
    // The ball, when it has one, holds the exact point.
    const interval::Ball b = interval::ball_of(iv[k]);
    // NaN is the one value unequal to itself, so this detects a missing ball before its numbers
    // reach GMP, which cannot represent NaN. The containment test then runs in rationals and adds
    // no rounding of its own.
    if (b.mid[0] == b.mid[0]) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_LE(abs(Q(b.mid[i]) - solved[k]->x[i]), Q(b.rad[i])) << "ball_of " << describe(q);
      }
    }
  }
  // Everything below dereferences want, while the checks above need only the solved points.
  if (!want) return;
  if (q.op == Op::CmpLex) {
    const Sign s = interval::cmp_lex_from_lam_iv(iv[0], iv[1]);
    // A filter may abstain, but it may not give a wrong sign. The same rule is applied to each
    // direct filter call below.
    if (s != Sign::Undecided) {
      EXPECT_EQ(s, *want) << "cmp_lex_from_lam_iv " << describe(q);
    }
    if (cached[0] && cached[1]) {
      const Sign f = fixed::cmp_lex_from_lam(*cached[0], *cached[1]);
      if (f != Sign::Undecided) {
        EXPECT_EQ(f, *want) << "cmp_lex_from_lam " << describe(q);
      }
      // This form receives lambdas the caller already holds and is still a full ladder, so
      // Undecided is not excused here.
      EXPECT_EQ(predicates::cmp_lex_ladder(q.p[0], q.p[1], iv[0], iv[1], cached[0], cached[1]), *want) << describe(q);
    }
  }
  if (q.op == Op::Orient2d || q.op == Op::Orient2dAny) {
    const Sign s = interval::orient2d_from_lam_iv(iv[0], iv[1], iv[2], q.axis);
    if (s != Sign::Undecided) {
      EXPECT_EQ(s, *want) << "orient2d_from_lam_iv " << describe(q);
    }
    const Sign b = interval::orient2d_balls(interval::ball_of(iv[0]), interval::ball_of(iv[1]),
                                            interval::ball_of(iv[2]), q.axis);
    if (b != Sign::Undecided) {
      EXPECT_EQ(b, *want) << "orient2d_balls " << describe(q);
    }
    if (cached[0] && cached[1] && cached[2]) {
      const Sign f = fixed::orient2d_from_lam(*cached[0], *cached[1], *cached[2], q.axis);
      if (f != Sign::Undecided) {
        EXPECT_EQ(f, *want) << "orient2d_from_lam " << describe(q);
      }
    }
  }
}

class Oracle : public ::testing::TestWithParam<Op> {};

TEST_P(Oracle, EveryDecidedLevelAgrees) {
  const Op op = GetParam();
  // Mixing the operation into the seed gives each kind its own repeatable stream.
  RandomBytes bytes(0x5eed0000 + static_cast<std::uint64_t>(op));
  questions::Builder<RandomBytes> build(bytes);
  const std::size_t n = cases_per_kind();
  std::size_t finite = 0, undecided_fixed = 0;
  std::array<std::size_t, ladder_trace::kLevelCount> decided{};
  for (std::size_t i = 0; i < n; ++i) {
    questions::Question q = build.question();
    // The operation chosen by the builder is overwritten, so every question in this run counts
    // towards the kind under test.
    q.op = op;
    const std::size_t count = op == Op::Orient3d ? 4 : (op == Op::CmpLex || op == Op::CmpAlong) ? 2 : 3;
    std::array<std::optional<Solved>, 4> solved;
    for (std::size_t k = 0; k < count; ++k) solved[k] = solve(q.p[k]);
    const std::optional<Sign> want = oracle::oracle(q);
    // The trace is taken before the counters are read, so any charge it makes itself stays out of
    // the differences below.
    const ladder_trace::Trace t = ladder_trace::trace(op, q.p.data(), q.axis, q.w);
    const std::uint64_t count_before = budget::count(), elem_before = budget::elem_count();
    const Sign got = ask_ladder(q);
    // The counters are running totals, so only their growth across this one ladder call is
    // compared with the charge the trace predicts.
    ASSERT_EQ(budget::count() - count_before, t.charge) << describe(q);
    ASSERT_EQ(budget::elem_count() - elem_before, t.charge) << describe(q);
    ASSERT_NE(got, Sign::Undecided) << describe(q);
    ASSERT_EQ(got, t.ladder) << describe(q);
    // Without an exact answer there is no sign to compare with, so only the rational level's fixed
    // reply of Zero is checked. The ladder has already been held to a decided answer that matches
    // the trace.
    if (!want) {
      EXPECT_EQ(t.rational, Sign::Zero) << describe(q);
      continue;
    }
    ++finite;
    ++decided[static_cast<std::size_t>(t.decided_by)];
    ASSERT_EQ(got, *want) << describe(q);
    ASSERT_EQ(t.rational, *want) << describe(q);
    if (t.has_levels) {
      if (t.interval != Sign::Undecided) {
        ASSERT_EQ(t.interval, *want) << "interval " << describe(q);
      }
      // Entries 0 to 2 work on the 2^-16 grid and entries 3 to 6 on the 2^-36 grid, the split used
      // by the refusal checks below.
      for (std::size_t k = 0; k < 7; ++k) {
        if (t.instances[k] != Sign::Undecided) {
          ASSERT_EQ(t.instances[k], *want) << "instance " << k << " " << describe(q);
        }
      }
      // Off-grid coordinates are refused by every instance of that grid (comparisons may decide on
      // an earlier axis before they read one).
      if (op != Op::CmpLex) {
        if (!all_on_grid(q, count, 0x1p16)) {
          for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(t.instances[k], Sign::Undecided) << describe(q);
        }
        if (!all_on_grid(q, count, 0x1p36)) {
          for (std::size_t k = 3; k < 7; ++k) ASSERT_EQ(t.instances[k], Sign::Undecided) << describe(q);
        }
      }
      // Counts questions that passed through every filter to the rational level. The total is
      // reported as a test property and has no bound.
      if (t.decided_by == ladder_trace::Level::Rational && t.interval == Sign::Undecided) ++undecided_fixed;
    }
    check_cached(q, solved, count, want);
    // Stops at the first question with a failed EXPECT, so one defect does not flood the log with
    // thousands of repeats.
    if (HasFailure()) break;
  }
  // The families must reach the levels they are meant to exercise.
  EXPECT_GT(finite, n / 2);
  // With fewer than 1000 questions an Orient3d run is not required to reach W256; the other kinds
  // must reach it at any size.
  if (op != Op::Orient3d || n >= 1000) {
    EXPECT_GT(decided[static_cast<std::size_t>(ladder_trace::Level::W256)], 0u);
  }
  RecordProperty("undecided_by_fixed", std::to_string(undecided_fixed));
}

// The table is indexed by the numeric value of Op, so its order has to follow the enum. The test
// framework also needs the names to be unique and alphanumeric.
std::string kind_name(const ::testing::TestParamInfo<Op>& kind) {
  static constexpr const char* kNames[] = {"Orient3d", "Orient2d", "Orient2dAny", "CmpLex", "CmpAlong"};
  return kNames[static_cast<int>(kind.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, Oracle,
                         ::testing::Values(Op::Orient3d, Op::Orient2d, Op::Orient2dAny, Op::CmpLex, Op::CmpAlong),
                         kind_name);

}  // namespace
}  // namespace korvo::geometry::kernel
