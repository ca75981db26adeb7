// The exact kernel's front door: meshes become triangle soups on the 2^-16 grid, oriented outward.
#pragma once

#include "korvo/geometry/mesh.hpp"
#include "kernel/soup.hpp"

namespace korvo::geometry::kernel::mesh_bridge {

// A coordinate snapped to the nearest multiple of 2^-16, halves away from zero.
[[nodiscard]] double snap(double v) noexcept;
// One triangle per complete index triple, in order; a triple with an index past the positions or a
// non-finite coordinate is skipped. Positions are taken as stored (the origin is not added).
[[nodiscard]] Soup mesh_to_tris(const Mesh& mesh);
// The soup with every triangle's last two corners swapped when its signed volume is negative.
[[nodiscard]] Soup orient_outward(Soup soup);

}  // namespace korvo::geometry::kernel::mesh_bridge
