// Small points for the exact kernel's tests.
#pragma once

#include <ostream>

#include "kernel/implicit_point.hpp"
#include "kernel/sign.hpp"

namespace korvo::geometry::kernel {

// Sign bytes print as their meaning.
inline void PrintTo(Sign s, std::ostream* os) {
  switch (s) {
    case Sign::Negative: *os << "0 (negative)"; return;
    case Sign::Zero: *os << "1 (zero)"; return;
    case Sign::Positive: *os << "2 (positive)"; return;
    case Sign::Undecided: *os << "255 (undecided)"; return;
  }
  *os << static_cast<int>(s);
}

namespace fixtures {

inline ImplicitPoint E(double x, double y, double z) { return ImplicitPoint::make_explicit(x, y, z); }

// The vertical line through (x, y) meets the plane z = h (D = 2).
inline ImplicitPoint vertical_lpi(double x, double y, double h) {
  return ImplicitPoint::make_lpi({x, y, h - 1}, {x, y, h + 1}, {0, 0, h}, {1, 0, h}, {0, 1, h});
}

// The planes x = a, y = b, z = c (D = 1).
inline ImplicitPoint axis_tpi(double a, double b, double c) {
  return ImplicitPoint::make_tpi({Point3{a, 0, 0}, {a, 1, 0}, {a, 0, 1}, {0, b, 0}, {0, b, 1}, {1, b, 0}, {0, 0, c},
                                  {1, 0, c}, {0, 1, c}});
}

// A line parallel to the plane z = 0: degenerate, D = 0.
inline ImplicitPoint parallel_lpi() {
  return ImplicitPoint::make_lpi({0, 0, 1}, {2, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
}

}  // namespace fixtures
}  // namespace korvo::geometry::kernel
