/*
 * Handles the commands that read and change the shared state hub and its list of models. The
 * handlers work on the hub inside shared_state().with and pass the resulting changes to broadcast
 * only after that call has returned, except for a plain set, which goes through set_shared. Hub
 * operations return an optional change, and an empty one means there is nothing to announce.
 * Registering and clearing models keep the list, the id offset, the model index and the scene
 * number in step, so these should be changed together.
 */
#include "panel_state/commands.hpp"

#include "native_edits/commands.hpp"

namespace ostrel::panel_state {

namespace {
// The general set and patch commands accept this key but ignore it: the caller gets the usual null
// reply, and the stored value stays as it was.
constexpr const char* kEditsKey = "native.edits";
// The origin given for changes made by the code here, where the general commands give the label of
// the calling webview.
constexpr const char* kHub = "hub";
}  // namespace

Reply cmd_shared_state_set(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("key"));
  OSTREL_ARG(value, call.args.required<json>("value"));
  if (key == kEditsKey) return Reply::null();
  set_shared(call.app, key, std::move(value), call.inv.webview_label);
  return Reply::null();
}

Reply cmd_shared_state_patch_ids(Call& call) {
  OSTREL_ARG(key, call.args.required<std::string>("key"));
  OSTREL_ARG(add, call.args.required<std::vector<std::int64_t>>("add"));
  OSTREL_ARG(remove, call.args.required<std::vector<std::int64_t>>("remove"));
  if (key == kEditsKey) return Reply::null();
  // The change is carried out of the callback as a value, so the broadcast does not run while the
  // hub is held.
  auto change = call.app.shared_state().with(
      [&](StateHub& hub) { return hub.patch_ids(key, add, remove, call.inv.webview_label); });
  if (change) broadcast(call.app, {std::move(*change)});
  return Reply::null();
}

Reply cmd_shared_state_snapshot(Call& call) {
  auto snapshot = call.app.shared_state().with([](StateHub& hub) { return hub.snapshot(); });
  return Reply::value(snapshot);
}

json models_json(const std::vector<ModelRecord>& models) {
  json list = json::array();
  for (const auto& record : models) list.push_back(json(record.to_json()));
  return list;
}

// Gives the model its own range of ids, starting at the current offset and max_express_id +
// kCreatedIdRoom + 1 long. On an error neither the hub nor `changes` has been touched. The caller
// must broadcast `changes` itself.
std::expected<ModelRecord, std::string> register_model(StateHub& hub, std::string path, std::string name,
                                                       std::int64_t max_express_id, double file_size_mb,
                                                       bool hidden, std::vector<Change>& changes) {
  // Compared without overflow: the offset never exceeds the limit, so limit - offset is exact.
  if (max_express_id < 0 || max_express_id > kIdSpaceLimit - hub.next_id_offset) {
    return std::unexpected(std::string(kIdSpaceExhausted));
  }
  ModelRecord record;
  // Ids start again at "m0" after clear_models, so the same id can name different models over
  // time; the scene number tells them apart.
  record.id = "m" + std::to_string(hub.next_model_index);
  record.name = std::move(name);
  record.path = std::move(path);
  record.offset = hub.next_id_offset;
  record.max_express_id = max_express_id;
  record.reserved_max_express_id = max_express_id;
  record.model_index = hub.next_model_index;
  record.file_size_mb = file_size_mb;
  record.scene = hub.scene;
  record.hidden_on_load = hidden;
  // The extra 1 is for the highest id itself, as ids from 0 to max_express_id are max_express_id +
  // 1 numbers. With offset 0 and a highest id of 500, the next model starts at 501 +
  // kCreatedIdRoom.
  hub.next_id_offset += max_express_id + kCreatedIdRoom + 1;
  hub.next_model_index += 1;
  hub.models.push_back(record);
  // The complete list is published each time, not just the new record.
  if (auto change = hub.set("models", models_json(hub.models), kHub)) changes.push_back(std::move(*change));
  return record;
}

Reply cmd_models_register(Call& call) {
  OSTREL_ARG(path, call.args.required<std::string>("path"));
  OSTREL_ARG(name, call.args.required<std::string>("name"));
  OSTREL_ARG(max_express_id, call.args.required<std::int64_t>("maxExpressId"));
  OSTREL_ARG(file_size_mb, call.args.required<double>("fileSizeMb"));
  OSTREL_ARG(hidden, call.args.optional<bool>("hidden"));
  std::vector<Change> changes;
  auto record = call.app.shared_state().with([&](StateHub& hub) {
    return register_model(hub, std::move(path), std::move(name), max_express_id, file_size_mb,
                          hidden.value_or(false), changes);
  });
  // A refused registration has produced no changes, so returning before the broadcast loses
  // nothing.
  if (!record) return Reply::fail(record.error());
  broadcast(call.app, std::move(changes));
  return Reply::value(record->to_json());
}

