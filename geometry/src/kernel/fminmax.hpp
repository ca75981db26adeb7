// fmin and fmax with the C library's answers, inline. Without -ffast-math the compiler leaves them
// as calls into libm, and the boxes of the broad phase and of the retriangulation's prefilters take
// millions of them. For ordered arguments the library (x86-64 glibc, minsd/maxsd) answers
// x < y ? x : y and x > y ? x : y, the second argument when the two compare equal (so which zero
// comes out of -0 and +0 stays as it was); with a NaN the library itself answers.
#pragma once

#include <cmath>

namespace korvo::geometry::kernel {

[[nodiscard]] inline double fmin_inline(double x, double y) noexcept {
  if (std::isunordered(x, y)) [[unlikely]] return std::fmin(x, y);
  return x < y ? x : y;
}

[[nodiscard]] inline double fmax_inline(double x, double y) noexcept {
  if (std::isunordered(x, y)) [[unlikely]] return std::fmax(x, y);
  return x > y ? x : y;
}

}  // namespace korvo::geometry::kernel
