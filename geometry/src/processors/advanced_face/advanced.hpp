// Advanced B-reps (the outer shell's advanced faces, each through its face plan) and B-spline
// surfaces standing as items by themselves. Voids are not read here: B-rep operands lose them in
// the boolean processor.
#pragma once

#include <optional>
#include <vector>

#include "processors/advanced_face/plans.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::advanced_face::advanced_plan {

// A missing or unreadable shell or face list comes back as the error. Single faces that fail do
// not, so a returned plan may hold fewer usable faces than the shell lists.
[[nodiscard]] Result<processors::AdvancedBrepPlan> lower_brep(const core::DecodedEntity& item,
                                                              core::EntityDecoder& decoder,
                                                              TessellationQuality quality,
                                                              const std::optional<Vector3>& offset);
// The offset is subtracted from the control points while they are read, so the plan already holds
// shifted coordinates. A rational surface without usable weights is refused rather than drawn
// unweighted.
[[nodiscard]] Result<processors::BSplineSurfacePlan> lower_bspline_surface(const core::DecodedEntity& item,
                                                                           core::EntityDecoder& decoder,
                                                                           TessellationQuality quality,
                                                                           const std::optional<Vector3>& offset);

}  // namespace korvo::geometry::advanced_face::advanced_plan

namespace korvo::geometry::processors {

// Declares no data members; what a call works out lives in the plan it builds.
class AdvancedBrepProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // A success holds a filled constructor, never an empty optional; failures to lower travel as the
  // error.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

// Follows the same pattern as the B-rep processor, with one surface in place of a list of faces.
class BSplineSurfaceProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Reads all it needs from the decoder now, because evaluating the plan takes no decoder.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

}  // namespace korvo::geometry::processors
