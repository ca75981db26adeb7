/*
 * Takes one model out of the hub: first its record and its edits, then its element ids in the
 * shared keys, and last the published model list. Each step adds its changes to one list, which is
 * broadcast in that order once the lock is released. A model's elements are found by number alone,
 * as an inclusive range that starts at its offset. Malformed JSON in a shared key is skipped or
 * left as it is, so it does not stop a removal.
 */
#include "panel_state/removal.hpp"

#include "native_edits/commands.hpp"

#include <algorithm>

#include "panel_state/commands.hpp"

namespace ostrel::panel_state {

namespace {

constexpr const char* kHub = "hub";

// Both ends belong to the range: with lo 100 and hi 199 the ids 100 and 199 are held and 200 is
// not. A JSON value that as_i64 does not accept is never held, so such entries stay in the arrays
// being filtered.
struct Range {
  std::int64_t lo;
  std::int64_t hi;  // inclusive
  bool holds(const json& v) const {
    std::int64_t id = 0;
    return as_i64(v, id) && lo <= id && id <= hi;
  }
};

// StateHub::set returns no change when the stored value stays the same; this leaves such results
// out of the broadcast list.
void keep(std::vector<Change>& out, std::optional<Change> change) {
  if (change) out.push_back(std::move(*change));
}

// Drops the range's integer ids from an array in place; whether any went.
bool drop_ids(json& array, const Range& range) {
  // get_ref throws unless the value is an array, so callers check is_array first.
  auto& items = array.get_ref<json::array_t&>();
  const auto before = items.size();
  std::erase_if(items, [&](const json& v) { return range.holds(v); });
  return items.size() != before;
}

// Whether the clash overlay mentions an id of the range, in its ghost list or in its colour
// groups. One hit is enough, so the search stops there.
bool clash_overlay_hit(const StateHub& hub, const Range& range) {
  if (const json* ghost = hub.value("clash.ghostExcept"); ghost != nullptr && ghost->is_array()) {
    if (std::any_of(ghost->begin(), ghost->end(), [&](const json& v) { return range.holds(v); })) return true;
  }
  // The same entries colors_from accepts; a colour does not matter for whether an id is present.
  const json* colors = hub.value("colors.clash");
  if (colors == nullptr || !colors->is_array()) return false;
  for (const auto& entry : *colors) {
    if (!entry.is_array() || entry.size() < 2 || !entry[0].is_number_integer() || !entry[1].is_array()) continue;
    std::int64_t colour = 0;
    // An unsigned colour is accepted at once; a signed one must be zero or more, so the ids of
    // [-1, [5]] do not count.
    if (entry[0].is_number_unsigned() || (as_i64(entry[0], colour) && colour >= 0)) {
      if (std::any_of(entry[1].begin(), entry[1].end(), [&](const json& v) { return range.holds(v); })) return true;
    }
  }
  return false;
}

// A missing key or a value that is not an array gives an empty list, and entries that are not
// integers are left out.
std::vector<std::int64_t> integer_ids(const json& sel, const char* key) {
  std::vector<std::int64_t> out;
  auto it = sel.find(key);
  if (it == sel.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    std::int64_t id = 0;
    if (as_i64(v, id)) out.push_back(id);
  }
  return out;
}

// The selection rule: forgets the removed model's ids and file selection.
json forget_in_selection(const json& stored, const std::string& model_id, const Range& range) {
  std::optional<std::int64_t> selected;
  std::vector<std::int64_t> multi, groups;
  std::optional<std::string> file_model;
  if (stored.is_object()) {
    if (auto it = stored.find("selectedId"); it != stored.end()) {
      std::int64_t id = 0;
      if (as_i64(*it, id)) selected = id;
    }
    multi = integer_ids(stored, "multi");
    groups = integer_ids(stored, "groupIds");
    if (auto it = stored.find("selectedFileModelId"); it != stored.end() && it->is_string()) {
      file_model = it->get<std::string>();
    }
  }
  auto in_range = [&](std::int64_t id) { return range.lo <= id && id <= range.hi; };
  // When the removed model itself is the selected file, the whole selection is cleared, even ids
  // that belong to other models.
  if (file_model == model_id) {
    selected.reset();
    multi.clear();
    groups.clear();
    file_model.reset();
  } else {
    if (selected && in_range(*selected)) selected.reset();
    std::erase_if(groups, in_range);
    const auto before = multi.size();
    std::erase_if(multi, in_range);
    // A multi-selection needs two ids, so one left over becomes the plain selection. With the
    // range 100 to 199, [5, 150] shrinks to [5], which gives selectedId 5 and an empty multi; [5,
    // 6, 150] stays a multi-selection of [5, 6]. A list that lost nothing is not touched, whatever
    // its length.
    if (multi.size() != before && multi.size() < 2) {
      if (multi.size() == 1) selected = multi[0];
      multi.clear();
    }
  }
  // A copy of the other members; the four written below are not copied first.
  json out = json::object();
  if (stored.is_object()) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      const std::string& k = it.key();
      if (k != "selectedId" && k != "multi" && k != "groupIds" && k != "selectedFileModelId") out[k] = it.value();
    }
  }
  // The four members are written in every case, so a stored null becomes an object with null and
  // empty members.
  out["selectedId"] = selected ? json(*selected) : json(nullptr);
  out["multi"] = multi;
  out["groupIds"] = groups;
  out["selectedFileModelId"] = file_model ? json(*file_model) : json(nullptr);
  return out;
}

}  // namespace

