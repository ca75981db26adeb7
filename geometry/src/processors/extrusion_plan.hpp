// The owned plan of an IFCEXTRUDEDAREASOLID: numbers and profile points only, no reference into
// the file, so that it can be evaluated later (or again) without the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/profile.hpp"
#include "korvo/geometry/tessellation.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry {
class ProfileProcessor;
}

namespace korvo::geometry::processors {

struct ExtrusionPlan {
  // A swept area without any region: evaluates to the empty mesh.
  struct Empty {
    std::uint32_t solid_id = 0;
    std::uint32_t profile_id = 0;
  };
  struct Solid {
    std::optional<Matrix4> position;
    Vector3 direction;
    double depth = 0.0;
    std::vector<Profile2D> regions;  // every region whose outer ring is not empty
  };
  std::variant<Empty, Solid> plan;

  // The prism in the item's frame: along the direction (straight up or down when it is within
  // 0.001 of vertical, sheared otherwise), placed by Position last.
  [[nodiscard]] Result<Mesh> evaluate() const;
};

// Reads the item once into its plan, with the processor prepared for this item's quality.
[[nodiscard]] Result<ExtrusionPlan> lower(const core::DecodedEntity& entity, core::EntityDecoder& decoder,
                                          TessellationQuality quality, ProfileProcessor& profiles);

}  // namespace korvo::geometry::processors
