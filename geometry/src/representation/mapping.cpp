// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Local transforms of mapped items: the map's origin frame carried by the item's target.
#include <cmath>

#include <fmt/format.h>

#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "korvo/geometry/router/transforms.hpp"
#include "representation/decoder_refs.hpp"

namespace korvo::geometry::representation {
namespace {

using core::IfcType;

// Non-finite entries match nothing, not even themselves. Against the 0 and 1 of an identity matrix
// the absolute bound decides: 1 + 5e-13 passes as 1, while 1e-9 does not pass as 0.
bool same_entry(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const double d = std::fabs(a - b);
  return d <= 1e-12 || d <= 2.220446049250313e-16 * std::fmax(std::fabs(a), std::fabs(b));
}

bool is_identity(const Matrix4& m) {
  const Matrix4 id = Matrix4::identity();
  for (std::size_t i = 0; i < 16; ++i) {
    if (!same_entry(m.m[i], id.m[i])) return false;
  }
  return true;
}

}  // namespace

// Reads attribute 1 of the mapped item. A missing attribute or a non-reference means no target,
// whereas a reference that fails to decode or parse is an error, so callers must tell the two
// apart.
std::expected<std::optional<Matrix4>, Error> mapping_target(const DecodedEntity& mapped_item, EntityDecoder& decoder) {
  if (mapped_item.size() < 2) return std::optional<Matrix4>{};
  const auto ref = mapped_item.get(1)->as_entity_ref();
  if (!ref) return std::optional<Matrix4>{};
  auto op = decoder.decode_by_id(*ref);
  if (!op) return std::unexpected(Error(std::move(op.error())));
  auto m = router::transforms::parse_transformation_operator(*op, decoder);
  if (!m) return std::unexpected(std::move(m.error()));
  return std::optional<Matrix4>(*m);
}

// Stricter than mapping_target: only an absent, null or derived origin means no frame, and any
// other value that is not a reference is an error.
std::expected<std::optional<Matrix4>, Error> mapping_origin_frame(const DecodedEntity& map, EntityDecoder& decoder) {
  if (map.size() == 0) return std::optional<Matrix4>{};
  const core::AttributeValue& origin = *map.get(0);
  if (origin.is_null() || origin.is_derived()) return std::optional<Matrix4>{};
  const auto ref = origin.as_entity_ref();
  if (!ref) return std::unexpected(Error::geometry("RepresentationMap MappingOrigin does not resolve"));
  auto entity = decoder.decode_by_id(*ref);
  if (!entity) return std::unexpected(Error(std::move(entity.error())));
  if (entity->ifc_type == IfcType::IfcAxis2Placement2D || entity->ifc_type == IfcType::IfcAxis2Placement3D) {
    auto placement = Axis2Placement::read(*entity, decoder);
    if (!placement) return std::unexpected(Error(std::move(placement.error())));
    return std::optional<Matrix4>(placement->matrix());
  }
  (void)refs::refuse_malformed(decoder, entity->id);
  // The entity has already been recorded as malformed; the refusal from that call is dropped in
  // favour of this error, which names the type found.
  return std::unexpected(Error::geometry(
      fmt::format("RepresentationMap MappingOrigin is {}, not an IfcAxis2Placement", entity->ifc_type.name())));
}

std::expected<std::optional<Matrix4>, Error> mapped_item_local_transform(const DecodedEntity& mapped_item,
                                                                         const DecodedEntity& map,
                                                                         EntityDecoder& decoder) {
  auto target = mapping_target(mapped_item, decoder);
  if (!target) return std::unexpected(std::move(target.error()));
  auto origin = mapping_origin_frame(map, decoder);
  if (!origin) return std::unexpected(std::move(origin.error()));
  // An identity origin is treated like a missing one, so the target comes back exactly as parsed,
  // without a multiplication that could disturb its entries.
  const bool origin_identity = !*origin || is_identity(**origin);
  // The target stands on the left, and swapping the factors changes the result as soon as one
  // rotates and the other translates.
  if (*target && !origin_identity) return std::optional<Matrix4>(**target * **origin);
  if (*target) return *target;
  if (!origin_identity) return *origin;
  // No matrix means neither side contributes a transform. Only the origin is tested for identity;
  // an identity target is still returned as a matrix.
  return std::optional<Matrix4>{};
}

}  // namespace korvo::geometry::representation