std::map<std::int64_t, Rgb> colors_from(const json& value) {
  std::map<std::int64_t, Rgb> out;
  if (!value.is_array()) return out;
  for (const auto& entry : value) {
    if (!entry.is_array() || entry.size() < 2 || !entry[1].is_array()) continue;
    std::uint64_t colour = 0;
    // Unsigned is tested first because is_number_integer is true for unsigned numbers as well, and
    // a large one would not fit the signed read below.
    if (entry[0].is_number_unsigned()) {
      colour = entry[0].get<std::uint64_t>();
    } else if (entry[0].is_number_integer() && entry[0].get<std::int64_t>() >= 0) {
      colour = static_cast<std::uint64_t>(entry[0].get<std::int64_t>());
    } else {
      continue;
    }
    // The colour is split from the top byte down: 16744448 is 0xFF8000 and gives {255, 128, 0}.
    // Bits above the lowest 24 are ignored.
    const Rgb rgb{static_cast<std::uint8_t>((colour >> 16) & 0xff), static_cast<std::uint8_t>((colour >> 8) & 0xff),
                  static_cast<std::uint8_t>(colour & 0xff)};
    for (const auto& v : entry[1]) {
      std::int64_t id = 0;
      if (as_i64(v, id)) out[id] = rgb;
    }
  }
  return out;
}

