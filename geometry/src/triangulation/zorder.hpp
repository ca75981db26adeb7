#pragma once
// Z-order (Morton) key of a point for the ear clipper's hashed ear test.

#include <cstdint>

namespace korvo::geometry::triangulation {

// Maps x and y onto the 15-bit grid [0, 32767] given by the box minimum and the inverse cell
// size, and interleaves the bits (x in the even bits). Coordinates outside the box saturate
// onto its border, so the key stays monotone in each coordinate for any finite input.
[[nodiscard]] std::uint32_t z_order_key(double x, double y, double min_x, double min_y, double inv_size);

}  // namespace korvo::geometry::triangulation
