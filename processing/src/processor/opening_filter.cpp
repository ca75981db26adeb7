/*
 * Decides which doors and windows a run leaves out and which openings it still cuts.
 * apply_opening_filter gathers the door and window jobs, asks opaque_with about them and drops
 * from the void index the openings that skipped ones fill. opaque_with looks at the product's
 * name, then at the styles met by walk_item and walk_mapped, and falls back on the material
 * colours and the job's own colour. The walks of one call share a WalkMemo.
 */
#include "processor/opening_filter.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_string.hpp"
#include "korvo/geometry/representation.hpp"

namespace korvo::processing::opening_filter {
namespace {

using core::DecodedEntity;
using core::IfcType;

// The levels of mapped items a walk may descend. walk_mapped starts with an empty visited set, so
// this limit is what ends a chain of mapped items that leads back to itself.
constexpr std::uint32_t kDepthLimit = 32;

// A substring test without regard to case: "Glass door" and "Verglasung" match, "Glazing" does
// not. The cast to unsigned char is needed because tolower is undefined for negative values other
// than EOF.
bool mentions_glass(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("glas") != std::string::npos;
}

std::vector<std::uint32_t> refs_of(const DecodedEntity& e, std::size_t i) {
  auto refs = e.get_refs(i);
  return refs ? std::move(*refs) : std::vector<std::uint32_t>{};
}

std::optional<std::uint32_t> ref_at(const DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  return v == nullptr ? std::nullopt : v->as_entity_ref();
}

// The items of the representations the product's meshing uses.
std::vector<std::uint32_t> meshed_items(const DecodedEntity& product, core::EntityDecoder& decoder) {
  std::vector<std::uint32_t> items;
  // The shape is attribute 6, so a shorter record has none and yields no items.
  if (product.size() < 7) return items;
  const auto shape_id = ref_at(product, 6);
  if (!shape_id) return items;
  const auto shape = decoder.decode_by_id(*shape_id);
  if (!shape) return items;
  std::vector<DecodedEntity> reps;
  for (const std::uint32_t rep : refs_of(*shape, 2)) {
    if (auto decoded = decoder.decode_by_id(rep)) reps.push_back(std::move(*decoded));
  }
  for (const DecodedEntity& rep : geometry::representation::meshed_representations(product, reps)) {
    for (const std::uint32_t item : refs_of(rep, 3)) items.push_back(item);
  }
  return items;
}

// What the walk of a filling's items found.
struct Flags {
  // Settles the answer alone: the walks stop once it is set, and the other flags may then be
  // incomplete.
  bool transparent = false;
  bool geometry = false;
  // Some geometry item has no style of its own, which lets the material list have a say.
  bool unstyled_geometry = false;
  bool opaque_style = false;
  // Flags only turn from false to true, so the order of merging does not matter.
  void add(const Flags& o) {
    transparent = transparent || o.transparent;
    geometry = geometry || o.geometry;
    unstyled_geometry = unstyled_geometry || o.unstyled_geometry;
    opaque_style = opaque_style || o.opaque_style;
  }
};

// The flags of a mapped representation's items walked from a depth. Fillings that share mapped
// geometry share these answers, so a model of many doors of one type walks the type's geometry
// once. Walked afresh, a subtree yields no flag that the filling's own walk would not: an item it
// had already expanded higher up contributed at least as much there.
struct WalkMemo {
  // Keyed by representation and depth, since the levels left before the limit can change the
  // answer.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Flags> mapped;
};

Flags walk_item(std::uint32_t item, std::uint32_t depth, const prepass::GeometryStyles& styles,
                core::EntityDecoder& decoder, core::IdHashMap<std::uint32_t>& visited,
                WalkMemo& memo);

Flags walk_mapped(std::uint32_t rep_id, std::uint32_t depth, const prepass::GeometryStyles& styles,
                  core::EntityDecoder& decoder, WalkMemo& memo) {
  const auto key = std::pair{rep_id, depth};
  if (const auto hit = memo.mapped.find(key); hit != memo.mapped.end()) return hit->second;
  Flags flags;
  if (const auto rep = decoder.decode_by_id(rep_id)) {
    // A fresh set makes the answer depend on the key alone and not on what the current filling has
    // already visited.
    core::IdHashMap<std::uint32_t> visited;
    for (const std::uint32_t child : refs_of(*rep, 3)) {
      flags.add(walk_item(child, depth, styles, decoder, visited, memo));
      if (flags.transparent) break;
    }
  }
  memo.mapped.emplace(key, flags);
  return flags;
}

Flags walk_item(std::uint32_t item, std::uint32_t depth, const prepass::GeometryStyles& styles,
                core::EntityDecoder& decoder, core::IdHashMap<std::uint32_t>& visited,
                WalkMemo& memo) {
  Flags flags;
  bool styled = false;
  if (const auto style = styles.find(item); style != styles.end()) {
    // An alpha of exactly 1 is opaque unless the style's name mentions glass. The style is read
    // before the depth check, so it counts even at the limit.
    if (style->second.color.a < 1.0F || (style->second.name && mentions_glass(*style->second.name))) {
      flags.transparent = true;
      return flags;
    }
    flags.opaque_style = true;
    styled = true;
  }
  if (depth >= kDepthLimit) return flags;
  // Expanding an item again at the same or a greater depth would add nothing, so an item listed
  // twice is expanded once.
  if (const auto seen = visited.find(item); seen != visited.end() && seen->second <= depth) return flags;
  visited[item] = depth;
  const auto entity = decoder.decode_by_id(item);
  if (!entity) return flags;
  // A mapped item is not geometry itself. Attribute 0 leads to its map, whose attribute 1 is the
  // representation to walk one level deeper; a broken link adds nothing more.
  if (entity->ifc_type == IfcType::IfcMappedItem) {
    const auto source = ref_at(*entity, 0);
    if (!source) return flags;
    const auto map = decoder.decode_by_id(*source);
    if (!map || map->size() < 2) return flags;
    if (const auto rep_id = ref_at(*map, 1)) flags.add(walk_mapped(*rep_id, depth + 1, styles, decoder, memo));
    return flags;
  }
  flags.geometry = true;
  if (!styled) flags.unstyled_geometry = true;
  return flags;
}

bool opaque_with(const EntityJob& filling, const prepass::GeometryStyles& styles,
                 const style::ElementMaterialColours& material_colours, core::EntityDecoder& decoder, WalkMemo& memo) {
  const auto product = decoder.decode_at(filling.record_start, filling.record_end);
  // A product that cannot be decoded counts as opaque, and so is skipped by the filter.
  if (!product) return true;
  const core::AttributeValue* name_value = product->get(2);
  if (const auto name = core::optional_text(name_value == nullptr ? std::nullopt : name_value->as_string())) {
    if (mentions_glass(*name)) return false;
  }
  Flags flags;
  core::IdHashMap<std::uint32_t> visited;
  for (const std::uint32_t item : meshed_items(*product, decoder)) {
    flags.add(walk_item(item, 0, styles, decoder, visited, memo));
    if (flags.transparent) return false;
  }

  const auto listed = material_colours.find(filling.express_id);
  const bool has_list = listed != material_colours.end() && !listed->second.empty();
  const bool list_translucent = has_list && listed->second.any_below_one;
  const bool job_translucent = filling.color.a < 1.0F;  // a NaN alpha never counts as below
  // With no geometry found, a translucent job colour decides first, then the material list; with
  // neither the filling is opaque.
  if (!flags.geometry) {
    if (job_translucent) return false;
    if (!has_list) return true;
    return !list_translucent;
  }
  // A translucent material list counts only where some item has no style that overrides it.
  if (flags.unstyled_geometry && has_list && list_translucent) return false;
  // The job's colour is the last resort: unstyled geometry with alpha 0.3 and no list is not
  // opaque, but with an opaque list it is.
  if (!flags.opaque_style && !has_list) return !job_translucent;
  return true;
}

}  // namespace

bool is_opaque_opening(const EntityJob& filling, const prepass::GeometryStyles& styles,
                       const style::ElementMaterialColours& material_colours, core::EntityDecoder& decoder) {
  WalkMemo memo;
  return opaque_with(filling, styles, material_colours, decoder, memo);
}

FilterOutput apply_opening_filter(const std::vector<EntityJob>& jobs, const geometry::VoidIndex& voids,
                                  const core::IdHashMap<std::uint32_t>& fillings,
                                  const prepass::GeometryStyles& styles,
                                  const style::ElementMaterialColours& material_colours, core::EntityDecoder& decoder,
                                  std::uint8_t mode) {
  FilterOutput out;
  if (mode == 0) {
    out.void_index = voids;
    return out;
  }
  core::IdHashMap<const EntityJob*> doors_and_windows;
  for (const EntityJob& job : jobs) {
    // Keyed by express id, so a later job with the same id replaces the earlier one.
    if (job.ifc_type == IfcType::IfcDoor || job.ifc_type == IfcType::IfcWindow) doors_and_windows[job.express_id] = &job;
  }
  if (doors_and_windows.empty()) {
    out.void_index = voids;
    return out;
  }
  if (mode == 1) {
    // The void index stays empty here, so openings that no door or window fills go uncut too.
    for (const auto& [id, job] : doors_and_windows) out.skipped_fillings.insert(id);
    return out;
  }
  // In id order: the shared memo then fills the same way on every run.
  std::vector<std::pair<std::uint32_t, const EntityJob*>> fillings_in_order(doors_and_windows.begin(),
                                                                           doors_and_windows.end());
  // The ids are unique map keys, so the sort never has to order two entries by their pointers.
  std::sort(fillings_in_order.begin(), fillings_in_order.end());
  WalkMemo memo;
  for (const auto& [id, job] : fillings_in_order) {
    if (opaque_with(*job, styles, material_colours, decoder, memo)) out.skipped_fillings.insert(id);
  }
  core::IdHashSet opaque_openings;
  for (const auto& [opening, filling] : fillings) {
    if (out.skipped_fillings.contains(filling)) opaque_openings.insert(opening);
  }
  if (opaque_openings.empty()) {
    out.void_index = voids;
    return out;
  }
  for (const auto& [host, openings] : voids) {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t o : openings) {
      if (!opaque_openings.contains(o)) kept.push_back(o);
    }
    // If a host has openings 10 and 11 and 10 is closed, 11 remains; if both are closed, the host
    // gets no entry.
    if (!kept.empty()) out.void_index.emplace(host, std::move(kept));
  }
  return out;
}

}  // namespace korvo::processing::opening_filter
