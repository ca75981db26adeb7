// The item processor of IFCREVOLVEDAREASOLID: the swept area's regions rotated about an axis in
// the profile plane through Angle, closed with two flat caps unless the sweep is a full turn,
// placed by Position and flat shaded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "profiles/profile_processor.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

// The sweep shared by every region of one item.
struct Revolution {
  Point3 axis_origin;
  Vector3 axis_direction;  // unit, in the XY plane
  double angle = 0.0;      // radians, sign kept
  std::uint32_t segments = 0;
  bool full_turn = false;  // |angle| at least 0.995 of a turn

  // Appends one region's ring vertices (f32, three per vertex) and triangles; fails only when a
  // partial sweep's cap cannot be triangulated.
  [[nodiscard]] Result<void> emit_region(const Profile2D& region, std::vector<float>& positions,
                                         std::vector<std::uint32_t>& indices) const;
};

struct RevolvedPlan {
  // Empty when no region with 3 outer points was left.
  std::vector<Profile2D> profiles;
  Revolution revolution;
  Matrix4 position;

  [[nodiscard]] Result<Mesh> evaluate() const;
};

class RevolvedAreaSolidProcessor final : public GeometryProcessor {
 public:
  explicit RevolvedAreaSolidProcessor(core::IfcSchema schema) : profiles_(std::move(schema)) {}

  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  // Declines, reading nothing, when an offset is given.
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  [[nodiscard]] Result<RevolvedPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                           TessellationQuality quality);

 private:
  ProfileProcessor profiles_;
};

}  // namespace korvo::geometry::processors
