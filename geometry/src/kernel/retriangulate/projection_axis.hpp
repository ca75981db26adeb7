// The 2D projection in which a triangle is handled exactly: the coordinate to drop and the
// triangle's orientation once it is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "kernel/sign.hpp"

namespace korvo::geometry::kernel::retriangulate {

// Axis byte: 0 drops x and keeps (y, z), 1 drops y and keeps (x, z), 2 drops z and keeps (x, y).
inline constexpr std::uint8_t kNoAxis = 255;

// Tries the axes in order of decreasing |normal component| (ties keep the lower axis; a NaN
// component counts as largest) and returns the first whose exact projected orientation is not
// zero, with that orientation. (255, Zero) when the corners are exactly collinear or coincide.
[[nodiscard]] std::pair<std::uint8_t, Sign> projection_axis(const std::array<double, 3>& p0,
                                                            const std::array<double, 3>& p1,
                                                            const std::array<double, 3>& p2) noexcept;

}  // namespace korvo::geometry::kernel::retriangulate
