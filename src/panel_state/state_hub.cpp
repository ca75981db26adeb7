#include "panel_state/state_hub.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"
#include "native_panels/window_titles.hpp"

namespace ostrel::panel_state {

ordered_json Change::to_json() const {
  ordered_json out = ordered_json::object();
  out["key"] = key;
  out["rev"] = rev;
  out["origin"] = origin;
  if (value) out["value"] = to_ordered(*value);
  if (!add.empty()) out["add"] = add;
  if (!remove.empty()) out["remove"] = remove;
  return out;
}

std::string Change::to_text() const {
  // Members in the order of to_json; a `json` value dumps its keys in ascending order as well.
  std::string out = "{\"key\":" + dump_compact(json(key)) + ",\"rev\":" + std::to_string(rev) +
                    ",\"origin\":" + dump_compact(json(origin));
  if (value) out += ",\"value\":" + dump_compact(*value);
  auto list = [&out](const char* name, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(ids[i]);
    }
    out += ']';
  };
  list("add", add);
  list("remove", remove);
  out += '}';
  return out;
}

std::optional<Change> StateHub::set(const std::string& key, json value, const std::string& origin) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    auto* stored = std::get_if<json>(&it->second.value);
    if (stored == nullptr || json_equal(*stored, value)) return std::nullopt;
    it->second.rev += 1;
    *stored = value;
    return Change{key, origin, std::move(value), {}, {}, it->second.rev};
  }
  entries_.emplace(key, Entry{value, 1});
  return Change{key, origin, std::move(value), {}, {}, 1};
}

std::optional<Change> StateHub::patch_ids(const std::string& key, std::span<const std::int64_t> add,
                                          std::span<const std::int64_t> remove,
                                          const std::string& origin) {
  auto it = entries_.try_emplace(key, Entry{IdSet{}, 0}).first;
  auto* set = std::get_if<IdSet>(&it->second.value);
  if (set == nullptr) return std::nullopt;
  Change change{key, origin, std::nullopt, {}, {}, 0};
  for (auto id : remove) {
    if (set->erase(id) > 0) change.remove.push_back(id);
  }
  for (auto id : add) {
    if (set->insert(id).second) change.add.push_back(id);
  }
  if (change.add.empty() && change.remove.empty()) return std::nullopt;
  it->second.rev += 1;
  change.rev = it->second.rev;
  return change;
}

const json* StateHub::value(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return std::get_if<json>(&it->second.value);
}

const IdSet* StateHub::ids(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return std::get_if<IdSet>(&it->second.value);
}

std::vector<Change> StateHub::post_notice(const std::string& text) {
  notice_seq_ += 1;
  json notice = {{"level", "info"}, {"seq", notice_seq_}, {"text", text}};
  std::vector<Change> out;
  if (auto change = set("notice", std::move(notice), "hub")) out.push_back(std::move(*change));
  return out;
}

void StateHub::forget_popup(std::string_view label) {
  const std::string prefix = "popup." + std::string(label) + ".";
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

ordered_json StateHub::snapshot() const {
  ordered_json out = ordered_json::object();
  for (const auto& [key, entry] : entries_) {
    ordered_json one = ordered_json::object();
    one["rev"] = entry.rev;
    if (const auto* v = std::get_if<json>(&entry.value)) {
      one["kind"] = "value";
      one["value"] = to_ordered(*v);
    } else {
      one["kind"] = "ids";
      one["value"] = std::vector<std::int64_t>(std::get<IdSet>(entry.value).begin(),
                                               std::get<IdSet>(entry.value).end());
    }
    out[key] = std::move(one);
  }
  return out;
}

void set_shared(AppHandle& app, const std::string& key, json value, const std::string& origin) {
  const bool is_locale = key == "locale";
  auto change = app.shared_state().with(
      [&](StateHub& hub) { return hub.set(key, std::move(value), origin); });
  if (!change) return;
  app.emit_all(kChangedEvent, change->to_text());
  if (is_locale) native_panels::refresh_window_titles(app);
}

void broadcast(AppHandle& app, std::vector<Change> changes) {
  for (const auto& change : changes) app.emit_all(kChangedEvent, change.to_text());
}

}  // namespace ostrel::panel_state
