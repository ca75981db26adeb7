/*
 * Converts the mesh into double-precision triangles, then takes the cutters in list order: each
 * becomes a prism, has its caps extended against the working host's view, and is cut into that
 * same host, so later cutters meet the results of earlier ones. A failure at any step abandons the
 * whole correction, so no partly cut mesh is returned.
 */
#include "router/voids/prism_cut/planar_correction.hpp"

#include <cmath>

#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/cut.hpp"
#include "router/voids/prism_cut/driver.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/opening_prism.hpp"
#include "router/voids/prism_cut/ptri.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"
#include "router/voids/prism_cut/working_host.hpp"

namespace korvo::geometry::router::voids::prism_cut::planar_correction {

namespace {

// The cutter's box from its single-precision positions (NaN skipped): the zero box without
// positions, the empty box when no whole vertex.
OpeningBounds bounds_of(const Mesh& m) {
  OpeningBounds b;
  if (m.positions.empty()) return b;
  // The bounds start inverted at the largest finite float, so that ordinary coordinates replace
  // both ends.
  constexpr double kMax = 3.4028234663852886e38;
  b.min = {kMax, kMax, kMax};
  b.max = {-kMax, -kMax, -kMax};
  for (std::size_t v = 0; v < m.vertex_count(); ++v) {
    for (int k = 0; k < 3; ++k) {
      const double c = m.positions[3 * v + k];
      b.min[k] = std::fmin(b.min[k], c);
      b.max[k] = std::fmax(b.max[k], c);
    }
  }
  return b;
}

}  // namespace

std::optional<Mesh> correct_planar_overlap(const Mesh& mesh, std::span<const Mesh> cutters) {
  if (cutters.empty()) return mesh;
  if (!enabled()) return std::nullopt;
  auto tris = ptri::ptris_from_mesh(mesh);
  if (!tris) return std::nullopt;
  if (!mesh_check::closed_enough_to_emit(mesh)) return std::nullopt;
  working::WorkingHost work(*tris);
  for (const Mesh& cutter : cutters) {
    const CutterKind opening = CutterKind::mesh_cutter(bounds_of(cutter), cutter);
    // Prepared against the input mesh rather than the working host, which keeps one reference
    // frame for all cutters.
    auto f = opening_prism::prepare_prism(opening, mesh);
    if (!f) return std::nullopt;
    extension::extend_prism_caps(*f, work.view());
    if (!work.cut(*f)) return std::nullopt;
  }
  // The rebuilt triangles share no vertices, so nearly equal corners are snapped together, with
  // the input's positions taking precedence, before closure is judged.
  Mesh out = vertex_dedup::dedup_cut_vertices_within(ptri::mesh_from_ptris(work.triangles(), mesh), mesh, false);
  if (!mesh_check::closed_enough_to_emit(out)) return std::nullopt;
  return out;
}

}  // namespace korvo::geometry::router::voids::prism_cut::planar_correction
