// Point and direction attributes of the transformation operators, as the decoder reads them.
#pragma once

#include <expected>
#include <optional>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::transforms::detail {

// Keeps three outcomes apart: a failed read is an error, an unset attribute is an empty optional,
// and a value becomes a Vector3. Callers can thus choose a default for an unset attribute without
// hiding a failure.
inline std::expected<std::optional<Vector3>, core::Error> as_vector(
    std::expected<std::optional<core::EntityDecoder::Point3>, core::Error> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<Vector3>{};
  const auto& p = **read;
  return std::optional<Vector3>(Vector3{p[0], p[1], p[2]});
}

inline std::expected<std::optional<Vector3>, core::Error> point3_at(core::EntityDecoder& decoder,
                                                                   const core::DecodedEntity& holder, std::size_t i) {
  return as_vector(decoder.point3_at(holder, i));
}

// The vector is passed on as the decoder gives it, with no normalising here, so callers must not
// rely on unit length.
inline std::expected<std::optional<Vector3>, core::Error> direction3_at(core::EntityDecoder& decoder,
                                                                       const core::DecodedEntity& holder,
                                                                       std::size_t i) {
  return as_vector(decoder.direction3_at(holder, i));
}

}  // namespace korvo::geometry::router::transforms::detail
