// Outward orientation: repairs a mesh's winding in place so that every closed shell faces outward
// and every cavity shell faces into its cavity. Open components and components that cannot be
// wound consistently are left exactly as they were. Only triangles are reversed (second and third
// index swapped); positions and normals are untouched, so a caller that relies on normals
// recomputes them when `flipped` is set.
#pragma once

#include <cstdint>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry {

struct OrientVerdict {
  std::uint32_t components = 0;  // edge-connected components found, closed or not
  bool flipped = false;          // at least one triangle was reversed
  bool all_closed = false;       // every component is closed
  bool all_consistent = false;   // every component could be wound consistently
  friend bool operator==(const OrientVerdict&, const OrientVerdict&) = default;
};

// Vertices are welded on a 1e-5 grid first. A mesh with fewer than 6 indices, a position count
// that is not a multiple of 3, or an index out of range is rejected: all-zero verdict, mesh
// unchanged. Working storage is kept per thread and reused by the next call.
OrientVerdict orient_mesh_outward_verdict(Mesh& mesh);

// Gives back the working memory this thread keeps between orientations (up to some 20 MB); the
// next orientation on the thread allocates afresh.
void release_orient_scratch();

}  // namespace korvo::geometry
