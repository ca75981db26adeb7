// What the item control asks of the router and the processors beyond their plain interfaces.
#pragma once

#include <optional>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry {
class GeometryRouter;
class GeometryProcessor;
namespace processors {
class BooleanClippingProcessor;
}
}  // namespace korvo::geometry

namespace korvo::geometry::program::item_support {

// The boolean state a processor hands to the operand machine (the boolean processor itself, or the
// one a CSG-solid processor holds); none for other processors.
[[nodiscard]] processors::BooleanClippingProcessor* boolean_state(GeometryProcessor& processor) noexcept;

// The first vertex of a representation item in metres, used to decide whether a far item is
// lowered in a local frame.
[[nodiscard]] std::optional<Vec3d> first_vertex_meters(GeometryRouter& router, const core::DecodedEntity& item,
                                                       core::EntityDecoder& decoder);

// The element-frame offset a far item is meshed relative to, or the element's placement error.
[[nodiscard]] Result<std::optional<Vec3d>> raw_item_element_offset(GeometryRouter& router, const core::DecodedEntity& item,
                                                           const core::DecodedEntity& product,
                                                           core::EntityDecoder& decoder);

}  // namespace korvo::geometry::program::item_support
