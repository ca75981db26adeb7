// The decoder reads that placements, profiles and extrusions rely on: optional references, points
// and directions with their refusals, the placement cache and the grid that owns an axis. Each
// follows the entity decoder's own service of the same name and forwards to it once the decoder
// offers it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/error.hpp"

namespace korvo::geometry::reads {

using Triple = std::array<double, 3>;

// Records the id as malformed geometry input and returns that refusal.
core::Error refuse_malformed(const core::EntityDecoder& decoder, std::uint32_t id);

// Attribute `index` of the entity: nothing beyond the list, for $ or *; the decoded entity for a
// reference; any other value refuses the owning entity.
[[nodiscard]] std::expected<std::optional<core::DecodedEntity>, core::Error> resolve_optional(
    core::EntityDecoder& decoder, const core::DecodedEntity& entity, std::size_t index);

// The decoded reference members of a list, in order; "Expected list" for any other value.
[[nodiscard]] std::expected<std::vector<core::DecodedEntity>, core::Error> resolve_ref_list(
    core::EntityDecoder& decoder, const core::AttributeValue& value);

// An IFCCARTESIANPOINT's coordinates (z = 0 for two) / an IFCDIRECTION's ratios as stored. A
// record of another type, or with a missing or non-finite coordinate, is refused.
[[nodiscard]] std::expected<Triple, core::Error> point3(core::EntityDecoder& decoder, std::uint32_t id);
[[nodiscard]] std::expected<Triple, core::Error> direction3(core::EntityDecoder& decoder, std::uint32_t id);

// The same through attribute `index`: nothing beyond the list, for $ or *; a value that is not a
// reference refuses the owning entity.
[[nodiscard]] std::expected<std::optional<Triple>, core::Error> point3_at(core::EntityDecoder& decoder,
                                                                          const core::DecodedEntity& entity,
                                                                          std::size_t index);
[[nodiscard]] std::expected<std::optional<Triple>, core::Error> direction3_at(core::EntityDecoder& decoder,
                                                                              const core::DecodedEntity& entity,
                                                                              std::size_t index);

// The IFCGRID that lists the axis among its U, V or W axes; the axis-to-grid map is built once per
// file on first use.
[[nodiscard]] std::optional<std::uint32_t> grid_of_axis(core::EntityDecoder& decoder, std::uint32_t axis);

}  // namespace korvo::geometry::reads
