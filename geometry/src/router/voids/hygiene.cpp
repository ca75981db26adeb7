/*
 * Removes thin triangles from meshes, in place for a finished cut and by value for a single
 * opening part.
 */
#include "router/voids/hygiene.hpp"

#include "exact_topology/exact_topology.hpp"

namespace korvo::geometry::router::voids::hygiene {

void clean_void_output(Mesh& mesh) {
  // The closedness test runs only when the mesh reports a need for cleanup.
  if (mesh.needs_degenerate_cleanup() && !exact_topology::strict_closed_mesh(mesh))
    mesh.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
}

}  // namespace korvo::geometry::router::voids::hygiene

namespace korvo::geometry::router::voids::hygiene {

std::optional<Mesh> clean_opening_item(Mesh mesh, std::uint8_t cleanup) {
  if (mesh.positions.empty()) return std::nullopt;
  // Values other than 0 and 1 all select the collinear mode.
  const std::uint8_t mode = cleanup == 0   ? Mesh::kThinRepairAll
                            : cleanup == 1 ? Mesh::kThinRemoveOnly
                                           : Mesh::kThinRepairCollinear;
  mesh.drop_thin_triangles_inner(mode, Mesh::kThinHeight);
  if (mesh.indices.empty()) return std::nullopt;
  return mesh;
}

}  // namespace korvo::geometry::router::voids::hygiene
