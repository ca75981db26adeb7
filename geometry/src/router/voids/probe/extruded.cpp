/*
 * Describes extruded solids by one profile region, a depth, a sign and a matrix. The host and
 * opening functions fetch the product's placement and body items, then pass each item to
 * extruded_solid_from_item, which unwraps it, reads its attributes and chains the transforms. The
 * host needs exactly one item; an opening may have several.
 */
#include "router/voids/probe/extruded.hpp"

#include <cmath>

#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/router/router.hpp"
#include "korvo/geometry/solid_unwrap.hpp"
#include "profiles/profile_processor.hpp"
#include "router/voids/probe/rectangular.hpp"

namespace korvo::geometry::router::voids::probe {

using core::DecodedEntity;
using core::EntityDecoder;
using core::IfcType;

std::optional<ExtrudedSolidInfo> extruded_solid_from_item(GeometryRouter& router, const DecodedEntity& item,
                                                          const Matrix4& placement, EntityDecoder& decoder) {
  std::optional<Matrix4> mapping = Matrix4::identity();
  auto unwrapped = representation::unwrap_solid(item, mapping, false, true, decoder);
  if (!unwrapped || !*unwrapped || !(*unwrapped)->transform) return std::nullopt;
  const DecodedEntity& solid = (*unwrapped)->solid;
  auto profile = decode_ref(solid, 0, decoder);
  if (!profile) return std::nullopt;
  ProfileProcessor profiles(router.schema());
  profiles.prepare(router.quality());
  auto regions = profiles.regions_with_depth(*profile, decoder, 0, false);
  // The result holds a single profile, so a profile that yields two regions is refused, as is an
  // outline of fewer than three points.
  if (!regions || regions->size() != 1 || regions->front().outer.size() < 3) return std::nullopt;
  const auto depth = solid.get_float(3);
  if (!depth || !std::isfinite(*depth) || !(*depth > 0.0)) return std::nullopt;
  auto direction_entity = decode_ref(solid, 2, decoder);
  const auto d = direction_entity ? decoder.direction3_of(*direction_entity) : std::nullopt;
  if (!d) return std::nullopt;
  const double l = std::sqrt((*d)[0] * (*d)[0] + (*d)[1] * (*d)[1] + (*d)[2] * (*d)[2]);
  // Only a sign is kept of the direction, so it must run along local z: (0, 0, -2) has l = 2 and
  // passes with sign -1, while (0.1, 0, 1) gives about 0.0995 in x and is refused. The negated
  // comparisons refuse NaN too.
  if (!(l > 1e-12) || !(std::fabs((*d)[0]) / l <= 1e-6) || !(std::fabs((*d)[1]) / l <= 1e-6)) return std::nullopt;
  const auto position = solid_position(solid, decoder);
  if (!position) return std::nullopt;
  ExtrudedSolidInfo out;
  out.profile = std::move(regions->front());
  out.depth = *depth;
  out.direction_sign = (*d)[2] / l >= 0.0 ? 1.0 : -1.0;
  // The solid's own position acts first, then the transform found by unwrapping, then the
  // product's placement.
  out.transform = placement * *(*unwrapped)->transform * *position;
  return out;
}

std::optional<ExtrudedSolidInfo> host_extruded_solid(GeometryRouter& router, const DecodedEntity& host,
                                                     EntityDecoder& decoder) {
  const auto placement = product_placement(router, host, decoder);
  if (!placement) return std::nullopt;
  const auto items = body_representation_items(host, decoder);
  if (!items || items->size() != 1) return std::nullopt;
  return extruded_solid_from_item(router, items->front(), *placement, decoder);
}

std::optional<std::vector<ExtrudedSolidInfo>> opening_extruded_solids(GeometryRouter& router,
                                                                      const DecodedEntity& opening,
                                                                      EntityDecoder& decoder) {
  const auto placement = product_placement(router, opening, decoder);
  if (!placement) return std::nullopt;
  const auto items = body_representation_items(opening, decoder);
  if (!items) return std::nullopt;
  std::vector<ExtrudedSolidInfo> out;
  for (const DecodedEntity& item : *items) {
    auto info = extruded_solid_from_item(router, item, *placement, decoder);
    // One item that fails drops the whole answer, so a caller never gets part of an opening.
    if (!info) return std::nullopt;
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::probe
