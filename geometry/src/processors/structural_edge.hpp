// Edges of structural analysis models (IFCEDGE, IFCEDGECURVE, IFCORIENTEDEDGE) resolved into
// polylines and shown as thin flat ribbons, 0.2 length units wide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

namespace structural_edge {

// Chains of oriented edges deeper than this are refused.
inline constexpr std::uint32_t kMaxDepth = 64;

// The edge's polyline in its own direction: its two vertex points, an oriented edge's element
// (reversed when Orientation is false), an edge curve's sampled curve.
[[nodiscard]] Result<std::vector<Point3>> resolve_edge_points(const core::DecodedEntity& edge,
                                                              core::EntityDecoder& decoder, TessellationQuality quality,
                                                              std::uint32_t depth,
                                                              core::IdHashSet& visited);
// The point of EdgeStart (index 0) or EdgeEnd (index 1).
[[nodiscard]] Result<Point3> resolve_vertex_point(const core::DecodedEntity& edge, std::size_t index,
                                                  core::EntityDecoder& decoder);
// A ribbon of half-width 0.1 along the polyline, mitred at bends, with per-vertex normals; empty
// for fewer than two distinct points or a segment that cannot be scaled. Never fails.
[[nodiscard]] Mesh ribbon_mesh(std::span<const Point3> polyline);

}  // namespace structural_edge

// The lowered structural edge: its polyline, meshed as a ribbon.
struct StructuralEdgePlan {
  std::vector<Point3> polyline;

  [[nodiscard]] Result<Mesh> evaluate() const { return structural_edge::ribbon_mesh(polyline); }
};

class IfcEdgeProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  [[nodiscard]] static Result<std::vector<Point3>> lower(const core::DecodedEntity& entity,
                                                         core::EntityDecoder& decoder, TessellationQuality quality);
};

}  // namespace korvo::geometry::processors
