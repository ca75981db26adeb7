#include "router/voids/hygiene.hpp"

#include "exact_topology/exact_topology.hpp"

namespace korvo::geometry::router::voids::hygiene {

void clean_void_output(Mesh& mesh) {
  if (mesh.needs_degenerate_cleanup() && !exact_topology::strict_closed_mesh(mesh))
    mesh.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
}

}  // namespace korvo::geometry::router::voids::hygiene
