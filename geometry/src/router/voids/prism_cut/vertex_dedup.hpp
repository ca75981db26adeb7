// Snapping the vertices of a cut mesh, which arrive from double precision as several nearby
// single-precision positions, onto one another and onto the host's vertices.
#pragma once

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::prism_cut::vertex_dedup {

// A copy of `mesh` whose used vertices are moved onto the nearest reference vertex or earlier
// used vertex within M x 2^-21 (M the largest coordinate magnitude, at least 1, with the
// reference's origin added when `with_origin`). Counts and indices are unchanged.
[[nodiscard]] Mesh dedup_cut_vertices_within(const Mesh& mesh, const Mesh& reference, bool with_origin);

// M x 2^-21 for the pair, as the deduplication uses it (all mesh vertices, or only used ones).
[[nodiscard]] double snap_tolerance(const Mesh& mesh, const Mesh& reference, bool with_origin, bool used_only);

}  // namespace korvo::geometry::router::voids::prism_cut::vertex_dedup
