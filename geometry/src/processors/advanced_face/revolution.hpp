// Faces on surfaces of revolution: the profile curve swept about the axis over the angular range
// that the face's edges cover. A profile of fewer than two points falls back to the planar face.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "processors/advanced_face/plans.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::advanced_face::revolution {

[[nodiscard]] Result<FaceGeometry> lower_revolution(const core::DecodedEntity& face, const core::DecodedEntity& surface,
                                                    core::EntityDecoder& decoder, TessellationQuality quality,
                                                    const Vector3& offset);
// (start, extent) of the points about the axis at `origin` in the (u, v) plane.
[[nodiscard]] std::pair<double, double> angular_extent(const std::vector<Point3>& points, const Point3& origin,
                                                       const Vector3& u, const Vector3& v);

}  // namespace korvo::geometry::advanced_face::revolution
