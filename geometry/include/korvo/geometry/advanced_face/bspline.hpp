// The per-thread flag through which B-spline curve sampling reports that it hit its size caps.
#pragma once

namespace korvo::geometry::advanced_face::bspline {

[[nodiscard]] bool curve_capped() noexcept;
void set_curve_capped(bool capped) noexcept;
// Reads the flag and resets it to false.
[[nodiscard]] bool take_curve_capped() noexcept;

}  // namespace korvo::geometry::advanced_face::bspline
