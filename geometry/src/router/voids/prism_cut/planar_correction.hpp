// The prism cut as a corrector of the staged 2D-boolean cut: the cutters that stage left over cut
// as straight prisms into its re-extruded mesh, one after another.
#pragma once

#include <optional>
#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::prism_cut::planar_correction {

// The mesh with every cutter cut out as a prism, deduplicated, when every cutter is a prism,
// every cut succeeds and the result is closed enough to emit; absent otherwise. An empty list
// gives a copy of the mesh.
[[nodiscard]] std::optional<Mesh> correct_planar_overlap(const Mesh& mesh, std::span<const Mesh> cutters);

}  // namespace korvo::geometry::router::voids::prism_cut::planar_correction
