#pragma once
// Constrained Delaunay triangulation of planar straight-line graphs and of polygons with
// holes, optionally refined against skinny triangles.
//
// These three entry points are the only way into the triangulation structure. They return
// an absent result, never a reason, when no usable triangulation exists (fewer than three
// usable points, a non-finite coordinate, all points equal, a constraint that cannot be made
// an edge, repeated ring points, the step limit of the refined build, nothing to emit); every
// caller keeps its own fallback. They are pure functions: safe to call from many threads.
//
// Constraints are recovered by flips only (lowest-index crossing edge first, at most 100,000
// flips per segment). On dense, noisy rings that rule can bring the structure back to a state it
// had already reached for the same segment (one quadrilateral flipped to and fro); the segment is
// then finished by flipping its crossing edges first in first out, which always ends.
//
// Points whose largest coordinate magnitude lies outside [2^-150, 2^200] are built scaled by a power
// of two (exact, so the result is that of the same points scaled to about 1); the result's points
// are always the caller's own.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"

namespace korvo::geometry::cdt {

using Point = ::korvo::geometry::Point2;

// An implicitly closed ring: the last point connects to the first, which is not repeated.
using Ring = std::vector<Point>;

// A constrained segment between two point indices.
using Segment = std::pair<std::uint64_t, std::uint64_t>;

// Points and a flat list of indices into them, three per triangle, every triple
// counter-clockwise (or degenerate).
struct Triangulation {
  std::vector<Point> points;
  std::vector<std::uint64_t> indices;
};

struct Pslg {
  std::vector<Point> points;
  std::vector<Segment> segments;
};

// Concatenates the rings of more than two points and closes each with segments
// (s+i, s+i+1) and finally (s, s+m-1). Rings of two points or fewer are skipped.
[[nodiscard]] Pslg rings_to_pslg(std::span<const Ring> rings);

// Every triangle of the convex hull of `points`, with every usable segment as an edge.
// The result's points are the input points (indices unchanged; repeated points stay as
// unreferenced copies). Segments (i, i) and segments naming an index out of range are ignored.
[[nodiscard]] std::optional<Triangulation> triangulate_pslg(std::span<const Point> points,
                                                            std::span<const Segment> segments);

// Triangles inside `outer` and outside every hole of more than two points (parity of
// constrained edges crossed). The result's points are the outer ring's, then those holes'.
[[nodiscard]] std::optional<Triangulation> triangulate_constrained(std::span<const Point> outer,
                                                                   std::span<const Ring> holes);

// As `triangulate_constrained`, with Steiner points at the circumcentres of skinny triangles
// (smallest angle below 22 degrees) that encroach no boundary segment, within a Steiner
// budget of min(max(3N, 32), 20000) and a build step limit of 2048 N + 4194304 for N ring
// points (constraint recovery counting the triangles it visits). The result's points are the ring points followed by the Steiner points.
[[nodiscard]] std::optional<Triangulation> triangulate_refined(std::span<const Point> outer,
                                                               std::span<const Ring> holes);

}  // namespace korvo::geometry::cdt
