// The opening cutter's environment switches, read once per process; each is off only when its
// variable is exactly "0".
#pragma once

namespace korvo::geometry::router::voids::switches {

// Whether the value of a switch variable leaves it on: anything but exactly "0" (unset included).
[[nodiscard]] bool value_leaves_on(const char* value) noexcept;

[[nodiscard]] bool rect_fast_enabled();  // KORVO_RECT_FAST
[[nodiscard]] bool param_enabled();      // KORVO_RECT_PARAM, and off whenever the box fast path is
[[nodiscard]] bool bool2d_enabled();     // KORVO_VOID_2D
[[nodiscard]] bool prism_enabled();      // KORVO_PRISM_CUT
[[nodiscard]] bool union_enabled();      // KORVO_VOID_UNION

}  // namespace korvo::geometry::router::voids::switches
