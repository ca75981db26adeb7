/*
 * Consolidates the cut and, if the outcome stays open, tries again from the raw triangles: first
 * deduplicated and consolidated anew, then as they are. When no fallback qualifies, the first
 * outcome is returned even though it is not closed, so callers must look at its closure verdict.
 */
#include "router/voids/prism_cut/reconsolidate.hpp"

#include "korvo/geometry/csg/clipping.hpp"
#include "router/voids/prism_cut/checks.hpp"
#include "router/voids/prism_cut/finish.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace korvo::geometry::router::voids::prism_cut::reconsolidate {

namespace {

using mesh_check::ClosureVerdict;

std::size_t unbalanced_at_1000(const Mesh& m) {
  return mesh_check::EdgeLedger::build(m, mesh_check::LedgerKey::scale(1000.0), mesh_check::CollapsePolicy::Skip)
      .unbalanced()
      .size();
}

ConsolidatedCut run(Mesh m, const Mesh& host) {
  auto [mesh, certified] = csg::ClippingProcessor::consolidate_prism_cut(std::move(m), host);
  ConsolidatedCut out{std::move(mesh), static_cast<bool>(certified), {}};
  out.closure = ClosureVerdict::for_mesh(out.mesh);
  return out;
}

}  // namespace

ConsolidatedCut consolidate(Mesh cut, const Mesh& host, std::span<const ptri::PTri> tris, const Mesh& reference) {
  ConsolidatedCut c = run(std::move(cut), host);
  const bool zero_origin = host.origin[0] == 0.0 && host.origin[1] == 0.0 && host.origin[2] == 0.0;
  if (!zero_origin || c.closure.closed()) return c;
  if (unbalanced_at_1000(c.mesh) == 0) return c;
  Mesh p = ptri::mesh_from_ptris(tris, reference);
  // Raw triangles that are unbalanced themselves offer no better starting point.
  if (unbalanced_at_1000(p) > 0) return c;
  ConsolidatedCut c2 = run(vertex_dedup::dedup_cut_vertices_within(p, host, false), host);
  // The raw mesh is the yardstick for volume here, which is why the deduplication above works on a
  // copy.
  if (c2.closure.closed() && checks::result_volume_within_bounds(p, c2.mesh, 0.0)) return c2;
  const finish::CutVerdict v = finish::finish_cut_verdict(p, host, false);
  // The finished mesh only shows that the raw one can be closed; what is returned is the raw mesh,
  // uncertified and with its own verdict.
  if (v.mesh && v.strictly_closed && unbalanced_at_1000(*v.mesh) == 0) {
    ConsolidatedCut raw{std::move(p), false, {}};
    raw.closure = ClosureVerdict::for_mesh(raw.mesh);
    return raw;
  }
  return c;
}

}  // namespace korvo::geometry::router::voids::prism_cut::reconsolidate
