#pragma once

// Entity types from the names that records and type objects carry.

#include <optional>
#include <string_view>

#include "korvo/core/ifc_type.hpp"

namespace korvo::core {

// The type of a record keyword: IfcType::from_str, unchanged (never fails; unknown names give the
// catch-all).
[[nodiscard]] IfcType ifc_type_from_keyword(std::string_view keyword);

// For the name of a type object (ending in "type", or in "style" for the older door and window
// styles, ASCII case ignored) that resolves to a subtype of IfcTypeProduct: that type itself
// ("IFCWALLTYPE" gives IfcWallType, not IfcWall). None for every other name.
[[nodiscard]] std::optional<IfcType> type_product_ifc_type(std::string_view name);

}  // namespace korvo::core
