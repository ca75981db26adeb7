// The replay of a mutation log into the overlay: the end state of every edit, per entity.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"
#include "step_log/names.hpp"

namespace korvo::exports::step_log {
namespace {

// Applies a log in stages: checks over the whole log, then the payloads of created entities, then
// the mutations in log order, and last a clean-up. A later edit of the same attribute, position or
// type replaces the earlier one, and deleting a created entity throws its edits away. Maps hold
// the edits while separate lists remember the order in which entities were first edited; deletions
// leave stale ids in those lists until the clean-up. An error returns at once and abandons the
// half-built overlay.
bool present(const std::optional<std::string>& name) { return name.has_value() && !name->empty(); }

// Keeps the last occurrence of every id that `keep` accepts, in the order of those occurrences.
void keep_last(std::vector<std::uint32_t>& order, const std::function<bool(std::uint32_t)>& keep) {
  core::IdHashSet seen;
  std::vector<std::uint32_t> out;
  // Going backwards, the first sight of an id is its last occurrence: 5, 7, 5 is collected as 5, 7
  // and reversed to 7, 5.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (keep(*it) && seen.insert(*it).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  order = std::move(out);
}

}  // namespace

// Returns null for an id the log did not create or has deleted again. The pointer goes into
// new_entities, so a restore() that grows the list or the compaction in replay() invalidates it.
const LogNewEntity* Overlay::created(std::uint32_t id) const {
  const std::size_t* at = nullptr;
  if (const auto it = new_entity_index.find(id); it != new_entity_index.end()) at = &it->second;
  return at == nullptr ? nullptr : &new_entities[*at];
}

// Also lifts a deletion mark on the id. A second payload for a listed id overwrites the first in
// its old place, so the list does not grow and stored positions stay valid.
void Overlay::restore(const LogNewEntity& entity) {
  deleted_ids.erase(entity.express_id);
  max_new_id = std::max(max_new_id, entity.express_id);
  if (const auto it = new_entity_index.find(entity.express_id); it != new_entity_index.end()) {
    new_entities[it->second] = entity;
    return;
  }
  new_entity_index.emplace(entity.express_id, new_entities.size());
  new_entities.push_back(entity);
}

// For an id that is not in new_entity_index only the mark is recorded, and edits already made to
// that entity stay in the maps.
void Overlay::delete_entity(std::uint32_t id) {
  deleted_ids.insert(id);
  const auto it = new_entity_index.find(id);
  if (it == new_entity_index.end()) return;
  // A created entity leaves without a trace; the lists are compacted once the replay is done.
  new_entity_index.erase(it);
  // attribute_order and retype_order still name the id after this; keep_last() drops such entries
  // at the end of the replay, which avoids a search through the lists here.
  named_edits.erase(id);
  positional_edits.erase(id);
  retypes.erase(id);
  forget_sets(id);
}

// Editing the same name again replaces the value in place, so names stay in the order of their
// first edit. The entity enters attribute_order only when its map entry is new.
void Overlay::set_attribute(std::uint32_t id, const std::string& name, std::string value) {
  auto [it, inserted] = named_edits.try_emplace(id);
  if (inserted) attribute_order.push_back(id);
  for (attrs::NamedEdit& edit : it->second) {
    if (edit.name == name) {
      edit.value = std::move(value);
      return;
    }
  }
  it->second.push_back({name, std::move(value)});
}

// One value is kept per position, the latest, in the order in which the positions were first set.
void Overlay::set_positional(std::uint32_t id, std::size_t position, Json value) {
  auto& list = positional_edits[id];
  for (auto& [p, v] : list) {
    if (p == position) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(position, std::move(value));
}

std::expected<Overlay, std::string> replay(const MutationLog& log, BaseSets& base) {
  using K = MutationKind;
  // This runs over the whole log before anything is applied, so an unrecognised mutation is
  // reported ahead of a null attribute value, even one that stands earlier in the log.
  for (const LogMutation& m : log.mutations) {
    if (m.kind == K::Unrecognised) {
      return std::unexpected(fmt::format("a mutation of an unrecognised `type` (entity #{}) cannot be applied", m.entity_id));
    }
  }
  for (const LogMutation& m : log.mutations) {
    if (m.kind == K::UpdateAttribute && m.new_value && m.new_value->is_null()) {
      return std::unexpected(fmt::format(
          "UPDATE_ATTRIBUTE {} on entity #{} has a null newValue, which has no STEP spelling; clear an attribute with "
          "an empty string",
          m.attribute_name.value_or("?"), m.entity_id));
    }
  }
  Overlay overlay;
  overlay.new_entities.reserve(log.new_entities.size());
  overlay.new_entity_index.reserve(log.new_entities.size());
  for (const LogNewEntity& entity : log.new_entities) overlay.restore(entity);
  core::IdHashSet created_ids;
  created_ids.reserve(overlay.new_entity_index.size());
  // The payload check has to precede the replay, because deletions take ids out of the index. An
  // entity without a payload is therefore an error even if the log deletes it later.
  for (const LogMutation& m : log.mutations) {
    if (m.kind != K::CreateEntity) continue;
    if (!overlay.new_entity_index.contains(m.entity_id)) {
      return std::unexpected(fmt::format(
          "CREATE_ENTITY #{} carries no payload in `newEntities` (MutablePropertyView.getNewEntities()); the entity "
          "and every edit recorded against it would be lost",
          m.entity_id));
    }
    created_ids.insert(m.entity_id);
  }
  for (const LogMutation& m : log.mutations) {
    const std::uint32_t e = m.entity_id;
    if (m.kind == K::CreateEntity) continue;
    // Once a created entity is deleted, its later mutations are skipped; otherwise they would
    // refill the maps that delete_entity() has just emptied.
    if (created_ids.contains(e) && !overlay.new_entity_index.contains(e)) continue;
    switch (m.kind) {
      case K::CreateProperty:
      case K::UpdateProperty:
        if (present(m.pset_name) && present(m.prop_name) && m.new_value) {
          overlay.set_property(base, e, *m.pset_name, *m.prop_name, *m.new_value,
                               m.value_type ? type_code(*m.value_type) : 0);
        }
        break;
      case K::DeleteProperty:
        if (present(m.pset_name) && present(m.prop_name)) overlay.delete_property(base, e, *m.pset_name, *m.prop_name);
        break;
      case K::CreatePropertySet:
        if (present(m.pset_name) && m.new_value && m.new_value->is_array()) {
          overlay.create_property_set(e, *m.pset_name, *m.new_value);
        }
        break;
      case K::DeletePropertySet:
        if (present(m.pset_name)) overlay.delete_property_set(base, e, *m.pset_name);
        break;
      case K::CreateQuantity:
      case K::UpdateQuantity:
        // A member name means a single quantity. Without one, only a CreateQuantity with an array
        // as its value is accepted, and it creates a whole set.
        if (!present(m.pset_name) || !m.new_value) break;
        if (present(m.prop_name)) {
          overlay.set_quantity(base, e, *m.pset_name, *m.prop_name, js_to_number(*m.new_value),
                               m.quantity_type ? type_code(*m.quantity_type) : 3);
        } else if (m.kind == K::CreateQuantity && m.new_value->is_array()) {
          overlay.create_quantity_set(e, *m.pset_name, *m.new_value);
        }
        break;
      case K::DeleteQuantity:
        if (present(m.pset_name) && present(m.prop_name)) overlay.delete_quantity(base, e, *m.pset_name, *m.prop_name);
        break;
      case K::DeleteQuantitySet:
        if (present(m.pset_name)) overlay.delete_quantity_set(base, e, *m.pset_name);
        break;
      case K::UpdateAttribute:
        if (present(m.attribute_name) && m.new_value) {
          overlay.set_attribute(e, *m.attribute_name, json_to_js_string(*m.new_value));
        }
        break;
      case K::UpdatePositionalAttribute: {
        if (!m.attribute_name || !m.attribute_name->starts_with("@") || !m.new_value) break;
        // The text after "@" is read as a number: "@3" gives position 3, while "@-1" and "@1.5"
        // fail the test below and are ignored without an error.
        const double x = js_to_number(Json(m.attribute_name->substr(1)));
        if (!std::isfinite(x) || x < 0 || std::trunc(x) != x) break;
        // Converting a double beyond the range of size_t is undefined behaviour, so such values
        // become the largest position. The limit itself rounds up when cast to a 64-bit double,
        // hence >= and not >.
        const std::size_t position = x >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                         ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(x);
        overlay.set_positional(e, position, *m.new_value);
        break;
      }
      case K::UpdateEntityType: {
        std::string name;
        if (m.entity_type) {
          // An entity_type that is present but empty ends the case; new_value is consulted only
          // when entity_type is absent.
          if (m.entity_type->empty()) break;
          name = *m.entity_type;
        } else if (m.new_value && m.new_value->is_string() && !m.new_value->get_ref<const std::string&>().empty()) {
          name = m.new_value->get<std::string>();
        } else {
          break;
        }
        // The view points into `name`, which must outlive it; the retype below stores its own
        // copy.
        const std::string_view trimmed = js_trim(name);
        if (!names::is_entity_name(trimmed)) {
          return std::unexpected(
              fmt::format("setEntityType: \"{}\" is not a recognizable IFC entity name (entity #{})", name, e));
        }
        // The last retype wins as a whole: name and predefined type are replaced together, and
        // nothing is carried over from an earlier one.
        auto [it, inserted] = overlay.retypes.try_emplace(e);
        if (inserted) overlay.retype_order.push_back(e);
        it->second = Overlay::Retype{std::string(trimmed), m.predefined_type};
        break;
      }
      case K::DeleteEntity: overlay.delete_entity(e); break;
      case K::CreateEntity:
      case K::Unrecognised: break;
    }
  }
  // Compaction: created entities that were deleted leave the lists; orders keep each id at its
  // last (re)appearance. Every entry of the list has its own index entry until a deletion takes one
  // away (a later restore of that id then adds a second entry), so as many index entries as entries
  // mean that the list is already compact.
  if (overlay.new_entity_index.size() != overlay.new_entities.size()) {
    // List and index are rebuilt together because each dropped entry shifts those after it: with
    // 10, 11, 12 and 11 deleted, 12 moves from position 2 to 1.
    std::vector<LogNewEntity> kept;
    kept.reserve(overlay.new_entities.size());
    core::IdHashMap<std::size_t> index;
    for (LogNewEntity& entity : overlay.new_entities) {
      const auto it = overlay.new_entity_index.find(entity.express_id);
      if (it == overlay.new_entity_index.end() || index.contains(entity.express_id)) continue;
      index.emplace(entity.express_id, kept.size());
      kept.push_back(std::move(entity));
    }
    overlay.new_entities = std::move(kept);
    overlay.new_entity_index = std::move(index);
  }
  keep_last(overlay.attribute_order, [&](std::uint32_t id) { return overlay.named_edits.contains(id); });
  keep_last(overlay.retype_order, [&](std::uint32_t id) { return overlay.retypes.contains(id); });
  // Must follow the last set edit, since it empties and releases the working state those edits
  // rely on.
  overlay.settle_sets();
  return overlay;
}

}  // namespace korvo::exports::step_log
