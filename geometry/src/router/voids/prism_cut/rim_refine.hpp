// Long thin triangles along opening rims split where that improves the shapes and keeps the mesh
// closed.
#pragma once

#include <span>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::rim_refine {

// The input, the refinement restricted to the rim boxes, or the unrestricted one: whichever has
// the better shapes and may be adopted.
[[nodiscard]] Mesh refine_rim_slivers(Mesh mesh, std::span<const ptri::Aabb> rim_boxes, bool strict);

}  // namespace korvo::geometry::router::voids::prism_cut::rim_refine
