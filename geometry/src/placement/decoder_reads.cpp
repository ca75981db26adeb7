/*
 * Reads attributes of decoded records as records, points and directions, and finds the grid that
 * owns an axis. For a single attribute, an absent, null or derived value is an ordinary empty
 * result, while a value of the wrong form refuses a record and returns MalformedRecord. The point
 * and direction readers all end in coordinates, which does the checking. grid_of_axis works from a
 * map built by one scan of the content.
 */
#include "placement/decoder_reads.hpp"

#include <cmath>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/ifc_type.hpp"

namespace korvo::geometry::reads {

using core::IfcType;

core::Error refuse_malformed(const core::EntityDecoder& decoder, std::uint32_t id) {
  (void)decoder.refuse_record(id);
  return core::Error(core::Error::MalformedRecord{id});
}

std::expected<std::optional<core::DecodedEntity>, core::Error> resolve_optional(core::EntityDecoder& decoder,
                                                                                const core::DecodedEntity& entity,
                                                                                std::size_t index) {
  const core::AttributeValue* value = entity.get(index);
  if (!value || value->is_null() || value->is_derived()) return std::optional<core::DecodedEntity>{};
  const auto id = value->as_entity_ref();
  // The record holding the bad attribute is the one refused, since there is no target id to blame.
  if (!id) return std::unexpected(refuse_malformed(decoder, entity.id));
  auto decoded = decoder.decode_by_id(*id);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<core::DecodedEntity>(std::move(*decoded));
}

std::expected<std::vector<core::DecodedEntity>, core::Error> resolve_ref_list(core::EntityDecoder& decoder,
                                                                              const core::AttributeValue& value) {
  const auto* list = value.as_list();
  // Only the value is passed in, not the record that holds it, so nothing is refused here.
  if (!list) return std::unexpected(core::Error::parse(0, "Expected list"));
  std::vector<core::DecodedEntity> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    const auto id = element.as_entity_ref();
    // Elements that are not references are skipped, so (#4,$,#9) yields two records and positions
    // need not match the list. A reference that fails to decode fails the whole call.
    if (!id) continue;
    auto decoded = decoder.decode_by_id(*id);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

namespace {

std::expected<Triple, core::Error> coordinates(core::EntityDecoder& decoder, std::uint32_t id, IfcType::Kind kind) {
  auto entity = decoder.decode_by_id(id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  // Points and directions both keep a list of numbers in attribute 0, so without this test one
  // would pass for the other.
  if (entity->ifc_type.kind() != kind) return std::unexpected(refuse_malformed(decoder, id));
  const core::AttributeValue* first = entity->get(0);
  const auto* list = first ? first->as_list() : nullptr;
  // The upper limit also keeps out[k] within the three elements of the result.
  if (!list || list->size() < 2 || list->size() > 3) return std::unexpected(refuse_malformed(decoder, id));
  // A missing third coordinate keeps its zero: (3.5,2) reads as {3.5, 2, 0}.
  Triple out{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < list->size(); ++k) {
    const auto v = (*list)[k].as_float();
    // Refusing NaN and infinity here keeps them out of the frames computed from these values.
    if (!v || !std::isfinite(*v)) return std::unexpected(refuse_malformed(decoder, id));
    out[k] = *v;
  }
  return out;
}

std::expected<std::optional<Triple>, core::Error> coordinates_at(core::EntityDecoder& decoder,
                                                                 const core::DecodedEntity& entity, std::size_t index,
                                                                 IfcType::Kind kind) {
  const core::AttributeValue* value = entity.get(index);
  if (!value || value->is_null() || value->is_derived()) return std::optional<Triple>{};
  const auto id = value->as_entity_ref();
  if (!id) return std::unexpected(refuse_malformed(decoder, entity.id));
  // From here on a fault belongs to the referenced record: coordinates refuses that id, not the
  // entity that points to it.
  auto read = coordinates(decoder, *id, kind);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Triple>(*read);
}

}  // namespace

std::expected<Triple, core::Error> point3(core::EntityDecoder& decoder, std::uint32_t id) {
  return coordinates(decoder, id, IfcType::Kind::IfcCartesianPoint);
}

std::expected<Triple, core::Error> direction3(core::EntityDecoder& decoder, std::uint32_t id) {
  return coordinates(decoder, id, IfcType::Kind::IfcDirection);
}

std::expected<std::optional<Triple>, core::Error> point3_at(core::EntityDecoder& decoder,
                                                            const core::DecodedEntity& entity, std::size_t index) {
  return coordinates_at(decoder, entity, index, IfcType::Kind::IfcCartesianPoint);
}

std::expected<std::optional<Triple>, core::Error> direction3_at(core::EntityDecoder& decoder,
                                                                const core::DecodedEntity& entity, std::size_t index) {
  return coordinates_at(decoder, entity, index, IfcType::Kind::IfcDirection);
}

std::optional<std::uint32_t> grid_of_axis(core::EntityDecoder& decoder, std::uint32_t axis) {
  // The map is built on the first request and reused afterwards, so the full scan is not repeated
  // for each axis.
  const auto& owners = decoder.grid_axis_index()->axis_owners.get_or_init([&decoder] {
    core::IdMap<std::uint32_t> map;
    core::EntityScanner scanner(decoder.content());
    while (auto record = scanner.next_entity()) {
      // Comparing the keyword first means that only grids are decoded, not every record in the
      // content.
      if (record->keyword != "IFCGRID") continue;
      auto grid = decoder.decode_at_uncached(record->start, record->end);
      // A grid that cannot be decoded is passed over without an error; axes listed only there have
      // no owner, and the lookup returns nothing.
      if (!grid) continue;
      // UAxes, VAxes, WAxes.
      for (std::size_t index = 7; index <= 9; ++index) {
        if (auto refs = grid->get_refs(index)) {
          for (std::uint32_t id : *refs) {
            // The first grid in file order keeps an axis that several grids list, so the answer
            // does not depend on later records.
            if (!map.find(id)) map.insert_or_assign(id, grid->id);
          }
        }
      }
    }
    return map;
  });
  if (const auto* grid = owners.find(axis)) return *grid;
  return std::nullopt;
}

}  // namespace korvo::geometry::reads
