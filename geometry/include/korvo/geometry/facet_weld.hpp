// Near-coplanar facet welding and high-aspect sliver refinement.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::facet_weld {

// Finds groups of triangles on almost the same plane (normals equal to 1/1000, offsets within
// 5e-5 of their neighbours), fits one plane per group (or per exactly planar patch of a closed,
// consistently oriented source) and pulls the vertices onto it: a vertex moves to the mean of its
// proposals, snapped to the 2^-16 grid, when that mean lies within 2e-4. Only positions change;
// the result is always a full copy of the input.
[[nodiscard]] Mesh weld_near_coplanar_facets(const Mesh& mesh);

// Box: minimum x, y, z, then maximum x, y, z.
using Region = std::array<double, 6>;

// Looks for long, thin triangles (longest / shortest edge above 8), optionally only near the given
// regions, and when it finds any rebuilds the mesh: vertices welded on the 1e-4 grid, degenerate
// triangles dropped and, when `refine` is set, the longest edges of slivers split at their
// midpoints (with the neighbour across) in up to 64 rounds. The result has three vertices and one
// flat normal per triangle. None means no sliver was found or nothing was split.
[[nodiscard]] std::optional<Mesh> refine_high_aspect_slivers_impl(const Mesh& mesh,
                                                                  std::optional<std::span<const Region>> regions,
                                                                  bool refine);

// The refinement near `regions` (as refine_high_aspect_slivers_impl(mesh, regions, true)) and the
// plain rebuild of the whole mesh (as refine_high_aspect_slivers_impl(mesh, std::nullopt, false)),
// from one weld of the mesh: for callers that choose between the two.
struct SliverRefinement {
  std::optional<Mesh> refined;
  std::optional<Mesh> plain;
};
[[nodiscard]] SliverRefinement refine_high_aspect_slivers_and_plain(const Mesh& mesh,
                                                                    std::optional<std::span<const Region>> regions);

}  // namespace korvo::geometry::facet_weld
