/*
 * Finds colours and layer names by following references between decoded entities. The style
 * searches go depth first from an item, through mapped items to the representation behind them,
 * and stop at the first id the predicate accepts; the shape and map searches run this over their
 * items in list order and share answers through a memo. A separate walk with its own stack tells
 * whether a multi-colour face set can be reached, and its memo is guarded by a mutex so that
 * elements can share it. The presentation colour falls back from a direct style to a mapped one,
 * then to material colours, then to the default.
 */
#include "element/element_color.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvo/core/id_hash.hpp"
#include "korvo/core/step_string.hpp"

namespace korvo::processing::element_color {
namespace {

using core::DecodedEntity;
using core::EntityDecoder;
using core::IfcType;

// A failed decode becomes an empty optional, so the searches treat an unreadable entity as a dead
// end.
std::optional<DecodedEntity> decode(EntityDecoder& decoder, std::uint32_t id) {
  auto e = decoder.decode_by_id(id);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::optional<std::uint32_t> ref_at(const DecodedEntity& e, std::size_t i) {
  const core::AttributeValue* v = e.get(i);
  return v == nullptr ? std::nullopt : v->as_entity_ref();
}

// A list that cannot be read comes back empty, so callers loop over the result without a separate
// failure path.
std::vector<std::uint32_t> refs_of(const DecodedEntity& e, std::size_t i) {
  auto refs = e.get_refs(i);
  return refs ? std::move(*refs) : std::vector<std::uint32_t>{};
}

// The Items of the MappedRepresentation of a representation map.
std::optional<std::vector<std::uint32_t>> map_items(EntityDecoder& decoder, std::uint32_t map_id) {
  const auto map = decode(decoder, map_id);
  if (!map || map->size() < 2) return std::nullopt;
  const auto rep_id = ref_at(*map, 1);
  if (!rep_id) return std::nullopt;
  const auto rep = decode(decoder, *rep_id);
  if (!rep) return std::nullopt;
  return refs_of(*rep, 3);
}

}  // namespace

// The predicate keeps a reference to `styles`, so the map must outlive it.
StylePredicate styled_by(const prepass::GeometryStyles& styles) {
  return [&styles](std::uint32_t id) { return styles.contains(id); };
}

std::optional<std::uint32_t> find_geometry_item_style_source_at(std::uint32_t item, const StylePredicate& has_style,
                                                                EntityDecoder& decoder, std::uint32_t depth,
                                                                Visited& visited) {
  // The style test comes before the depth limit, so an item at depth 32 can still match by its own
  // style but is not opened to look behind it.
  if (has_style(item)) return item;
  if (depth > kMaxMappedDepth) return std::nullopt;
  // An item is searched again only when reached at a smaller depth, because more levels then
  // remain: from depth 31 its children can be tested but not opened, from depth 2 they can. A
  // return through a cycle arrives at a greater depth and stops here.
  if (const auto seen = visited.find(item); seen != visited.end() && seen->second <= depth) return std::nullopt;
  visited[item] = depth;
  const auto entity = decode(decoder, item);
  if (!entity || entity->ifc_type != IfcType::IfcMappedItem) return std::nullopt;
  const auto source = ref_at(*entity, 0);
  if (!source) return std::nullopt;
  const auto items = map_items(decoder, *source);
  if (!items) return std::nullopt;
  for (const std::uint32_t child : *items) {
    if (auto found = find_geometry_item_style_source_at(child, has_style, decoder, depth + 1, visited)) return found;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> item_style_source(std::uint32_t item, const StylePredicate& has_style,
                                               EntityDecoder& decoder, SourceMemo* memo) {
  if (memo != nullptr) {
    if (const auto hit = memo->find(item); hit != memo->end()) return hit->second;
  }
  Visited visited;
  const auto found = find_geometry_item_style_source_at(item, has_style, decoder, 0, visited);
  // A search that found nothing is stored too, so an unstyled item is not walked again.
  if (memo != nullptr) memo->emplace(item, found);
  return found;
}

std::optional<Rgba> find_geometry_item_color(std::uint32_t item, const prepass::GeometryStyles& styles,
                                             EntityDecoder& decoder) {
  const auto source = item_style_source(item, styled_by(styles), decoder, nullptr);
  if (!source) return std::nullopt;
  // `at` cannot miss: the search returns only ids its predicate accepted, and that predicate tests
  // for a key in this same map.
  return styles.at(*source).color;
}

std::optional<std::uint32_t> product_shape_style_source(std::uint32_t shape, const StylePredicate& has_style,
                                                        EntityDecoder& decoder, SourceMemo* memo) {
  const auto product_shape = decode(decoder, shape);
  if (!product_shape) return std::nullopt;
  // The same item met twice in one shape answers the same: search it once.
  SourceMemo local;
  SourceMemo* items_memo = memo != nullptr ? memo : &local;
  // Attribute 2 lists the representations and attribute 3 the items of each. The first styled item
  // in that order wins, and later representations are not read after a hit.
  for (const std::uint32_t rep_id : refs_of(*product_shape, 2)) {
    const auto rep = decode(decoder, rep_id);
    if (!rep) continue;
    for (const std::uint32_t item : refs_of(*rep, 3)) {
      if (auto found = item_style_source(item, has_style, decoder, items_memo)) return found;
    }
  }
  return std::nullopt;
}

// Returns the id that carries the style, which may lie several mapped items below the map's own
// items, so callers must look the style up by the returned id.
std::optional<std::uint32_t> representation_map_style_source(std::uint32_t map, const StylePredicate& has_style,
                                                              EntityDecoder& decoder, SourceMemo* memo) {
  const auto items = map_items(decoder, map);
  if (!items) return std::nullopt;
  SourceMemo local;
  SourceMemo* items_memo = memo != nullptr ? memo : &local;
  for (const std::uint32_t item : *items) {
    if (auto found = item_style_source(item, has_style, decoder, items_memo)) return found;
  }
  return std::nullopt;
}

std::optional<Rgba> resolve_color_for_representation_map(std::uint32_t map, const prepass::GeometryStyles& styles,
                                                         EntityDecoder& decoder) {
  const auto source = representation_map_style_source(map, styled_by(styles), decoder);
  if (!source) return std::nullopt;
  return styles.at(*source).color;
}

std::optional<std::pair<std::uint32_t, const style::FullIndexedColourMap*>> find_indexed_colour_for_element(
    const DecodedEntity& element, const style::FullIndexedColours& maps, EntityDecoder& decoder) {
  // Attribute 6 is the product's shape, so an entity with six or fewer attributes has nothing to
  // look in.
  if (element.size() <= 6) return std::nullopt;
  const auto shape_id = ref_at(element, 6);
  if (!shape_id) return std::nullopt;
  const auto shape = decode(decoder, *shape_id);
  if (!shape) return std::nullopt;
  for (const std::uint32_t rep_id : refs_of(*shape, 2)) {
    const auto rep = decode(decoder, rep_id);
    if (!rep) continue;
    for (const std::uint32_t item : refs_of(*rep, 3)) {
      // The returned pointer refers into `maps`, so it holds only while that map is alive and
      // unchanged.
      if (const auto it = maps.find(item); it != maps.end()) return std::pair{item, &it->second};
    }
  }
  return std::nullopt;
}

std::optional<bool> ReachMemo::find(std::uint32_t representation) const {
  std::lock_guard lock(mutex_);
  const auto it = answers_.find(representation);
  return it == answers_.end() ? std::nullopt : std::optional<bool>(it->second);
}

void ReachMemo::insert(std::uint32_t representation, bool reaches) {
  std::lock_guard lock(mutex_);
  // `emplace` keeps an answer already stored, so when two jobs have walked the same representation
  // the second insert changes nothing.
  answers_.emplace(representation, reaches);
}

namespace {

bool multi_colour(const style::FullIndexedColours& maps, std::uint32_t item) {
  const auto it = maps.find(item);
  if (it == maps.end()) return false;
  const auto& idx = it->second.indices;
  // Looks for two neighbouring indices that differ: 2, 2, 5 gives true, while 2, 2, 2, a single
  // index or an empty list gives false. Indices are compared, not the colours behind them.
  return std::adjacent_find(idx.begin(), idx.end(), std::not_equal_to<>()) != idx.end();
}

// The representations an item list maps to (through mapped items), and whether one of the items
// itself is a multi-colour face set.
bool scan_items(const DecodedEntity& rep, const style::FullIndexedColours& maps, EntityDecoder& decoder,
                std::vector<std::uint32_t>& mapped) {
  for (const std::uint32_t item : refs_of(rep, 3)) {
    // This needs only the id, so it runs before the item is decoded. On a hit `mapped` may hold
    // just some of the targets, and the caller discards it.
    if (multi_colour(maps, item)) return true;
    const auto entity = decode(decoder, item);
    if (!entity || entity->ifc_type != IfcType::IfcMappedItem) continue;
    const auto source = ref_at(*entity, 0);
    if (!source) continue;
    const auto map = decode(decoder, *source);
    if (!map) continue;
    // Targets are collected, not followed; the caller walks them with its own stack, so deep
    // nesting does not use up the call stack.
    if (const auto target = ref_at(*map, 1)) mapped.push_back(*target);
  }
  return false;
}

}  // namespace

bool element_reaches_indexed_colour(const DecodedEntity& element, const style::FullIndexedColours& maps,
                                    EntityDecoder& decoder, ReachMemo* memo) {
  if (element.size() <= 6) return false;
  const auto shape_id = ref_at(element, 6);
  if (!shape_id) return false;
  const auto shape = decode(decoder, *shape_id);
  if (!shape) return false;
  // Depth first over the mapped representations, iteratively. A "yes" holds for every
  // representation on the path to it; a "no" is remembered only for a representation whose walk met
  // no representation still open on the path (a cycle could hide a "yes" from it).
  struct Frame {
    std::uint32_t rep;
    std::vector<std::uint32_t> next;
    std::size_t at = 0;
    bool met_open = false;
  };
  core::IdHashMap<bool> state;  // true: open on the path; false: closed this walk
  for (const std::uint32_t root : refs_of(*shape, 2)) {
    if (memo != nullptr) {
      if (const auto known = memo->find(root)) {
        if (*known) return true;
        continue;
      }
    }
    // A root already in `state` was closed earlier in this call without a hit, since a hit returns
    // at once.
    if (state.contains(root)) continue;
    std::vector<Frame> stack;
    auto open = [&](std::uint32_t rep) -> bool {
      Frame f{rep, {}, 0, false};
      state[rep] = true;
      const auto decoded = decode(decoder, rep);
      if (decoded && scan_items(*decoded, maps, decoder, f.next)) {
        // The representation with the hit gets no frame, so its yes is stored here; those above it
        // are still on the stack and get theirs after the loop.
        if (memo != nullptr) memo->insert(rep, true);
        return true;
      }
      // A representation that failed to decode is pushed as well, with no targets, and so closes
      // as a no.
      stack.push_back(std::move(f));
      return false;
    };
    bool found = open(root);
    while (!found && !stack.empty()) {
      Frame& top = stack.back();
      if (top.at < top.next.size()) {
        // The child is copied and the position advanced before `open` runs, because its push can
        // reallocate the stack and leave `top` dangling.
        const std::uint32_t child = top.next[top.at++];
        if (memo != nullptr) {
          if (const auto known = memo->find(child)) {
            if (*known) found = true;
            continue;
          }
        }
        if (const auto seen = state.find(child); seen != state.end()) {
          if (seen->second) top.met_open = true;
          continue;
        }
        found = open(child);
        continue;
      }
      // Moved out first, because `pop_back` destroys the frame that `top` refers to.
      const Frame done = std::move(top);
      stack.pop_back();
      state[done.rep] = false;
      if (memo != nullptr && !done.met_open) memo->insert(done.rep, false);
      // The mark climbs to the parent. If A maps to B and B back to A, B closes with the mark and
      // hands it to A, so neither stores a no.
      if (done.met_open && !stack.empty()) stack.back().met_open = true;
    }
    if (found) {
      if (memo != nullptr) {
        // The frames still on the stack form the path down to the hit, also when the hit was a
        // child whose yes came from the memo.
        for (const Frame& f : stack) memo->insert(f.rep, true);
      }
      return true;
    }
  }
  return false;
}

}  // namespace korvo::processing::element_color

namespace korvo::processing::presentation_source {

namespace {

// An alpha of exactly 0.65 still counts as glass. Glass names carry no item id, so the panes of
// all doors share "Door_Glass", while an opaque item 42 of a door becomes "Door_Frame_42".
std::optional<std::string> door_window_name(const core::IfcType& type, std::uint32_t item, const Rgba& colour) {
  const char* word = nullptr;
  if (type == core::IfcType::IfcDoor) word = "Door";
  if (type == core::IfcType::IfcWindow) word = "Window";
  if (word == nullptr) return std::nullopt;
  if (colour.a <= 0.65F) return fmt::format("{}_Glass", word);
  return fmt::format("{}_Frame_{}", word, item);
}

}  // namespace

PresentationColour color(const core::IfcType& element_type, std::uint32_t item_id, const Rgba& default_colour,
                         const style::MaterialColours* material_colours, std::uint32_t& alternation,
                         const prepass::GeometryStyles& styles, core::EntityDecoder& decoder, Mode mode) {
  PresentationColour out;
  if (const auto it = styles.find(item_id); it != styles.end()) {
    out.color = it->second.color;
    if (mode == Mode::Mesh) {
      out.source_name = it->second.name ? it->second.name : door_window_name(element_type, item_id, out.color);
    }
    return out;
  }
  // The direct lookup has failed, so a hit here lies behind mapped items. Only its colour is
  // taken; the name is still made from the element type below.
  if (const auto found = element_color::find_geometry_item_color(item_id, styles, decoder)) {
    out.color = *found;
  } else if (material_colours != nullptr) {
    // Turns 0, 2, 4 prefer the translucent colour and 1, 3, 5 the opaque one; if the preferred
    // kind is absent, `first` is used. Styled items do not take a turn, but an empty material set
    // does.
    const std::uint32_t turn = alternation++;
    if (material_colours->empty()) {
      out.color = default_colour;
    } else {
      const auto& preferred = turn % 2 == 1 ? material_colours->first_opaque : material_colours->first_translucent;
      out.color = preferred ? *preferred : *material_colours->first;
    }
  } else {
    out.color = default_colour;
  }
  if (mode == Mode::Mesh) out.source_name = door_window_name(element_type, item_id, out.color);
  return out;
}

}  // namespace korvo::processing::presentation_source

namespace korvo::processing::color_layer {

// Attribute 0 is the layer's name and attribute 2 its assigned items; an assignment lacking either
// adds nothing.
void collect_presentation_layer_assignments(LayerNames& names, const core::DecodedEntity& assignment) {
  const core::AttributeValue* name_value = assignment.get(0);
  const auto name = core::optional_text(name_value == nullptr ? std::nullopt : name_value->as_string());
  if (!name) return;
  const auto items = assignment.get_refs(2);
  if (!items) return;
  for (const std::uint32_t item : *items) names.try_emplace(item, std::string(*name));
}

// With parents 20 to 10, 30 to 20 and 40 to 10, a hit at 30 builds the chain 30, 20, 10. If all
// four were visited, those three get the name and 40 gets none. Ids on the chain that were not
// visited are not written.
void memoise_hit(std::uint32_t hit, const std::string& name,
                 const core::IdHashMap<std::uint32_t>& parents,
                 const std::vector<std::uint32_t>& visited, LayerMemo& memo) {
  core::IdHashSet chain{hit};
  std::uint32_t at = hit;
  for (std::size_t guard = 0; guard <= parents.size(); ++guard) {
    const auto up = parents.find(at);
    if (up == parents.end()) break;
    at = up->second;
    // An id already in the chain means the parents form a cycle, so the climb ends here.
    if (!chain.insert(at).second) break;
  }
  for (const std::uint32_t id : visited) {
    if (chain.contains(id)) {
      memo.insert_or_assign(id, name);
    } else {
      memo.insert_or_assign(id, std::nullopt);
    }
  }
}

}  // namespace korvo::processing::color_layer