namespace {

void keep(std::vector<Change>& out, std::optional<Change> change) {
  if (change) out.push_back(std::move(*change));
}

// Member updates of an object-or-null value; other JSON values are left as they are, since there
// is no member to reset in them.
std::optional<json> with_members(const json& current, const json& members) {
  // A null value has nothing to preserve, so it becomes an object with just the given members.
  if (current.is_null()) return members;
  if (!current.is_object()) return std::nullopt;
  // Works on a copy and overwrites only the named members: {"tool": "a", "x": 1} updated with
  // {"tool": null} keeps x.
  json updated = current;
  for (auto it = members.begin(); it != members.end(); ++it) updated[it.key()] = it.value();
  return updated;
}

// True if an element, a multiple selection or a file model is selected. A selection such as
// {"frameSeq": 4, "multi": []} is left alone, which avoids a change that would tell the panels
// nothing new.
bool selection_needs_reset(const json& sel) {
  if (!sel.is_object()) return false;
  auto id = sel.find("selectedId");
  if (id != sel.end() && !id->is_null()) return true;
  auto multi = sel.find("multi");
  if (multi != sel.end() && multi->is_array() && !multi->empty()) return true;
  auto file = sel.find("selectedFileModelId");
  return file != sel.end() && !file->is_null();
}

}  // namespace

// Must run with exclusive access to the hub, as it makes many dependent changes. View state that
// is absent or already empty is mostly skipped, so the result holds few needless changes. The
// caller has to broadcast them in the returned order.
std::vector<Change> clear_models(StateHub& hub) {
  std::vector<Change> out;
  // 1. The edit log.
  hub.edits.clear();
  // 2, 3. Markup and walk state.
  if (const json* markup = hub.value("markup")) {
    json members = {{"items", json::array()}, {"draft", nullptr}, {"selectedId", nullptr},
                    {"textEdit", nullptr},    {"tool", nullptr}};
    // `updated` is a separate value, so the set may replace the one `markup` points to.
    if (auto updated = with_members(*markup, members)) keep(out, hub.set("markup", std::move(*updated), kHub));
  }
  if (const json* walk = hub.value("walk")) {
    if (auto updated = with_members(*walk, json{{"active", false}})) {
      keep(out, hub.set("walk", std::move(*updated), kHub));
    }
  }
  // 4. The edit document.
  {
    // Publishing may give several changes; they are appended in their own order to keep the step
    // order intact.
    auto published = native_edits::publish(hub, std::nullopt).changes;
    std::move(published.begin(), published.end(), std::back_inserter(out));
  }
  // 5, 6. Filters, colours and clash view state.
  if (const json* groups = hub.value("filter.groups")) {
    if (!(groups->is_array() && groups->empty())) keep(out, hub.set("filter.groups", json::array(), kHub));
  }
  for (const char* key : {"colors.clash", "colors.ids", "colors.colorize", "colors.bcf", "ids.verdicts", "hover",
                          "clash.ghostExcept", "clash.clip", "filter.result"}) {
    // Keys that are absent or already null are passed over, so clearing does not create them.
    if (const json* v = hub.value(key); v != nullptr && !v->is_null()) keep(out, hub.set(key, nullptr, kHub));
  }
  // 7. Id sets.
  for (const char* key : {"hidden.ids", "hidden.defaultIds", "transparent.ids", "focus.ids"}) {
    if (const IdSet* ids = hub.ids(key); ids != nullptr && !ids->empty()) {
      // The ids are copied first because patch_ids removes them from the very set that `ids`
      // points to.
      std::vector<std::int64_t> all(ids->begin(), ids->end());
      keep(out, hub.patch_ids(key, {}, all, kHub));
    }
  }
  // 8. Selection.
  if (const json* sel = hub.value("selection"); sel != nullptr && selection_needs_reset(*sel)) {
    // The frame number survives the reset: a selection with frameSeq 12 is replaced by an empty
    // one that still has 12. A missing or non-integer value becomes 0.
    std::int64_t frame_seq = 0;
    if (auto it = sel->find("frameSeq"); it != sel->end() && !as_i64(*it, frame_seq)) frame_seq = 0;
    json reset = {{"frameSeq", frame_seq},
                  {"groupIds", json::array()},
                  {"multi", json::array()},
                  {"selectedFileModelId", nullptr},
                  {"selectedId", nullptr}};
    keep(out, hub.set("selection", std::move(reset), kHub));
  }
  // 9, 10. The list and its counters.
  hub.models.clear();
  // Offset and index may restart only because the list has just been emptied; with models left,
  // new id ranges would overlap theirs. Raising the scene marks later records as belonging to a
  // new set.
  hub.next_id_offset = 0;
  hub.next_model_index = 0;
  hub.scene += 1;
  // Published last, so receivers that apply changes in order drop what refers to the models before
  // the list itself becomes empty.
  keep(out, hub.set("models", json::array(), kHub));
  return out;
}

Reply cmd_models_clear(Call& call) {
  auto changes = call.app.shared_state().with([](StateHub& hub) { return clear_models(hub); });
  broadcast(call.app, std::move(changes));
  return Reply::null();
}

}  // namespace ostrel::panel_state
