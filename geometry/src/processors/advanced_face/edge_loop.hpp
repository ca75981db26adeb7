// Edge loops of advanced faces: one edge curve sampled between its vertices in the loop's
// direction, the edges of a loop strung into its ring, and the points of all edge-loop bounds of a
// face. An edge that cannot be read is refused, never guessed, so the face is refused whole.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "processors/advanced_face/curves.hpp"

namespace korvo::geometry::advanced_face::edge_loop {

struct MissingVertex {};
struct RefusedEdge {};
// From the traversal start vertex to the end vertex, both included; or why not.
using EdgeSample = std::variant<curves::Polyline, MissingVertex, RefusedEdge>;

// `orientation` is the oriented edge's Orientation (true for a bare edge).
[[nodiscard]] EdgeSample sample_edge_curve_points_or_refuse(const core::DecodedEntity& edge, bool orientation,
                                                            core::EntityDecoder& decoder, TessellationQuality quality);
// Reverses a polyline to start near `start` (or by `forward` without one) and drops its last point.
[[nodiscard]] std::optional<curves::Polyline> orient_and_trim_edge_polyline(curves::Polyline points,
                                                                            const std::optional<Point3>& start,
                                                                            bool forward);
// The loop's ring without a repeated closing point; none when an edge is missing or refused.
[[nodiscard]] std::optional<curves::Polyline> extract_edge_loop_points(const core::DecodedEntity& loop,
                                                                       core::EntityDecoder& decoder,
                                                                       TessellationQuality quality);
// The points of every edge-loop bound of a face, in bound order; a loop that does not sample
// refuses the face.
[[nodiscard]] Result<curves::Polyline> extract_edge_loop_points_for_bounds(const core::DecodedEntity& face,
                                                                            core::EntityDecoder& decoder,
                                                                            TessellationQuality quality);

// Only F and FALSE (through typed values) are false; anything else, or nothing, is true.
[[nodiscard]] bool flag(const core::DecodedEntity& entity, std::size_t index);

}  // namespace korvo::geometry::advanced_face::edge_loop
