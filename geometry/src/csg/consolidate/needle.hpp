// The needle test: a sliver whose shortest edge is negligible against its longest. The threshold
// follows the binary exponent of the longest edge, so the verdict is the same at every model scale.
#pragma once

#include <array>

namespace korvo::geometry::csg::consolidate {

// True when the longest edge is zero or not finite, or when the shortest edge is below
// 2^(e - 13) for the longest edge's binary exponent e (2^e <= longest < 2^(e + 1)).
[[nodiscard]] bool tri_is_needle(const std::array<double, 3>& a, const std::array<double, 3>& b,
                                 const std::array<double, 3>& c) noexcept;

}  // namespace korvo::geometry::csg::consolidate
