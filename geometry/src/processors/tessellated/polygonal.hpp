// Polygonal face sets: indexed polygons, possibly with inner loops. Corners on straight edges are
// dropped consistently over the whole set, every face is triangulated and turned like its own
// outer loop, closed sets are turned outward, and one flat-shaded mesh is built.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/ifc_type.hpp"
#include "korvo/geometry/mesh.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct PolygonalFace {
  core::IfcType type;
  std::vector<std::uint32_t> outer;               // 1-based, 0 marks an unusable entry
  std::vector<std::vector<std::uint32_t>> holes;  // each at least 3 entries
};

struct PolygonalFaceSetPlan {
  bool empty = true;  // the point list was empty
  std::vector<float> points;
  std::vector<PolygonalFace> faces;
  std::size_t index_capacity = 0;
  bool closed = false;
  bool rebased = false;

  [[nodiscard]] Mesh evaluate() &&;
  [[nodiscard]] Result<Mesh> evaluate() const& { return PolygonalFaceSetPlan(*this).evaluate(); }
};

namespace polygonal_plan {
[[nodiscard]] Result<PolygonalFaceSetPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                 const std::optional<Vector3>& offset);
}  // namespace polygonal_plan

class PolygonalFaceSetProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  // Appends the 0-based triangles of one face (turned like its outer loop), or notes the face's
  // type as refused when an entry is unusable or the polygon cannot be triangulated.
  static void triangulate_polygon(const core::IfcType& type, const std::vector<std::uint32_t>& outer,
                                  const std::vector<std::vector<std::uint32_t>>& holes, const std::vector<float>& points,
                                  std::vector<std::uint32_t>& triangles);
  // The shared flat-shaded builder (see build_flat_shaded_mesh).
  [[nodiscard]] static Mesh build_flat_shaded_mesh(std::span<const float> points,
                                                   std::span<const std::uint32_t> triangles);
};

}  // namespace korvo::geometry::processors
