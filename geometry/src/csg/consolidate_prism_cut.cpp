// The consolidation entry of the prism cut, as the clipping processor offers it: the consolidated
// mesh and whether it was rebuilt from the exact source boundary and certified on the exact grid.
#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg {

std::pair<Mesh, bool> ClippingProcessor::consolidate_prism_cut(Mesh mesh, const Mesh& source) {
  PrismConsolidation out = csg::consolidate_prism_cut(std::move(mesh), source);
  return {std::move(out.mesh), out.from_source};
}

}  // namespace korvo::geometry::csg
