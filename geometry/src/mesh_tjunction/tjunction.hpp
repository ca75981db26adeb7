// T-junction repair across removed slivers. When a thin triangle is removed, its apex stays a
// vertex of the triangles on its short sides while the neighbour across its long edge runs
// straight past it. This repair re-triangulates such neighbours as fans through the apex points so
// that both sides of the line share vertices again.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::mesh_tjunction {

// Rewrites `kept` (the index list that will become the mesh's indices) so that kept triangles
// along the long edges of the `dropped` slivers are split at the slivers' apexes. `mode` is 1
// (repair all) or 2 (only along the slivers' very vertex pairs, reusing their vertices); `m` is the
// minimum height that decided what was thin: no fan triangle lower than m is created. May append
// vertices (mode 1, meshes with normals) and drops the plane tags when it splits anything.
void split_across_dropped_slivers(Mesh& mesh, std::vector<std::uint32_t>& kept,
                                  std::span<const std::array<std::uint32_t, 3>> dropped, std::uint8_t mode, double m);

}  // namespace korvo::geometry::mesh_tjunction
