/*
 * Turns a quality level from 0 to 4 into segment counts. A name picks the level, and the level's
 * factor scales a base count together with its limits. Level 2 skips the factor and uses the plain
 * numbers.
 */
#include "korvo/geometry/tessellation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvo::geometry {

namespace {

// Nearest integer, halves away from zero, as an unsigned count: negative or NaN gives 0, too large
// gives the largest count.
std::uint32_t rnd(double x) noexcept {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Base and limits scale together: 24 within 8 to 96 at f = 0.5 becomes 12 within 4 to 48. The
// lower limit is at least 1 and wins over a smaller upper one, so the result is never 0.
std::uint32_t clamp_scaled(std::uint32_t base, std::uint32_t min, std::uint32_t max, double f) noexcept {
  const std::uint32_t b = rnd(static_cast<double>(base) * f);
  const std::uint32_t lo = std::max<std::uint32_t>(1, rnd(static_cast<double>(min) * f));
  const std::uint32_t hi = rnd(static_cast<double>(max) * f);
  if (b < lo) return lo;
  return std::min(b, std::max(hi, lo));
}

}  // namespace

TessellationQuality TessellationQuality::from_name(std::string_view name) noexcept {
  if (name == "lowest") return TessellationQuality(0);
  if (name == "low") return TessellationQuality(1);
  if (name == "high") return TessellationQuality(3);
  if (name == "highest") return TessellationQuality(4);
  // Unknown names, including other letter case, land here.
  return TessellationQuality(2);
}

std::uint32_t TessellationQuality::swept_disk_segments(double radius) const noexcept {
  if (level_ == 2) return 24;
  std::uint32_t count = clamp_scaled(24, 8, 96, factor());
  // These caps come after scaling, so they can undercut the scaled minimum. A zero, negative or
  // non-finite radius skips them.
  if (std::isfinite(radius) && radius > 0.0 && radius <= 0.02) {
    if (level_ == 0) count = std::min<std::uint32_t>(count, 4);
    if (level_ == 1) count = std::min<std::uint32_t>(count, 6);
  }
  return count;
}

std::uint32_t tessellation::scale_segments(std::uint32_t base, std::uint32_t min, std::uint32_t max,
                                           TessellationQuality quality) noexcept {
  if (quality.level() == 2) return base < min ? min : std::min(base, max);
  return clamp_scaled(base, min, max, quality.factor());
}

}  // namespace korvo::geometry
