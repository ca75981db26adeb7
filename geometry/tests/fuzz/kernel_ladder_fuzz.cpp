// Fuzz target: the predicate ladder on questions built from the input bytes (values of every kind
// on and off both grids, at the conversion bounds, signed zeros, subnormals, 1e300, NaN and
// infinities; points exactly on a degeneracy, one ulp off it, or degenerate). Every decided level
// and fixed-point instance must agree with the rational level, the ladder must answer the first
// decided level and charge as it says, off-grid questions must be refused by that grid's instances,
// and the cached-lambda paths must agree too. Questions with a NaN or an infinity only have to
// answer within {0, 1, 2, 255}, the rational level 1, the ladder within {0, 1, 2}.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "kernel/fixed/level.hpp"
#include "kernel/fixed/materialize.hpp"
#include "kernel/interval.hpp"
#include "kernel/ladder_trace.hpp"
#include "kernel/predicates.hpp"
#include "kernel/rational.hpp"
#include "kernel_questions.hpp"
#include "korvo/geometry/kernel/budget.hpp"

namespace {

using namespace korvo::geometry::kernel;
using questions::Op;

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid(Sign s) { return s == Sign::Negative || s == Sign::Zero || s == Sign::Positive || s == Sign::Undecided; }
bool decided(Sign s) { return s == Sign::Negative || s == Sign::Zero || s == Sign::Positive; }
// A level's answer is consistent with the exact one when it is undecided or equal.
bool agrees(Sign level, Sign exact) { return level == Sign::Undecided || level == exact; }

bool on_grid(double c, double scale) {
  const double s = c * scale;
  return std::isfinite(s) && std::trunc(s) == s && std::fabs(s) < 9e18;
}

bool question_on_grid(const questions::Question& q, std::size_t count, double scale) {
  for (std::size_t k = 0; k < count; ++k) {
    for (const Point3& p : q.p[k].defining_points()) {
      if (!on_grid(p[0], scale) || !on_grid(p[1], scale) || !on_grid(p[2], scale)) return false;
    }
  }
  return q.op != Op::CmpAlong || (on_grid(q.w[0], scale) && on_grid(q.w[1], scale) && on_grid(q.w[2], scale));
}

Sign ask(const questions::Question& q) {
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
  return Sign::Undecided;
}

// Doubles made from a fixed-point lambda lie within two units in the last place of the exact point.
void check_near(const std::optional<Point3>& got, const rational::Triple& exact) {
  if (!got) return;
  for (int k = 0; k < 3; ++k) {
    const double w = rational::to_f64(exact[static_cast<std::size_t>(k)]);
    const double ulp = std::max(std::fabs(std::nextafter(w, HUGE_VAL) - w), std::numeric_limits<double>::denorm_min());
    check(std::fabs((*got)[static_cast<std::size_t>(k)] - w) <= 2 * ulp);
  }
}

void check_question(const questions::Question& q) {
  const std::size_t count = q.op == Op::Orient3d ? 4 : (q.op == Op::CmpLex || q.op == Op::CmpAlong) ? 2 : 3;
  bool finite = q.op != Op::CmpAlong || finite3(q.w);
  for (std::size_t k = 0; k < count; ++k) finite = finite && q.p[k].finite();

  const ladder_trace::Trace t = ladder_trace::trace(q.op, q.p.data(), q.axis, q.w);
  const std::uint64_t count_before = budget::count(), elem_before = budget::elem_count();
  const Sign got = ask(q);
  check(budget::count() - count_before == t.charge && budget::elem_count() - elem_before == t.charge);
  check(decided(got) && got == t.ladder);
  check(valid(t.interval) && decided(t.rational));
  for (Sign s : t.instances) check(valid(s));
  if (!finite) {
    check(t.rational == Sign::Zero);
    return;
  }
  check(got == t.rational);
  if (t.has_levels) {
    check(agrees(t.interval, t.rational));
    for (Sign s : t.instances) check(agrees(s, t.rational));
    if (q.op != Op::CmpLex) {
      if (!question_on_grid(q, count, 0x1p16)) check(std::all_of(t.instances.begin(), t.instances.begin() + 3, [](Sign s) { return s == Sign::Undecided; }));
      if (!question_on_grid(q, count, 0x1p36)) check(std::all_of(t.instances.begin() + 3, t.instances.end(), [](Sign s) { return s == Sign::Undecided; }));
    }
  }

  // The cached-lambda paths of the engine's interner.
  std::array<std::optional<fixed::CachedLambda>, 4> cached;
  std::array<interval::IntervalLambda, 4> iv;
  for (std::size_t k = 0; k < count; ++k) {
    cached[k] = fixed::cached_lambda(q.p[k]);
    iv[k] = interval::lambda_of(q.p[k]);
    if (cached[k]) check(cached[k]->den.sign_byte() == Sign::Positive);
    const auto exact = rational::lambda_of(q.p[k]);
    if (!exact || rational::sign_of(exact->den) == Sign::Zero) {
      check(!cached[k]);
      continue;
    }
    const auto point = rational::point_of(q.p[k]);
    check_near(fixed::materialize::point_to_f64(q.p[k]), *point);
    if (cached[k]) check_near(fixed::materialize::point_to_f64_from_lam(*cached[k]), *point);
  }
  if (q.op == Op::CmpLex) {
    check(agrees(interval::cmp_lex_from_lam_iv(iv[0], iv[1]), t.rational));
    if (cached[0] && cached[1]) {
      check(agrees(fixed::cmp_lex_from_lam(*cached[0], *cached[1]), t.rational));
      const std::uint64_t before = budget::count();
      check(predicates::cmp_lex_ladder(q.p[0], q.p[1], iv[0], iv[1], cached[0], cached[1]) == t.rational);
      check(budget::count() - before <= 1);
    }
  }
  if (q.op == Op::Orient2d || q.op == Op::Orient2dAny) {
    check(agrees(interval::orient2d_from_lam_iv(iv[0], iv[1], iv[2], q.axis), t.rational));
    if (cached[0] && cached[1] && cached[2]) {
      check(agrees(fixed::orient2d_from_lam(*cached[0], *cached[1], *cached[2], q.axis), t.rational));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  questions::ByteSource src({data, size});
  questions::Builder<questions::ByteSource> build(src);
  for (int n = 0; n < 16 && !src.exhausted(); ++n) check_question(build.question());
  return 0;
}
