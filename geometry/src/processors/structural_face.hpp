// Single faces standing as representation items, as structural surface members have them: planar
// faces are meshed through the advanced face plans, every other face gives an empty mesh.
// `IfcFaceSurfaceProcessor` is the registry's processor for IFCFACESURFACE and IFCADVANCEDFACE (a
// face surface on a plane); `StructuralMemberFaceProcessor` is what the product program uses for
// the faces of structural members (also plain faces and curve-bounded planes).
#pragma once

#include <optional>
#include <vector>

#include "processors/advanced_face/plans.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct StructuralFacePlan {
  std::vector<advanced_face::FacePlan> faces;
  bool in_rtc_frame = false;

  // The faces' triangles joined; the first face that fails fails the item.
  [[nodiscard]] Result<Mesh> evaluate() const;
};

namespace structural_face_plan {
[[nodiscard]] Result<core::DecodedEntity> face_surface(const core::DecodedEntity& face, core::EntityDecoder& decoder);
[[nodiscard]] Result<StructuralFacePlan> lower(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                               TessellationQuality quality, const std::optional<Vector3>& offset);
[[nodiscard]] Result<StructuralFacePlan> lower_member_face(const core::DecodedEntity& face,
                                                           core::EntityDecoder& decoder, TessellationQuality quality,
                                                           const std::optional<Vector3>& offset);
}  // namespace structural_face_plan

class IfcFaceSurfaceProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

class StructuralMemberFaceProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

}  // namespace korvo::geometry::processors
