// Consolidation of a cut mesh: the coplanar fragments merged against the host, with fallbacks to
// a re-consolidated or an unconsolidated mesh where those close better.
#pragma once

#include <span>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::reconsolidate {

struct ConsolidatedCut {
  Mesh mesh;
  bool certified = false;  // rebuilt from the exact source boundary and certified on the exact grid
  mesh_check::ClosureVerdict closure;
};

// `cut` was built from `tris` against `reference`; the host is the consolidation's source.
[[nodiscard]] ConsolidatedCut consolidate(Mesh cut, const Mesh& host, std::span<const ptri::PTri> tris,
                                          const Mesh& reference);

}  // namespace korvo::geometry::router::voids::prism_cut::reconsolidate
