// Figures of boolean results shared by `item` and `product`: the grid closure audit of a mesh
// ({"closed", "defect", "volume6"}, the volume six times over in 2^-48 cubic units as decimal
// text) and the census of mesh booleans made while meshing, counted per kind.
#pragma once

#include <nlohmann/json.hpp>

#include "korvo/geometry/csg/clipping.hpp"
#include "korvo/geometry/mesh.hpp"

namespace probe {

[[nodiscard]] nlohmann::json grid_json(const korvo::geometry::Mesh& mesh);
[[nodiscard]] nlohmann::json census_json(const korvo::geometry::csg::census::Counts& counts);

}  // namespace probe
