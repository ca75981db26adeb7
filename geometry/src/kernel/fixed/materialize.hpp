// Double coordinates of implicit points from their fixed-point lambdas, without exact rationals.
// Each coordinate is the quotient of its numerator and the denominator, snapped onto the 2^-36 grid
// when its exact value lies there (so that points representable on that grid come out exactly).
// None when no fixed-point lambda exists or the denominator does not give a usable double; the
// caller then falls back to the exact rational coordinates.
#pragma once

#include <optional>

#include "kernel/fixed/lambda.hpp"
#include "kernel/implicit_point.hpp"

namespace korvo::geometry::kernel::fixed::materialize {

// From the 1024-bit lambda on the 2^16 grid, else the one on the 2^36 grid.
[[nodiscard]] std::optional<Point3> point_to_f64(const ImplicitPoint& p) noexcept;
// From a point's cached lambda (512 bits on the 2^16 grid).
[[nodiscard]] std::optional<Point3> point_to_f64_from_lam(const CachedLambda& l) noexcept;

}  // namespace korvo::geometry::kernel::fixed::materialize
