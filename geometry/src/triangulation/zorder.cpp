#include "triangulation/zorder.hpp"

#include <algorithm>

#include "korvo/geometry/numeric.hpp"

namespace korvo::geometry::triangulation {
namespace {

// Truncates toward zero onto [0, 32767]; NaN gives 0. Clamping keeps the key monotone for
// points outside the box (holes may reach past the outer ring's box).
std::uint32_t grid_coord(double v) { return static_cast<std::uint32_t>(std::clamp(saturate_to_i32(v), 0, 32767)); }

std::uint32_t spread_bits(std::uint32_t v) {
  v = (v | (v << 8)) & 0x00FF00FFu;
  v = (v | (v << 4)) & 0x0F0F0F0Fu;
  v = (v | (v << 2)) & 0x33333333u;
  v = (v | (v << 1)) & 0x55555555u;
  return v;
}

}  // namespace

std::uint32_t z_order_key(double x, double y, double min_x, double min_y, double inv_size) {
  const std::uint32_t gx = grid_coord((x - min_x) * inv_size);
  const std::uint32_t gy = grid_coord((y - min_y) * inv_size);
  return spread_bits(gx) | (spread_bits(gy) << 1);
}

}  // namespace korvo::geometry::triangulation
