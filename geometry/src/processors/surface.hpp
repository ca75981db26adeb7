// The item processor of IFCSURFACEOFLINEAREXTRUSION: an open strip of quads, also relative to the
// model's centre, and the first vertex the router looks at when it chooses that centre.
#pragma once

#include <optional>

#include "processors/surface_plan.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

class SurfaceOfLinearExtrusionProcessor final : public GeometryProcessor {
 public:
  // process_rebased without an offset.
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // The plan with the offset (never declined): its mesh is flagged relative to the centre.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  // Lowers with the offset and evaluates.
  [[nodiscard]] static Result<Mesh> process_rebased(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    std::optional<Vector3> offset);
  // The placed first point of the swept curve, in file units; none whenever anything fails.
  [[nodiscard]] static std::optional<Point3> first_vertex(const core::DecodedEntity& item,
                                                          core::EntityDecoder& decoder);
};

}  // namespace korvo::geometry::processors
