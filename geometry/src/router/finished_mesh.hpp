// The checked end of an item's meshing: what every item's processing hands on must be finite.
#pragma once

#include <optional>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::processing {

// `finish_item_mesh`, then the mesh is refused with "coordinates exceed mesh storage range" when a
// position is not finite in single precision: values that overflowed on the way (a depth or size
// of 1e39, products of 1e308, a unit scale that carries a coordinate out of range) leave infinite
// or NaN positions that no later step can place or bound.
[[nodiscard]] Result<void> finish_item_mesh_checked(Mesh& mesh, const std::optional<Vec3d>& object_frame_origin,
                                                    double unit_scale);

}  // namespace korvo::geometry::router::processing
