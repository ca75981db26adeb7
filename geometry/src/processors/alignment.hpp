// The item processor of IFCALIGNMENT: a flat ribbon along the alignment's axis.
#pragma once

#include "router/processor.hpp"

namespace korvo::geometry::processors {

class IfcAlignmentProcessor final : public GeometryProcessor {
 public:
  // Lowers and evaluates at once; the quality does not apply.
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given; otherwise the alignment plan.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;
};

}  // namespace korvo::geometry::processors
