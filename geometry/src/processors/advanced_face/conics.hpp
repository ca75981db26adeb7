// Conic edges (circles and ellipses sampled between an edge's vertices, around the conic in the
// edge's direction) and the guarded whole-curve sampler that follows trimmed curves into their
// basis under a depth limit and a visited set.
#pragma once

#include <cstdint>
#include <optional>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_hash.hpp"
#include "processors/advanced_face/curves.hpp"

namespace korvo::geometry::advanced_face {

namespace conics {

struct ConicFrame {
  Point3 origin;
  Vector3 z;
  Vector3 x;
};
[[nodiscard]] std::optional<ConicFrame> read_axis2_placement_frame(const core::DecodedEntity& placement,
                                                                   core::EntityDecoder& decoder);

// The start point and interior points, never the end; none when the conic's data is broken.
[[nodiscard]] std::optional<curves::Polyline> sample_circle_edge_curve(const core::DecodedEntity& circle,
                                                                       const Point3& start, const Point3& end,
                                                                       bool forward, core::EntityDecoder& decoder,
                                                                       TessellationQuality quality);
[[nodiscard]] std::optional<curves::Polyline> sample_ellipse_edge_curve(const core::DecodedEntity& ellipse,
                                                                        const Point3& start, const Point3& end,
                                                                        bool forward, core::EntityDecoder& decoder,
                                                                        TessellationQuality quality);

}  // namespace conics

namespace polyline {

inline constexpr std::uint32_t kMaxDepth = 31;

// One point per entry; none when an entry is not a readable point reference.
[[nodiscard]] std::optional<curves::Polyline> polyline_points(const std::vector<core::AttributeValue>& entries,
                                                              core::EntityDecoder& decoder);
[[nodiscard]] std::optional<curves::Polyline> try_sample_curve_polyline(const core::DecodedEntity& curve,
                                                                        core::EntityDecoder& decoder,
                                                                        TessellationQuality quality);
[[nodiscard]] std::optional<curves::Polyline> sample_curve_polyline_guarded(const core::DecodedEntity& curve,
                                                                            core::EntityDecoder& decoder,
                                                                            TessellationQuality quality,
                                                                            std::uint32_t depth,
                                                                            core::IdHashSet& visited);

}  // namespace polyline

}  // namespace korvo::geometry::advanced_face
