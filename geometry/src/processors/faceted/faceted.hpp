// Faceted B-reps: the outer shell's planar faces (outer ring and holes) read into an owned plan,
// triangulated face by face (on the pool from 64 faces) and merged into one mesh in face order.
// Voids are never read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct FaceData {
  std::vector<Vec3d> outer;
  std::vector<std::vector<Vec3d>> holes;
};

struct FaceResult {
  std::vector<float> positions;
  std::vector<std::uint32_t> indices;
  bool refused = false;
};

struct FacetedBrepPlan {
  std::optional<Vector3> offset;
  std::vector<FaceData> faces;

  [[nodiscard]] Mesh evaluate_mesh() const;
  [[nodiscard]] Result<Mesh> evaluate() const { return evaluate_mesh(); }
};

namespace faceted_plan {
[[nodiscard]] Result<FacetedBrepPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                            const std::optional<Vector3>& offset);
}  // namespace faceted_plan

namespace helpers {
// A poly loop's points read one by one; none when a point cannot be read.
[[nodiscard]] std::optional<std::vector<Vec3d>> read_loop_points_by_id(core::EntityDecoder& decoder,
                                                                       std::uint32_t loop_id);
}  // namespace helpers

class FacetedBrepProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  // One face's triangles; the refused flag when the general triangulation failed.
  [[nodiscard]] static FaceResult triangulate_face(const FaceData& face, const Vector3& offset);
};

}  // namespace korvo::geometry::processors
