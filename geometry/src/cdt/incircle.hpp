#pragma once
// Staged exact in-circle test and point predicates of the triangulation.
//
// `incircle` is a ladder: a floating-point filter (stage A), an exact evaluation on
// floating-point expansions of the determinant built from the rounded differences (stage B),
// and only when those differences were themselves inexact and stage B stayed inside its error
// bound, the published adaptive in-circle stages continuing from the filter's permanent.

#include <optional>

#include "korvo/geometry/cdt.hpp"

namespace korvo::geometry::cdt {

// Positive when d lies strictly inside the circle through a, b, c taken counter-clockwise,
// negative when strictly outside, zero on it; the sign flips for a clockwise triangle. The sign
// is exact. Inputs must be finite.
[[nodiscard]] double incircle(const Point& a, const Point& b, const Point& c, const Point& d);

// Stage B: certain (the value's sign is the answer) or undecided (nullopt).
[[nodiscard]] std::optional<double> stage_b(const Point& a, const Point& b, const Point& c, const Point& d,
                                            double permanent);

// e * p * p + e * q * q for a 4-component expansion e; writes up to 32 components to `out` and
// returns their count.
int lifted_term(const double* e, double p, double q, double* out);

// Whether P lies strictly between A and B in lexicographic (x, then y) order. Meaningful only
// for P collinear with A and B. Any comparison with NaN is false.
[[nodiscard]] inline bool strictly_between(const Point& a, const Point& b, const Point& p) {
  const auto less = [](const Point& l, const Point& r) { return l.x < r.x || (l.x == r.x && l.y < r.y); };
  if (less(a, p) && less(p, b)) return true;
  return less(b, p) && less(p, a);
}

}  // namespace korvo::geometry::cdt
