#include "program/item_support.hpp"

#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::program::item_support {

processors::BooleanClippingProcessor* boolean_state(GeometryProcessor& processor) noexcept {
  if (processor.boolean_recorder() == nullptr) return nullptr;
  if (auto* boolean = dynamic_cast<processors::BooleanClippingProcessor*>(&processor)) return boolean;
  if (auto* csg = dynamic_cast<processors::CsgSolidProcessor*>(&processor)) return &csg->boolean_state();
  return nullptr;
}

std::optional<Vec3d> first_vertex_meters(GeometryRouter&, const core::DecodedEntity&, core::EntityDecoder&) {
  return std::nullopt;
}

std::optional<Vec3d> raw_item_element_offset(GeometryRouter&, const core::DecodedEntity&, const core::DecodedEntity&,
                                             core::EntityDecoder&) {
  return std::nullopt;
}

}  // namespace korvo::geometry::program::item_support
