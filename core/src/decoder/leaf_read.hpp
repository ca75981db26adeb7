#pragma once
// Leaf readers behind the decoder's point and direction accessors: a point or direction read
// straight from a record's text, or from an already decoded entity.

#include <array>
#include <optional>
#include <string_view>

namespace korvo::core {
struct DecodedEntity;
class IfcType;
}  // namespace korvo::core

namespace korvo::core::leaf_read {

// Records such as #12=IFCCARTESIANPOINT((0.,1.,2.)); with the expected upper-case keyword (case
// ignored). Two or three numbers; z = 0 for two.
[[nodiscard]] std::optional<std::array<double, 3>> fast_leaf(std::string_view record, std::string_view keyword);

// The same from a decoded entity of the expected type: exactly one attribute, a list of two or three
// plain integers or reals, all finite.
[[nodiscard]] std::optional<std::array<double, 3>> slow_leaf(const DecodedEntity& entity, const IfcType& expected);

}  // namespace korvo::core::leaf_read
