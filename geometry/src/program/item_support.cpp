/*
 * Bridges the item control to the concrete processors and the router: one function casts a
 * processor down to find its boolean state, the other two forward to router methods unchanged.
 */
#include "program/item_support.hpp"

#include "processors/boolean/boolean.hpp"
#include "processors/csg_primitive/primitives.hpp"
#include "korvo/geometry/router/router.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::program::item_support {

processors::BooleanClippingProcessor* boolean_state(GeometryProcessor& processor) noexcept {
  // A processor without a boolean recorder ends here, so the casts below run just for those that
  // have one. The returned pointer is borrowed and owned by the processor.
  if (processor.boolean_recorder() == nullptr) return nullptr;
  if (auto* boolean = dynamic_cast<processors::BooleanClippingProcessor*>(&processor)) return boolean;
  if (auto* csg = dynamic_cast<processors::CsgSolidProcessor*>(&processor)) return &csg->boolean_state();
  return nullptr;
}

std::optional<Vec3d> first_vertex_meters(GeometryRouter& router, const core::DecodedEntity& item,
                                         core::EntityDecoder& decoder) {
  return router.representation_item_first_vertex_meters(item, decoder);
}

Result<std::optional<Vec3d>> raw_item_element_offset(GeometryRouter& router, const core::DecodedEntity& item,
                                                     const core::DecodedEntity& product, core::EntityDecoder& decoder) {
  return router.raw_item_element_offset(item, product, decoder);
}

}  // namespace korvo::geometry::program::item_support
