// The item processor of IFCEXTRUDEDAREASOLIDTAPERED: the start profile (SweptArea) lofted to the
// end profile (EndSweptArea) over Depth along ExtrudedDirection, placed by Position; a plain prism
// of the start profile when no matching end profile exists.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct TaperedExtrusionPlan {
  // No usable start region: evaluates to the empty mesh.
  struct Empty {};
  struct Solid {
    std::optional<Matrix4> position;
    Vector3 direction;
    double depth = 0.0;
    std::vector<Profile2D> start_regions;  // every region whose outer ring is not empty
    // Present only when the end profile resolved into exactly as many non-empty regions; start
    // region i is lofted to end region i.
    std::optional<std::vector<Profile2D>> end_regions;
  };
  std::variant<Empty, Solid> plan;

  [[nodiscard]] Result<Mesh> evaluate() const;
};

class ExtrudedAreaSolidTaperedProcessor final : public GeometryProcessor {
 public:
  explicit ExtrudedAreaSolidTaperedProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  // Reads the item once into its plan. Only the curve budget is renewed for the end profile: both
  // profiles of one item share the region and point budgets.
  [[nodiscard]] Result<TaperedExtrusionPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                                   TessellationQuality quality);

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
