// The item processor of IFCEXTRUDEDAREASOLID: the swept area's regions extruded by Depth along
// ExtrudedDirection, placed by Position.
#pragma once

#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

class ExtrudedAreaSolidProcessor final : public GeometryProcessor {
 public:
  explicit ExtrudedAreaSolidProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {
    profiles_.prepare(TessellationQuality());
  }

  // Lowers and evaluates at once.
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given; otherwise the extrusion plan (the empty
  // plan included).
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
