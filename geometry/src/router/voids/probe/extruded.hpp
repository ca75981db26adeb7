// Extruded area solids of a host and of its openings, described by profile, depth, direction and
// placement: the input of the 2D path. A case that is not recognised gives no answer.
#pragma once

#include <optional>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/profile.hpp"

namespace korvo::geometry {
class GeometryRouter;
}

namespace korvo::geometry::router::voids::probe {

struct ExtrudedSolidInfo {
  Profile2D profile;            // one region, in profile coordinates (file units)
  double depth = 0.0;           // file units, finite and positive
  double direction_sign = 1.0;  // +1 along the profile plane's +z, -1 along -z
  Matrix4 transform;            // profile coordinates into the current frame (file units)
};

[[nodiscard]] std::optional<ExtrudedSolidInfo> extruded_solid_from_item(GeometryRouter& router,
                                                                        const core::DecodedEntity& item,
                                                                        const Matrix4& placement,
                                                                        core::EntityDecoder& decoder);
// The host's single body item as an extruded solid.
[[nodiscard]] std::optional<ExtrudedSolidInfo> host_extruded_solid(GeometryRouter& router,
                                                                   const core::DecodedEntity& host,
                                                                   core::EntityDecoder& decoder);
// Every body item of the opening; none as soon as one is not an extruded solid.
[[nodiscard]] std::optional<std::vector<ExtrudedSolidInfo>> opening_extruded_solids(GeometryRouter& router,
                                                                                    const core::DecodedEntity& opening,
                                                                                    core::EntityDecoder& decoder);

}  // namespace korvo::geometry::router::voids::probe
