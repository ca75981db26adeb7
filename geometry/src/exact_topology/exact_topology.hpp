// Exact closure audits without tolerance: is a triangle surface closed, with every edge shared by
// exactly two triangles of opposite direction? Vertices are identified by exact coordinates
// (-0.0 equal to +0.0). Both audits stop at the first failing triangle or edge.
#pragma once

#include <array>
#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::exact_topology {

using Triangle3 = std::array<std::array<double, 3>, 3>;

// Closed when non-empty, every coordinate finite, every triangle non-degenerate (it has a
// projection axis), no edge between bitwise-equal endpoints, and every undirected edge used
// exactly once in each direction.
[[nodiscard]] bool strict_closed(std::span<const Triangle3> triangles);

// The same over a mesh's triangles (corners widened exactly, origin not added), after checking
// that the position and index counts are multiples of 3 and every index names a vertex. A mesh
// without triangles is not closed. The mesh is not changed.
[[nodiscard]] bool strict_closed_mesh(const Mesh& mesh);

}  // namespace korvo::geometry::exact_topology
