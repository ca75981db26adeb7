// Lowering of faces meshed from their own bounds (planes, and the conical, spherical, toroidal and
// extrusion surfaces sent here) and of faces on cylinders, whose bounds only give the patch.
#pragma once

#include <optional>
#include <vector>

#include "processors/advanced_face/plans.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face::surfaces {

[[nodiscard]] Result<FaceGeometry> lower_planar(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                                TessellationQuality quality, const std::optional<Vector3>& offset);
// One planar plan per region of the face's bounds.
[[nodiscard]] Result<std::vector<PlanarPlan>> lower_planar_regions(const core::DecodedEntity& face,
                                                                   core::EntityDecoder& decoder,
                                                                   TessellationQuality quality,
                                                                   const std::optional<Vector3>& offset);
// None when the face has no edge-loop points.
[[nodiscard]] Result<std::optional<CylinderPlan>> lower_cylindrical(const core::DecodedEntity& face,
                                                                    const core::DecodedEntity& surface,
                                                                    core::EntityDecoder& decoder,
                                                                    TessellationQuality quality, const Vector3& offset);

// A float count converted with saturation (negatives and NaN 0).
[[nodiscard]] std::uint32_t saturating_u32(double value) noexcept;
// The start and extent of the angles (radians in [0, 2pi)) that points cover: the complement of
// the largest gap; a full turn for one distinct angle, a near-full or near-empty extent.
[[nodiscard]] std::pair<double, double> angular_range(std::vector<double> angles);

}  // namespace korvo::geometry::advanced_face::surfaces

namespace korvo::geometry::advanced_face::plan {
// Each region of the face as its own planar face plan, not reversed.
[[nodiscard]] Result<std::vector<FacePlan>> lower_planar_regions(const core::DecodedEntity& face,
                                                                 core::EntityDecoder& decoder,
                                                                 TessellationQuality quality,
                                                                 const std::optional<Vector3>& offset);
// One face (an IFCADVANCEDFACE or IFCFACESURFACE) by its surface type.
[[nodiscard]] Result<FacePlan> lower_face(const core::DecodedEntity& face, core::EntityDecoder& decoder,
                                          TessellationQuality quality, const std::optional<Vector3>& offset);
}  // namespace korvo::geometry::advanced_face::plan
