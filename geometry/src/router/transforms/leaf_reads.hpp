// Point and direction attributes as the transformation operators read them: an absent attribute is
// none, anything but a reference refuses the holder, a referenced record of the wrong shape is
// refused itself. These follow the decoder's point3_at and direction3_at and are meant to forward to
// them once the decoder offers them.
#pragma once

#include <expected>
#include <optional>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::transforms::detail {

inline std::expected<std::optional<Vector3>, core::Error> leaf3_at(core::EntityDecoder& decoder,
                                                                  const core::DecodedEntity& holder, std::size_t i,
                                                                  const core::IfcType& type) {
  const core::AttributeValue* v = holder.get(i);
  if (!v || v->is_null() || v->is_derived()) return std::optional<Vector3>{};
  const auto ref = v->as_entity_ref();
  auto refuse = [&](std::uint32_t id) {
    (void)decoder.refuse_record(id);
    return std::unexpected(core::Error(core::Error::MalformedRecord{id}));
  };
  if (!ref) return refuse(holder.id);
  auto leaf = decoder.decode_by_id(*ref);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  if (leaf->ifc_type != type || leaf->size() < 1) return refuse(leaf->id);
  const auto* coords = leaf->get(0)->as_list();
  if (!coords || coords->empty() || coords->size() > 3) return refuse(leaf->id);
  double c[3] = {0, 0, 0};
  for (std::size_t k = 0; k < coords->size(); ++k) {
    const auto value = (*coords)[k].as_float();
    if (!value) return refuse(leaf->id);
    c[k] = *value;
  }
  return std::optional<Vector3>(Vector3{c[0], c[1], c[2]});
}

inline std::expected<std::optional<Vector3>, core::Error> point3_at(core::EntityDecoder& decoder,
                                                                   const core::DecodedEntity& holder, std::size_t i) {
  return leaf3_at(decoder, holder, i, core::IfcType::IfcCartesianPoint);
}

inline std::expected<std::optional<Vector3>, core::Error> direction3_at(core::EntityDecoder& decoder,
                                                                       const core::DecodedEntity& holder,
                                                                       std::size_t i) {
  return leaf3_at(decoder, holder, i, core::IfcType::IfcDirection);
}

}  // namespace korvo::geometry::router::transforms::detail
