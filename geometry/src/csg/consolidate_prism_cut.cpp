// The consolidation entry of the prism cut. Until the consolidation driver is built it answers
// the mesh as given, never certified, so the cut's finishing runs without the strict audits.
#include "korvo/geometry/csg/clipping.hpp"

namespace korvo::geometry::csg {

std::pair<Mesh, bool> ClippingProcessor::consolidate_prism_cut(Mesh mesh, const Mesh& /*source*/) {
  return {std::move(mesh), false};
}

}  // namespace korvo::geometry::csg
