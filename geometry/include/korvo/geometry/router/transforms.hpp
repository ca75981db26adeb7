// Cartesian transformation operators (2D, 3D, uniform and non-uniform) read into 4x4 matrices.
#pragma once

#include <expected>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::transforms {

// The operator's frame: columns Scale·X, Scale2·Y, Scale3·Z and LocalOrigin. Another entity type,
// or a missing LocalOrigin, is refused in the decoder and fails.
[[nodiscard]] std::expected<Matrix4, Error> parse_transformation_operator(const core::DecodedEntity& op,
                                                                         core::EntityDecoder& decoder);

}  // namespace korvo::geometry::router::transforms
