// What becomes of a cut mesh after consolidation: cleaned of thin triangles, checked for closure
// under several keys, repaired where that closes better, or declined. Also the adoption tests of
// seam closing and of rim refinement.
#pragma once

#include <optional>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::prism_cut::finish {

struct CutVerdict {
  std::optional<Mesh> mesh;     // absent: the cut is declined
  bool strictly_closed = false;  // no open edge under the 1e-4 key
};

// The exact-grid audit of strict mode: the grid closure audit finds no defect.
[[nodiscard]] bool grid_audit_passes(const Mesh& mesh);

// The cleaned mesh, the deduplicated input, or (strict mode only) the input itself: the first
// that is closed or closed up to hairline cracks (and, in strict mode, passes the audit).
[[nodiscard]] CutVerdict finish_cut_verdict(Mesh mesh, const Mesh& host, bool strict);

// Thin triangles dropped with T-junction repair, at most five passes; only a fully paired result
// without degenerate triangles (audited in strict mode) is returned.
[[nodiscard]] std::optional<Mesh> repaired_finish(const Mesh& mesh, const Mesh& host, bool strict);

// The seam-closed mesh when there is one (and it passes the audit in strict mode), else the
// current one.
[[nodiscard]] Mesh adopt_seam_closure(Mesh current, std::optional<Mesh> seam_closed, bool strict);

// A refined mesh may replace the cut when it is fully paired (and audited in strict mode), and
// stays so, or closed enough, once its thin triangles are dropped.
[[nodiscard]] bool can_adopt_refinement(bool strict, const Mesh& refined);

}  // namespace korvo::geometry::router::voids::prism_cut::finish
