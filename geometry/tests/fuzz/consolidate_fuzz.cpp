// Fuzz target: the coplanar consolidation of a small mesh read from the bytes, and the ring
// cleaning of its triangles' projections. Whatever the input, both answer; a strictly closed input
// comes back strictly closed.
#include <cstdint>
#include <cstdlib>

#include "csg/consolidate/ring_ops.hpp"
#include "exact_topology/exact_topology.hpp"
#include "fuzz/mesh_bytes.hpp"
#include "korvo/geometry/csg/clipping.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvo::geometry;
  const Mesh mesh = fuzz::mesh_from_bytes(data, size);
  const bool closed = exact_topology::strict_closed_mesh(mesh);
  const Mesh out = csg::consolidate_coplanar_with_unit_scale(mesh, 1.0);
  if (closed) check(exact_topology::strict_closed_mesh(out));

  // The corners in index order as two rings of one plane (x, y): an outer ring and a hole.
  csg::consolidate::Ring rings[2];
  for (std::size_t k = 0; k < mesh.indices.size(); ++k) {
    const std::uint32_t i = mesh.indices[k];
    if (i < mesh.vertex_count()) rings[2 * k < mesh.indices.size() ? 0 : 1].push_back({mesh.positions[3 * i], mesh.positions[3 * i + 1]});
  }
  const std::vector<std::vector<csg::consolidate::Ring>> shapes{{rings[0], rings[1]}, {rings[1]}};
  const csg::consolidate::ring_ops::GuardScope scope;
  (void)csg::consolidate::ring_ops::regions::clean_shapes(shapes, 1.0, 1.0);
  return 0;
}
