/*
 * Picks the mesh that a cut finally yields by trying candidates from most to least cleaned and
 * taking the first that passes. The verdict function keeps its input untouched while it tests
 * copies, so a failed cleaning can still fall back on the deduplicated or the raw input.
 * Deduplication against the host follows thin-triangle removal, because the two steps alternate
 * until removal finds nothing more. The adoption tests for later stages share the same pairing
 * check and the same strict-mode audit.
 */
#include "router/voids/prism_cut/finish.hpp"

#include "exact_topology/kernel_grid.hpp"
#include "kernel/progress.hpp"
#include "korvo/geometry/mesh_check.hpp"
#include "router/voids/prism_cut/vertex_dedup.hpp"

namespace korvo::geometry::router::voids::prism_cut::finish {

namespace {

using mesh_check::ClosureVerdict;

Mesh dedup(const Mesh& m, const Mesh& host) { return vertex_dedup::dedup_cut_vertices_within(m, host, false); }

// Not empty, and every open edge (if any) part of a hairline crack.
bool closed_or_hairline(const ClosureVerdict& v) {
  // has_edges keeps out an empty mesh, which has no open edges and would otherwise pass.
  return v.has_edges && (v.open_edges.empty() || mesh_check::hairline_closed(v.open_edges));
}

bool fully_paired(const Mesh& m) { return ClosureVerdict::for_mesh(m).closed(); }

// Drops thin triangles (remove only); false when the index count grew or is not whole triangles.
bool drop_thin(Mesh& m) {
  const std::size_t before = m.indices.size();
  m.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  return m.indices.size() <= before && m.indices.size() % 3 == 0;
}

}  // namespace

bool grid_audit_passes(const Mesh& mesh) { return exact_topology::kernel_grid::analyze(mesh, false).has_value(); }

CutVerdict finish_cut_verdict(Mesh mesh, const Mesh& host, bool strict) {
  // The audit runs last and only in strict mode, on meshes whose closure already passed.
  auto passes = [&](const Mesh& m, const ClosureVerdict& v) { return closed_or_hairline(v) && (!strict || grid_audit_passes(m)); };

  // A: the cleaned mesh. Every repeated pass drops at least one triangle, so the loop ends.
  Mesh a = mesh;
  if (!drop_thin(a)) return {};
  a = dedup(a, host);
  for (;;) {
    kernel::progress::poll();
    const std::size_t before = a.indices.size();
    if (!drop_thin(a)) return {};
    // Leaving here means the last removal changed nothing, so the result of the previous dedup is
    // what gets judged.
    if (a.indices.size() == before) break;
    a = dedup(a, host);
  }
  const ClosureVerdict va = ClosureVerdict::for_mesh(a);
  if (passes(a, va)) {
    // Cracks in a mesh whose index count changed may come from the cleaning, so a repair is tried
    // from the original input. It reports strict closure because repaired_finish returns only
    // fully paired meshes; if it declines, the cracked mesh is still used.
    if (!va.open_edges.empty() && a.indices.size() != mesh.indices.size()) {
      if (auto repaired = repaired_finish(mesh, host, strict)) return {std::move(repaired), true};
    }
    const bool strictly = va.open_edges.empty();
    return {std::move(a), strictly};
  }

  // B: the input deduplicated once.
  Mesh b = dedup(mesh, host);
  const ClosureVerdict vb = ClosureVerdict::for_mesh(b);
  if (passes(b, vb)) {
    const bool strictly = vb.open_edges.empty();
    return {std::move(b), strictly};
  }
  // Outside strict mode the raw input is not tried, and the cut is declined here.
  if (!strict) return {};

  // C: the input itself, without the audit.
  const ClosureVerdict vc = ClosureVerdict::for_mesh(mesh);
  if (!closed_or_hairline(vc)) return {};
  const bool strictly = vc.open_edges.empty();
  return {std::move(mesh), strictly};
}

std::optional<Mesh> repaired_finish(const Mesh& mesh, const Mesh& host, bool strict) {
  Mesh m = mesh;
  int passes = 0;
  // At least one pass runs even when no cleanup is needed. A mesh still needing it after the fifth
  // is refused below.
  do {
    kernel::progress::poll();
    m.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
    m = dedup(m, host);
    ++passes;
  } while (m.needs_degenerate_cleanup() && passes < 5);
  if (m.indices.size() % 3 != 0 || m.needs_degenerate_cleanup() || !fully_paired(m)) return std::nullopt;
  if (strict && !grid_audit_passes(m)) return std::nullopt;
  return m;
}

Mesh adopt_seam_closure(Mesh current, std::optional<Mesh> seam_closed, bool strict) {
  if (!seam_closed) return current;
  if (strict && !grid_audit_passes(*seam_closed)) return current;
  return std::move(*seam_closed);
}

bool can_adopt_refinement(bool strict, const Mesh& refined) {
  if (!fully_paired(refined)) return false;
  if (strict && !grid_audit_passes(refined)) return false;
  // The trials work on copies; refined itself keeps its thin triangles.
  Mesh t = refined;
  t.drop_thin_triangles_inner(Mesh::kThinRemoveOnly, Mesh::kThinHeight);
  if (fully_paired(t)) return true;
  // Being closed enough is not sufficient by itself: it only earns a second trial, from the
  // refined mesh again, in which removal with repair must leave every edge paired.
  if (!mesh_check::closed_enough_to_emit(t)) return false;
  Mesh t2 = refined;
  t2.drop_thin_triangles_inner(Mesh::kThinRepairAll, Mesh::kThinHeight);
  return fully_paired(t2);
}

}  // namespace korvo::geometry::router::voids::prism_cut::finish
