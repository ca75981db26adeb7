// Output meshes turned from native model coordinates into the site-local frame: the inverse of the
// site rotation applied to positions, normals and the origin.
#pragma once

#include <optional>
#include <span>

#include "korvo/processing/process.hpp"

namespace korvo::processing::site_local {

// Each complete x, y, z triple v becomes (X.v, Y.v, Z.v) with X, Y, Z the site matrix's axes,
// computed in doubles; nothing happens for fewer than 3 values, a short site matrix or an
// identity rotation. Values after the last complete triple are left alone.
void apply_inverse_rotation_in_place(std::span<float> values, std::span<const double> site_matrix);

// Positions and normals rotated; the origin too, unless it is exactly (0, 0, 0).
void convert_mesh_to_site_local(MeshData& mesh, std::optional<std::span<const double>> site_matrix);

}  // namespace korvo::processing::site_local
