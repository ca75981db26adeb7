#include "kernel/fixed/materialize.hpp"

namespace korvo::geometry::kernel::fixed::materialize {

// The fixed-point instances are not built yet: callers take the exact rational coordinates.

std::optional<Point3> point_to_f64(const ImplicitPoint&) noexcept { return std::nullopt; }

std::optional<Point3> point_to_f64_from_lam(const CachedLambda&) noexcept { return std::nullopt; }

}  // namespace korvo::geometry::kernel::fixed::materialize
