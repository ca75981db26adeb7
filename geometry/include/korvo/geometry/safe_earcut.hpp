#pragma once
// Guarded ear clipping: the only road from the engine to the ear-clipping triangulator.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvo::geometry::triangulation {

// The only road to the ear-clipping triangulator. `coords` holds x0, y0, x1, y1, ...
// (`dim` values per vertex; every caller passes 2); `hole_starts` the vertex number at which
// each hole ring begins (non-decreasing, at most the vertex count).
//
// Rejects non-finite coordinates, strips repeated points from every ring (rings of fewer than
// three points are dropped), sorts the other rings into holes (a vertex inside the outer ring) and
// separate pieces (box wholly apart from the outer ring's box, triangulated alone and appended),
// refuses every other ring (not inside the outer ring), removes duplicate holes and refuses
// overlapping ones, all under work budgets. Triangles of the main polygon are counter-clockwise
// whatever the outer ring's direction; indices are input vertex numbers. An outer ring of fewer
// than three distinct points gives no triangles, not a failure.
//
// Detail texts: "non-finite coordinate in polygon ring", "Unknown" (the triangulator gave up,
// or the hole starts are inconsistent), "hole lies outside outer boundary",
// "profile holes overlap; refusing the cap (D3)", "profile holes exceed the overlap-check work
// budget".
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> safe_earcut(std::span<const double> coords,
                                                                               std::span<const std::size_t> hole_starts,
                                                                               std::size_t dim = 2);

}  // namespace korvo::geometry::triangulation
