/*
 * Follows a face's bound to its loop: the bound reference is decoded, then the loop named by the
 * bound's attribute 0, and both entities are returned together.
 */
#include <fmt/format.h>

#include "korvo/core/decoder.hpp"
#include "korvo/geometry/advanced_face/bounds.hpp"

namespace korvo::geometry::advanced_face::bounds {

Result<BoundLoop> resolve_bound_loop(const core::DecodedEntity& face, const core::AttributeValue& bound_item,
                                     core::EntityDecoder& decoder) {
  // Failures leave through this helper, so each is noted once against the face's type before its
  // error goes back.
  const auto refuse = [&](Error error) -> Result<BoundLoop> {
    note_face_refused(face.ifc_type);
    return std::unexpected(std::move(error));
  };
  const auto bound_id = bound_item.as_entity_ref();
  if (!bound_id) {
    return refuse(Error::geometry(fmt::format("face #{} has a bound that is not a reference (D14)", face.id)));
  }
  auto bound = decoder.decode_by_id(*bound_id);
  if (!bound) return refuse(Error(std::move(bound.error())));
  if (bound->size() == 0) return refuse(Error::geometry("FaceBound missing Bound"));
  const auto loop_id = bound->get(0)->as_entity_ref();
  if (!loop_id) return refuse(Error::geometry("Failed to resolve FaceBound loop"));
  auto loop = decoder.decode_by_id(*loop_id);
  if (!loop) return refuse(Error(std::move(loop.error())));
  // The bound is handed over along with the loop, so the caller need not decode it again.
  return BoundLoop{std::move(*bound), std::move(*loop)};
}

}  // namespace korvo::geometry::advanced_face::bounds
