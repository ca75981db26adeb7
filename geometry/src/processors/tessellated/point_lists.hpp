// Point and index lists of tessellated items, read into flat owned arrays: coordinates as floats
// (less an optional offset, subtracted in double precision), indices 0-based with a sentinel for
// every entry that is not a usable index. Each reader tries the record's raw text first and falls
// back to the decoded entity.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::core {
class EntityDecoder;
}

namespace korvo::geometry::tessellated {

// Marks an index entry that was not a usable index; never a valid point number.
inline constexpr std::uint32_t kIndexSentinel = 0xFFFFFFFFu;

// x, y, z per point of an IFCCARTESIANPOINTLIST3D, in CoordList order. A coordinate that is not
// finite in single precision refuses the point list record.
[[nodiscard]] Result<std::vector<float>> read_point_list(core::EntityDecoder& decoder, std::uint32_t id,
                                                         const std::optional<Vector3>& offset);
// The admission of a raw-text result (none: the raw-text path declined).
[[nodiscard]] Result<std::vector<float>> admit_point_list(core::EntityDecoder& decoder, std::uint32_t id,
                                                          std::optional<std::vector<float>> raw, bool check);

// v - 1 for an integer 1 <= v <= 4294967295, else the sentinel.
[[nodiscard]] std::uint32_t convert_index(const core::AttributeValue& value) noexcept;

namespace indices {
// Three entries per triangle of a triangulated face set's CoordIndex (attribute 3).
[[nodiscard]] Result<std::vector<std::uint32_t>> read_triangle_coord_index(const core::DecodedEntity& face_set,
                                                                           core::EntityDecoder& decoder);
// A flat PnIndex list at attribute `position`; none when missing, not a list or nested.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_pn_index(const core::DecodedEntity& entity,
                                                                      std::size_t position);
}  // namespace indices

// True for .T. or .TRUE. (typed values looked through); false for everything else.
[[nodiscard]] bool orients_outward(const core::AttributeValue* value) noexcept;

}  // namespace korvo::geometry::tessellated