// Must run under the hub's lock, with `lo` and `hi` both inclusive. Changes are listed in the
// order the keys are handled here. A key without an id of the range gives no change, except that
// the selection may still be rewritten in its normal form.
std::vector<Change> StateHub::forget_model_ids(const std::string& model_id, std::int64_t lo, std::int64_t hi) {
  std::vector<Change> out;
  const Range range{lo, hi};
  // Clash overlay: all three keys go together.
  if (clash_overlay_hit(*this, range)) {
    for (const char* key : {"clash.ghostExcept", "clash.clip", "colors.clash"}) {
      // Absent keys are passed over because set would create them with a null value.
      if (const json* v = value(key); v != nullptr && !v->is_null()) keep(out, set(key, nullptr, kHub));
    }
  }
  // Filter result.
  if (const json* result = value("filter.result"); result != nullptr && result->is_object()) {
    auto ids = result->find("ids");
    if (ids != result->end() && ids->is_array() &&
        std::any_of(ids->begin(), ids->end(), [&](const json& v) { return range.holds(v); })) {
      // Works on a copy, since `result` points into the stored entry, and set has to compare the
      // new value with the old one.
      json updated = *result;
      drop_ids(updated["ids"], range);
      keep(out, set("filter.result", std::move(updated), kHub));
    }
  }
  // Id sets: the range is one run of the ordered set, taken out at once, so the cost follows the
  // ids removed (the same change a patch removing them would make).
  for (const char* key : {"hidden.ids", "hidden.defaultIds", "transparent.ids", "focus.ids"}) {
    auto entry = entries_.find(key);
    if (entry == entries_.end()) continue;
    auto* set_ids = std::get_if<IdSet>(&entry->second.value);
    if (set_ids == nullptr) continue;
    // The first id not below `lo` up to the first id above `hi`: for 100 to 199, the set {99, 100,
    // 199, 200} loses 100 and 199.
    const auto first = set_ids->lower_bound(lo);
    const auto last = set_ids->upper_bound(hi);
    // An empty run leaves the revision alone, so no event goes out for an unchanged set.
    if (first == last) continue;
    // The ids are copied before the erase, which makes both iterators invalid. The revision 0 is
    // filled in below.
    Change change{key, kHub, std::nullopt, {}, std::vector<std::int64_t>(first, last), 0};
    set_ids->erase(first, last);
    entry->second.rev += 1;
    change.rev = entry->second.rev;
    out.push_back(std::move(change));
  }
  // Filter groups.
  if (const json* groups = value("filter.groups"); groups != nullptr && groups->is_array()) {
    json rebuilt = json::array();
    bool changed = false;
    for (const auto& group : *groups) {
      auto ids = group.is_object() ? group.find("ids") : group.end();
      if (!group.is_object() || ids == group.end() || !ids->is_array() ||
          std::none_of(ids->begin(), ids->end(), [&](const json& v) { return range.holds(v); })) {
        rebuilt.push_back(group);
        continue;
      }
      changed = true;
      json copy = group;
      drop_ids(copy["ids"], range);
      // A group that loses its last id here is dropped. One that was stored empty took the branch
      // above and is kept.
      if (!copy["ids"].empty()) rebuilt.push_back(std::move(copy));
    }
    if (changed) keep(out, set("filter.groups", std::move(rebuilt), kHub));
  }
  // Selection; a value that is neither an object nor null cannot take the members and stays.
  if (const json* sel = value("selection"); sel != nullptr && (sel->is_object() || sel->is_null())) {
    keep(out, set("selection", forget_in_selection(*sel, model_id, range), kHub));
  }
  return out;
}

// Needs the hub's lock held. An unknown id returns an empty list before anything is touched.
std::vector<Change> remove_model(StateHub& hub, const std::string& id) {
  std::vector<Change> out;
  auto it = std::find_if(hub.models.begin(), hub.models.end(), [&](const ModelRecord& r) { return r.id == id; });
  if (it == hub.models.end()) return out;
  // A copy, because the erase invalidates `it` and the id and offsets are needed afterwards.
  const ModelRecord removed = *it;
  hub.models.erase(it);
  // The upper bound adds room for created entities: offset 1000 and largest express id 500 give
  // 1000 and 1001500. This comes before the publish below, so the published edits no longer hold
  // the removed model's.
  hub.edits.forget(removed.id, removed.offset, removed.offset + removed.max_express_id + kCreatedIdRoom);
  if (!hub.entries().empty()) {
    auto changes = hub.forget_model_ids(removed.id, removed.offset, removed.offset + removed.max_express_id);
    std::move(changes.begin(), changes.end(), std::back_inserter(out));
    // Edits are published only when the key already holds a JSON value, so a removal does not
    // create it.
    if (hub.value("native.edits") != nullptr) {
      auto published = native_edits::publish(hub, std::nullopt).changes;
      std::move(published.begin(), published.end(), std::back_inserter(out));
    }
  }
  // The model list comes last, so a view hears of the cleaned keys before the model disappears
  // from the list.
  keep(out, hub.set("models", models_json(hub.models), kHub));
  return out;
}

void remove_federation_model(AppHandle& app, const std::string& id) {
  auto changes = app.shared_state().with([&](StateHub& hub) { return remove_model(hub, id); });
  broadcast(app, std::move(changes));
}

// Replies null for an unknown id too; the caller is not told whether a model was removed.
Reply cmd_models_remove(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  remove_federation_model(call.app, id);
  return Reply::null();
}

}  // namespace ostrel::panel_state
