#pragma once

// A project's length and plane-angle units, read through an entity decoder: metres per project
// length unit and radians per project plane-angle unit, each in a full variant (reads everything,
// reports an unusable length factor as an error) and a quick variant (declines, with none, whatever
// it cannot settle without following a length conversion factor or passing over an undecodable
// unit). A model without readable units gets 1.0.
//
// The decoder calls these for its own unit scales while these decode through the decoder; the
// header only forward-declares EntityDecoder to keep the two headers independent.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "korvo/core/error.hpp"

namespace korvo::core {

class EntityDecoder;
struct DecodedEntity;

namespace units {

// The unit ids of the project's IfcUnitAssignment (entity references only, in list order); none
// when the project has no assignment list. Fails with the decoder's error when the project or its
// assignment cannot be decoded.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint32_t>>, Error> assigned_units(
    EntityDecoder& decoder, std::uint32_t project_id);

// The factor of an IfcSIUnit's Prefix (attribute 2); 1.0 without a known prefix.
[[nodiscard]] double si_prefix_scale(const DecodedEntity& si_unit) noexcept;

// Finite and greater than zero (subnormals included).
[[nodiscard]] bool is_usable_factor(double value) noexcept;

[[nodiscard]] std::expected<double, Error> extract_length_unit_scale(EntityDecoder& decoder, std::uint32_t project_id);
// Metres per unit of an IfcMeasureWithUnit used as a length ConversionFactor, the SI prefix of its
// UnitComponent applied; UnusableUnitFactor when it cannot be read or is not usable.
[[nodiscard]] std::expected<double, Error> conversion_factor_length_scale(EntityDecoder& decoder,
                                                                         std::uint32_t measure_id);
[[nodiscard]] std::optional<double> try_extract_length_unit_scale(EntityDecoder& decoder, std::uint32_t project_id);

[[nodiscard]] std::expected<double, Error> extract_plane_angle_to_radians(EntityDecoder& decoder,
                                                                         std::uint32_t project_id);
[[nodiscard]] std::optional<double> try_extract_plane_angle_to_radians(EntityDecoder& decoder,
                                                                       std::uint32_t project_id);

}  // namespace units
}  // namespace korvo::core
