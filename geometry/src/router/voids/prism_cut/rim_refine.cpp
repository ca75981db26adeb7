/*
 * Builds two candidates, one refined repeatedly inside the rim boxes and one refined without that
 * limit, and compares their shapes. The restricted one is preferred only if it also has no more
 * edge defects; whichever is chosen must still pass the adoption check, or the input is returned.
 */
#include "router/voids/prism_cut/rim_refine.hpp"

#include <vector>

#include "korvo/geometry/facet_weld.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/prism_cut/finish.hpp"

namespace korvo::geometry::router::voids::prism_cut::rim_refine {

Mesh refine_rim_slivers(Mesh mesh, std::span<const ptri::Aabb> rim_boxes, bool strict) {
  std::vector<facet_weld::Region> regions;
  regions.reserve(rim_boxes.size());
  for (const ptri::Aabb& b : rim_boxes) regions.push_back({b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z});
  const std::span<const facet_weld::Region> boxes(regions);

  auto [first, unrestricted] = facet_weld::refine_high_aspect_slivers_and_plain(mesh, boxes);
  if (!first) return mesh;
  Mesh a = std::move(*first);
  // At most five more passes, ending early once the index count stops changing.
  for (int round = 1; round < 6; ++round) {
    auto next = facet_weld::refine_high_aspect_slivers_impl(a, boxes, true);
    if (!next || next->indices.size() == a.indices.size()) break;
    a = std::move(*next);
  }
  Mesh b = unrestricted ? std::move(*unrestricted) : mesh;

  const auto [na, wa] = mesh_check::triangle_shape(a);
  const auto [nb, wb] = mesh_check::triangle_shape(b);
  // A lower count may come with a somewhat larger second measure: 3 against 5 wins with 14 against
  // 10, as 14 <= 15.
  const bool better = (na < nb && wa <= 1.5 * wb) || (na == nb && wa < wb);
  if (better && mesh_check::undirected_defect_count(a) <= mesh_check::undirected_defect_count(b) &&
      finish::can_adopt_refinement(strict, a)) {
    return a;
  }
  if (finish::can_adopt_refinement(strict, b)) return b;
  return mesh;
}

}  // namespace korvo::geometry::router::voids::prism_cut::rim_refine
