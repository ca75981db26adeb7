// Every level's answer to one question of the predicate ladder, asked the way the ladder asks it:
// for the developer probe, the benchmarks and the tests, which check that each decided level
// agrees with the others and that the ladder stops at the first one. It charges nothing.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::ladder_trace {

enum class Op : std::uint8_t {
  Orient3d,     // predicates::orient3d(p0, p1, p2, p3)
  Orient2d,     // predicates::orient2d(p0, p1, p2, axis)
  Orient2dAny,  // predicates::orient2d_any(p0, p1, p2, axis)
  CmpLex,       // predicates::cmp_lex_ladder(p0, p1)
  CmpAlong,     // predicates::cmp_along_ladder(p0, p1, w)
};

// Who decided: the adaptive floating-point predicate, the interval level, one of the seven
// fixed-point instances (in ladder order), or the rational level.
enum class Level : std::uint8_t { Adaptive, Interval, W256, W512, W1024, F256, F512, F1024, F2048, Rational };
inline constexpr int kLevelCount = 10;
[[nodiscard]] const char* level_name(Level level) noexcept;

struct Trace {
  // False where the ladder has no interval and fixed-point levels (orient3d with an implicit point
  // among its last three): only `rational` is meaningful then.
  bool has_levels = true;
  Sign interval = Sign::Undecided;
  std::array<Sign, 7> instances{};
  Sign rational = Sign::Zero;
  Sign ladder = Sign::Zero;  // the ladder's answer
  Level decided_by = Level::Rational;
  // Exact evaluations the ladder counts for this question (0 or 1).
  std::uint64_t charge = 0;
};

// The levels as the ladder would ask them; orient2d_any's reordering is undone on every answer.
// Explicit-only questions report the levels too, their points taken as lambdas with D = 1.
[[nodiscard]] Trace trace(Op op, const ImplicitPoint* points, std::uint8_t axis, const Point3& w);

}  // namespace korvo::geometry::kernel::ladder_trace
