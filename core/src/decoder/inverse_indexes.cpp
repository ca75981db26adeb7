// The decoder's inverse indexes (styled items by item, grids by axis), its source caches (points and
// placement matrices) and the installers through which indexes and caches built elsewhere reach it.
#include <string>

#include "korvo/core/decoder.hpp"
#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/core/unicode.hpp"

namespace korvo::core {
namespace {

constexpr std::uint64_t kStyledSourceBytes = 268435456;  // 256 MiB of content
constexpr std::uint64_t kStyledRecordBytes = 16384;
constexpr std::size_t kStyledEdges = 1000000;
// Bounds the list under one item: the 64th styled item is still accepted, the 65th makes the whole
// build fail.
constexpr std::size_t kStyledPerItem = 64;

bool keyword_is(std::string_view keyword, std::string_view expected) noexcept {
  return keyword.size() == expected.size() && unicode::equals_ascii_ignore_case(keyword, expected);
}

}  // namespace

// Scans the text once and lists, for each item, the styled items that refer to it in file order.
// Any refusal abandons the whole index, so a lookup never works with a partial one. The entity
// index must be present beforehand, because every styled item is checked against it.
StyledItemIndex EntityDecoder::build_styled_item_index() const {
  const auto refuse = [](const char* reason) { return StyledItemIndex(std::unexpect, reason); };
  if (content_.size() > kStyledSourceBytes) return refuse("StyledItem inverse lookup source-byte budget exceeded");
  IdMap<std::vector<std::uint32_t>> map;
  IdHashSet seen;
  std::size_t edges = 0;
  EntityScanner scanner(content_);
  while (const auto record = scanner.next_entity()) {
    if (!keyword_is(record->keyword, "IFCSTYLEDITEM")) continue;
    if (record->end - record->start > kStyledRecordBytes) return refuse("StyledItem record-byte budget exceeded");
    const auto span = index_ ? index_->lookup(record->id) : std::nullopt;
    // The index keeps the last record of a repeated id. If #10 stands at bytes 100 to 150 and
    // again at 900 to 950, the index gives 900, so the record at 100 does not match and the build
    // is refused.
    if (!span || span->start != record->start || span->end != record->end) {
      return refuse("StyledItem inverse lookup overwritten entity id");
    }
    if (!seen.insert(record->id).second) return refuse("StyledItem inverse lookup duplicate entity id");
    // Counted before the item is read, so styled items without a target use up the budget too.
    if (++edges > kStyledEdges) return refuse("StyledItem inverse lookup edge budget exceeded");
    // The uncached decode keeps this const pass from filling the entity cache with every styled
    // item.
    const auto entity = decode_at_uncached(record->start, record->end);
    if (!entity) return StyledItemIndex(std::unexpect, entity.error().message());
    const AttributeValue* item = entity->get(0);
    if (item == nullptr) return refuse("StyledItem missing Item");
    // A null or derived item names no target. It is valid and adds nothing, unlike a missing
    // attribute or a value that is not a reference.
    if (item->is_null() || item->is_derived()) continue;
    const auto target = item->as_entity_ref();
    if (!target) return refuse("StyledItem has invalid Item reference");
    std::vector<std::uint32_t>* list = map.find(*target);
    if (list == nullptr) list = &map.insert_or_assign(*target, {});
    if (list->size() >= kStyledPerItem) return refuse("StyledItem inverse lookup per-item budget exceeded");
    list->push_back(record->id);
  }
  // The scanner gathers these while it runs, so they can be judged only after the loop. A record
  // it could not read might have been a styled item, and the index would then be incomplete.
  if (!scanner.oversized_starts().empty() || !scanner.malformed_starts().empty()) {
    return refuse("StyledItem inverse lookup encountered malformed source records");
  }
  return map;
}

// An error means the index could not be built; an empty span means it was built and nothing styles
// this item. The returned ids point into the stored index, so they are usable only as long as its
// cell lives.
std::expected<std::span<const std::uint32_t>, Error> EntityDecoder::styled_item_ids(std::uint32_t item) {
  // For larger content the build refuses at once, so scanning for an entity index would be wasted
  // work.
  if (content_.size() <= kStyledSourceBytes) build_index();
  OnceCell<StyledItemIndex>* cell = styled_item_index_.get();
  // A columnar index carries its own cell, so decoders that share the index also share one build
  // of the styled items.
  if (index_ && index_->kind() == EntityIndexStore::Kind::Columnar) {
    cell = &std::get<std::shared_ptr<const ColumnarEntityIndex>>(index_->variant())->styled_item_index();
  }
  // The cell stores the refusal as well as the map, so a failed build is reported again without
  // another scan.
  const StyledItemIndex& built = cell->get_or_init([this] { return build_styled_item_index(); });
  if (!built) return std::unexpected(Error::parse(0, built.error()));
  const std::vector<std::uint32_t>* ids = built->find(item);
  if (ids == nullptr) return std::span<const std::uint32_t>{};
  return std::span<const std::uint32_t>(*ids);
}

// Maps each axis to the grid that lists it. Grids that fail to decode, and attributes that are not
// reference lists, are skipped instead of failing the whole build as styled items do.
IdMap<std::uint32_t> EntityDecoder::build_grid_axis_owners(std::span<const std::size_t> positions) const {
  IdMap<std::uint32_t> owners;
  EntityScanner scanner(content_);
  while (const auto record = scanner.next_entity()) {
    if (!keyword_is(record->keyword, "IFCGRID")) continue;
    const auto grid = decode_at_uncached(record->start, record->end);
    if (!grid) continue;
    for (const std::size_t position : positions) {
      const auto axes = grid->get_refs(position);
      if (!axes) continue;
      for (const std::uint32_t axis : *axes) {
        // The first grid in file order keeps an axis that several grids list.
        if (!owners.contains(axis)) owners.insert_or_assign(axis, grid->id);
      }
    }
  }
  return owners;
}

std::optional<std::uint32_t> EntityDecoder::grid_of_axis(std::uint32_t axis) {
  // Without a recognised schema in the header the attribute positions of Ifc4x3 are used.
  const SchemaVersion version = schema_version().value_or(SchemaVersion::Ifc4x3);
  std::vector<std::size_t> positions;
  for (const std::string_view name : {"UAxes", "VAxes", "WAxes"}) {
    // Positions are looked up by name because they depend on the schema; a name the schema lacks
    // is left out.
    if (const auto slot = version.attribute("IfcGrid", name)) positions.push_back(slot->index);
  }
  const auto& owners =
      grid_axis_index_->axis_owners.get_or_init([&] { return build_grid_axis_owners(positions); });
  if (const std::uint32_t* grid = owners.find(axis)) return *grid;
  return std::nullopt;
}

void EntityDecoder::set_grid_axis_index(std::shared_ptr<GridAxisIndex> index) {
  owner_.changed();
  revoke_cache_authority();
  grid_axis_index_ = std::move(index);
}

void EntityDecoder::set_entity_index(std::shared_ptr<const HashEntityIndex> index) {
  owner_.changed();
  revoke_cache_authority();
  index_.emplace(std::move(index));
}

void EntityDecoder::set_columnar_index(std::shared_ptr<const ColumnarEntityIndex> index) {
  owner_.changed();
  // Must precede the next line, which moves the pointer away. Taking the index's own grid cell
  // lets decoders that share the index share the axis map too.
  set_grid_axis_index(index->grid_axis_index());
  index_.emplace(std::move(index));
}

void EntityDecoder::set_dense_index(std::shared_ptr<const DenseEntityIndex> index) {
  owner_.changed();
  // Read before the move below, for the same reason as in set_columnar_index.
  set_grid_axis_index(index->grid_axis_index());
  index_.emplace(std::move(index));
}

void EntityDecoder::set_point_cache(IdMap<Point3> cache) {
  revoke_cache_authority();
  owner_.changed();
  point_cache_ = std::move(cache);
}

void EntityDecoder::set_shared_entities(std::shared_ptr<SharedEntities> shared) {
  revoke_cache_authority();
  owner_.changed();
  shared_entities_ = std::move(shared);
}

void EntityDecoder::set_placement_transform_cache(IdMap<std::array<double, 16>> cache) {
  revoke_cache_authority();
  owner_.changed();
  placement_transform_cache_ = std::move(cache);
}

// GCC 12 at -O1 with sanitizers reports the empty optional inside a fresh IdMap as maybe
// uninitialized when it is swapped; it is engaged-or-not by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
IdMap<EntityDecoder::Point3> EntityDecoder::take_point_cache() {
  owner_.cache_changed();
  owner_.changed();
  // Leaves an empty map behind, so the decoder can go on and fill its cache afresh.
  return std::exchange(point_cache_, IdMap<Point3>{});
}

IdMap<std::array<double, 16>> EntityDecoder::take_placement_transform_cache() {
  owner_.cache_changed();
  owner_.changed();
  return std::exchange(placement_transform_cache_, IdMap<std::array<double, 16>>{});
}
#pragma GCC diagnostic pop

void EntityDecoder::cache_placement_transform(std::uint32_t id, const std::array<double, 16>& matrix) {
  placement_transform_cache_.insert_or_assign(id, matrix);
}

// Returns a copy, so the result stays valid when the cache later grows or is taken.
std::optional<std::array<double, 16>> EntityDecoder::get_placement_transform_cached(std::uint32_t id) const {
  if (const auto* matrix = placement_transform_cache_.find(id)) return *matrix;
  return std::nullopt;
}

}  // namespace korvo::core
