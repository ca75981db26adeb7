// GCC 12 with sanitizers reports moves of std::variant alternatives as maybe-uninitialized, a known
// false positive of its middle end; every value here is initialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "korvo/geometry/solid_unwrap.hpp"


#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/placement.hpp"
#include "korvo/geometry/representation.hpp"
#include "korvo/geometry/representation_walk.hpp"
#include "representation/decoder_refs.hpp"

namespace korvo::geometry::representation {
namespace {

using core::IfcType;

// Turns a stop already raised on this thread into an Error, so the functions below can return it
// in their own result type.
std::optional<Error> stop_check() {
  if (auto s = resource::check_current()) return Error(std::move(*s));
  return std::nullopt;
}

// A decoded reference, or none for any failure (the failure itself is dropped).
std::optional<core::DecodedEntity> decode_ref(const core::DecodedEntity& e, std::size_t i,
                                              core::EntityDecoder& decoder) {
  // The index may lie past the entity's attributes or hold something other than a reference; both
  // give none, just like a failed decode. Because a stop met while decoding is dropped here too,
  // unwrap_solid runs stop_check after its calls to this helper.
  const core::AttributeValue* v = e.get(i);
  const auto id = v ? v->as_entity_ref() : std::nullopt;
  if (!id) return std::nullopt;
  auto entity = decoder.decode_by_id(*id);
  if (!entity) return std::nullopt;
  return std::move(*entity);
}

}  // namespace

// Peels mapped items, and Boolean results if asked, off an item until an extruded solid is
// reached. There are three outcomes: the solid with its transform, an empty optional when the
// chain leads nowhere usable, and an error for a stop. accumulator is read as the starting
// transform and updated in place, so it keeps the levels already applied even when no solid is
// found.
std::expected<std::optional<UnwrappedSolid>, Error> unwrap_solid(const core::DecodedEntity& item,
                                                                std::optional<Matrix4>& accumulator,
                                                                bool follow_booleans, bool single_item,
                                                                core::EntityDecoder& decoder) {
  using Result = std::expected<std::optional<UnwrappedSolid>, Error>;
  if (auto e = stop_check()) return std::unexpected(std::move(*e));

  // Each exit that is not already an error goes through here. The first check keeps a stop
  // swallowed by decode_ref from passing as "no solid".
  auto finish = [&](std::optional<core::DecodedEntity> solid) -> Result {
    if (auto e = stop_check()) return std::unexpected(std::move(*e));
    std::optional<UnwrappedSolid> found;
    if (solid) found = UnwrappedSolid{std::move(*solid), accumulator};
    if (auto e = stop_check()) return std::unexpected(std::move(*e));
    return found;
  };

  // Serves both as cycle guard and as step counter for the length limit at the end of the loop.
  core::IdHashSet visited;
  core::DecodedEntity current = item;
  while (true) {
    if (!visited.insert(current.id).second) return finish(std::nullopt);
    // This refers into current, so it must not be read once current has been replaced further
    // down; it would then show the next entity's type.
    const IfcType& type = current.ifc_type;
    if (type == IfcType::IfcExtrudedAreaSolid) return finish(current);

    if (type == IfcType::IfcMappedItem) {
      if (auto e = stop_check()) return std::unexpected(std::move(*e));
      auto map = decode_ref(current, 0, decoder);
      if (!map) return finish(std::nullopt);
      if (auto e = stop_check()) return std::unexpected(std::move(*e));
      auto source = map->size() >= 2 ? decode_ref(*map, 1, decoder) : std::nullopt;
      if (!source) return finish(std::nullopt);
      if (auto e = stop_check()) return std::unexpected(std::move(*e));
      auto local = resource::observe(mapped_item_local_transform(current, *map, decoder));
      if (!local) {
        // Only a stop is passed on as an error; a transform that cannot be read just means there
        // is no usable solid.
        if (local.error().is_stop()) return std::unexpected(std::move(local.error()));
        return finish(std::nullopt);
      }
      // Outer transforms stay on the left: outer A followed by nested B accumulates A * B. A
      // mapped item that yields no transform leaves the accumulator as it was.
      if (*local) accumulator = accumulator ? *accumulator * **local : **local;
      if (auto e = stop_check()) return std::unexpected(std::move(*e));
      auto items = rep_items(*source, decoder);
      // With single_item set, a source of two or more items is rejected, since one solid could not
      // stand for all of them. Without it the first item is followed and the others are ignored.
      if (!items || items->empty() || (single_item && items->size() >= 2)) return finish(std::nullopt);
      current = std::move(items->front());
    } else if (follow_booleans && (type == IfcType::IfcBooleanResult || type == IfcType::IfcBooleanClippingResult)) {
      if (auto e = stop_check()) return std::unexpected(std::move(*e));
      // Attribute 1 is the first operand, the body being cut or combined; the second operand is
      // not looked at.
      auto operand = current.size() >= 2 ? decode_ref(current, 1, decoder) : std::nullopt;
      if (!operand) return finish(std::nullopt);
      current = std::move(*operand);
    } else {
      return finish(std::nullopt);
    }

    if (auto e = stop_check()) return std::unexpected(std::move(*e));
    // At most 32 entities are examined. A solid behind 31 wrappers is still found, while a 32nd
    // wrapper ends the search with none.
    if (visited.size() > 31) return finish(std::nullopt);
  }
}

// Reads the extrusion direction and the solid's own placement without building geometry. The
// direction is required and its absence gives an empty result; the placement is optional.
std::expected<ProbeResult, Error> solid_direction_probe(const core::DecodedEntity& solid,
                                                        core::EntityDecoder& decoder) {
  if (solid.size() < 3) return ProbeResult{};
  const auto direction_entity = decode_ref(solid, 2, decoder);
  const auto stored = direction_entity ? decoder.direction3_of(*direction_entity) : std::nullopt;
  if (!stored) return ProbeResult{};
  const Vector3 direction{(*stored)[0], (*stored)[1], (*stored)[2]};
  std::optional<Matrix4> position;
  const core::AttributeValue* p = solid.get(1);
  // A null or derived position is skipped, and a placement of another type or one that cannot be
  // read also leaves position empty. The direction is still returned in these cases.
  if (p && !p->is_null() && !p->is_derived()) {
    if (auto placement = decode_ref(solid, 1, decoder); placement && placement->ifc_type == IfcType::IfcAxis2Placement3D) {
      if (auto read = Axis2Placement::read_3d(*placement, decoder)) position = read->matrix();
    }
  }
  return ProbeResult(std::pair{direction, position});
}

// Unwraps through Boolean results and takes the first item of each mapped source, then probes the
// solid it lands on. The matrix returned covers both the mapped levels and the solid's placement.
std::expected<ProbeResult, Error> extrusion_direction_probe(const core::DecodedEntity& item,
                                                            core::EntityDecoder& decoder) {
  std::optional<Matrix4> transform;
  auto unwrapped = unwrap_solid(item, transform, true, false, decoder);
  if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
  if (!*unwrapped) return ProbeResult{};
  auto probed = checked_probe([&] { return solid_direction_probe((*unwrapped)->solid, decoder); });
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (!*probed) return ProbeResult{};
  const auto& t = (*unwrapped)->transform;
  const auto& p = (*probed)->second;
  std::optional<Matrix4> combined;
  // Mapped transform T and placement P combine as T * P, the same outer-on-the-left order as in
  // unwrap_solid. With only one present it is used as it is, and with neither the result holds no
  // matrix, so callers must handle a direction without one.
  if (t && p) {
    combined = *t * *p;
  } else if (t) {
    combined = t;
  } else {
    combined = p;
  }
  return ProbeResult(std::pair{(*probed)->first, combined});
}

}  // namespace korvo::geometry::representation
