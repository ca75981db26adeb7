// The item processor of IFCSURFACECURVESWEPTAREASOLID and IFCFIXEDREFERENCESWEPTAREASOLID: the swept
// area carried along a sampled directrix, its sections turned by the fixed reference, the plane of
// an IFCPLANE reference surface or the normals of an extrusion surface, when one can be read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "processors/swept/surface_plan.hpp"
#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

namespace swept {

// Nearest-segment searches over the directrix points times the surface curve's segments stop here:
// beyond it the section reference is not read.
inline constexpr std::uint64_t kNormalSearchBudget = 16777216;

// True for a circle (hollow or not) centred on the profile origin: its orientation about the
// directrix does not matter.
[[nodiscard]] Result<bool> section_is_round(const core::DecodedEntity& area, core::EntityDecoder& decoder);
// The curve of an extrusion surface's arbitrary profile, or none.
[[nodiscard]] Result<std::optional<core::DecodedEntity>> swept_curve(const core::DecodedEntity& surface,
                                                                     core::EntityDecoder& decoder);
// The matrix of a surface's placement attribute (the identity when absent).
[[nodiscard]] Result<Matrix4> surface_position(const core::DecodedEntity& surface, std::size_t index,
                                               core::EntityDecoder& decoder);
// Per directrix point, the unit normal of the nearest segment of the extruded curve (all projected
// along the direction); none without a direction or a usable segment; an error once the search
// would exceed its budget.
[[nodiscard]] Result<std::optional<std::vector<Vector3>>> extrusion_normals(std::span<const Point3> curve,
                                                                            Vector3 direction,
                                                                            std::span<const Point3> directrix);

}  // namespace swept

class SurfaceCurveSweptAreaSolidProcessor final : public GeometryProcessor {
 public:
  explicit SurfaceCurveSweptAreaSolidProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  [[nodiscard]] Result<SurfaceCurveSweepPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                    TessellationQuality quality);
  // The section reference of the item placed by `position`; none where none can be read.
  [[nodiscard]] Result<SurfaceCurveSweepPlan::Reference> section_roll(const core::DecodedEntity& entity,
                                                                      core::EntityDecoder& decoder,
                                                                      const Matrix4& position,
                                                                      std::span<const Point3> directrix,
                                                                      TessellationQuality quality);

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
