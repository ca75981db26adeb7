/*
 * Keeps the shared state as keyed entries, each with a revision and one of three contents: a JSON
 * value, ready JSON text or an ordered set of ids. A setter compares first, and only a real change
 * raises the revision and yields a change or its event text. JSON and text may replace each other
 * under a key, but an id set is altered only by id and refuses both. The free functions at the end
 * run a setter under the lock and emit its event after releasing it.
 */
#include "panel_state/state_hub.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"
#include "renderer_settings/window_titles.hpp"

namespace ostrel::panel_state {

ordered_json Change::to_json() const {
  ordered_json out = ordered_json::object();
  out["key"] = key;
  out["rev"] = rev;
  out["origin"] = origin;
  // Tests whether there is a value, not whether it is null: a key set to null sends "value":null,
  // while an id change sends no "value" at all.
  if (value) out["value"] = to_ordered(*value);
  if (!add.empty()) out["add"] = add;
  if (!remove.empty()) out["remove"] = remove;
  return out;
}

// Builds the event text directly, without a JSON tree in between. Removing 7 and 8 at revision 3
// gives {"key":"hidden.ids","rev":3,"origin":"hub","remove":[7,8]}.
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

namespace {

// Whether a JSON slot already holds `value` (a text slot compares the text `value` writes); an id
// set never does, nor takes a JSON value.
bool same_value(const Entry& entry, const json& value) {
  if (const auto* stored = std::get_if<json>(&entry.value)) return json_equal(*stored, value);
  // The comparison is by characters, so stored text with other spacing or key order counts as
  // different even when it means the same.
  if (const auto* text = std::get_if<JsonText>(&entry.value)) return text->text == dump_compact(value);
  return false;
}

// The event text of a change of `key` to `value`, the value's text copied once into a text of
// exactly the size it needs.
std::string change_text(const std::string& key, const std::string& origin, std::uint64_t rev, std::string_view value) {
  std::string head = Change{key, origin, std::nullopt, {}, {}, rev}.to_text();
  // Takes off the closing brace so that the value can follow as one more member; the 1 in the
  // reserved size is for putting it back.
  head.pop_back();
  constexpr std::string_view kValue = ",\"value\":";
  std::string text;
  text.reserve(head.size() + kValue.size() + value.size() + 1);
  text += head;
  text += kValue;
  text += value;
  text += '}';
  return text;
}

}  // namespace

// Returns nothing when the key holds an id set or already has this value. A new key starts at
// revision 1, even when its value is null.
std::optional<Change> StateHub::set(const std::string& key, json value, const std::string& origin) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (std::holds_alternative<IdSet>(it->second.value) || same_value(it->second, value)) return std::nullopt;
    it->second.rev += 1;
    // Copied, because the returned change takes the original.
    it->second.value = value;
    return Change{key, origin, std::move(value), {}, {}, it->second.rev};
  }
  entries_.emplace(key, Entry{value, 1});
  return Change{key, origin, std::move(value), {}, {}, 1};
}

// As set, but without copying a value: `value` is stored and `twin` goes into the change. The two
// are not compared, so the caller must pass equal ones. `replaced` receives the old JSON value,
// which is then freed when the caller drops it; it is left untouched for a new key, an unchanged
// value or a slot that held text.
std::optional<Change> StateHub::set_prepared(const std::string& key, json value, json twin, const std::string& origin,
                                             json& replaced) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (std::holds_alternative<IdSet>(it->second.value) || same_value(it->second, value)) return std::nullopt;
    it->second.rev += 1;
    if (auto* stored = std::get_if<json>(&it->second.value)) {
      // The old value has to move out before the assignment below overwrites it.
      replaced = std::move(*stored);
      *stored = std::move(value);
    } else {
      it->second.value = std::move(value);
    }
    return Change{key, origin, std::move(twin), {}, {}, it->second.rev};
  }
  entries_.emplace(key, Entry{std::move(value), 1});
  return Change{key, origin, std::move(twin), {}, {}, 1};
}

// As set, but returns the finished event text, so the value is stored once and never copied for a
// change.
std::optional<std::string> StateHub::set_text(const std::string& key, json value, const std::string& origin) {
  auto it = entries_.find(key);
  std::uint64_t rev = 1;
  if (it != entries_.end()) {
    if (std::holds_alternative<IdSet>(it->second.value) || same_value(it->second, value)) return std::nullopt;
    rev = ++it->second.rev;
    it->second.value = std::move(value);
  } else {
    it = entries_.emplace(key, Entry{std::move(value), 1}).first;
  }
  // The text of Change::to_text, the value written straight from where it is stored.
  std::string text = Change{key, origin, std::nullopt, {}, {}, rev}.to_text();
  text.pop_back();
  text += ",\"value\":";
  // The get cannot fail, as both branches above have just stored a JSON value.
  append_compact(text, std::get<json>(it->second.value));
  text += '}';
  return text;
}

// Stores ready JSON text and returns its event text. Afterwards value() gives null for the key and
// json_text() gives the text. The text goes into the event as it is, so it must be valid JSON.
std::optional<std::string> StateHub::set_json_text(const std::string& key, JsonText value, const std::string& origin) {
  auto it = entries_.find(key);
  std::uint64_t rev = 1;
  if (it != entries_.end()) {
    Entry& entry = it->second;
    if (std::holds_alternative<IdSet>(entry.value)) return std::nullopt;
    const auto* text = std::get_if<JsonText>(&entry.value);
    // A slot with a JSON value is compared by its compact text, so an equal value stays in its
    // JSON form and causes no event.
    const bool same = text != nullptr ? text->text == value.text : dump_compact(std::get<json>(entry.value)) == value.text;
    if (same) return std::nullopt;
    rev = ++entry.rev;
    entry.value = std::move(value);  // the old value goes now, before the event's text is written
  } else {
    it = entries_.emplace(key, Entry{std::move(value), 1}).first;
  }
  return change_text(key, origin, rev, std::get<JsonText>(it->second.value).text);
}

// The change lists only ids that really left or joined the set, so a repeated id appears once.
// Removals run first: an id given in both lists ends up in the set, and if it was there before, it
// appears under both "remove" and "add".
std::optional<Change> StateHub::patch_ids(const std::string& key, std::span<const std::int64_t> add,
                                          std::span<const std::int64_t> remove,
                                          const std::string& origin) {
  // A new entry starts at revision 0, so its first real change is revision 1. The entry stays even
  // when the patch changes nothing.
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

// Null for an absent key and also for one that holds text or an id set. The pointer aims into the
// entry, so use it under the lock and not after the key is set again.
const json* StateHub::value(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return std::get_if<json>(&it->second.value);
}

const JsonText* StateHub::json_text(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return std::get_if<JsonText>(&it->second.value);
}

// Gives text for both JSON forms, and none for an absent key or an id set.
std::optional<std::string> StateHub::value_text(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* text = std::get_if<JsonText>(&it->second.value)) return std::string(text->text);
  if (const auto* v = std::get_if<json>(&it->second.value)) {
    std::string out;
    append_compact(out, *v);
    return out;
  }
  return std::nullopt;
}

const IdSet* StateHub::ids(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  return std::get_if<IdSet>(&it->second.value);
}

std::vector<Change> StateHub::post_notice(const std::string& text) {
  // The rising number makes each notice differ from the last, so posting the same text twice still
  // counts as a change.
  notice_seq_ += 1;
  json notice = {{"level", "info"}, {"seq", notice_seq_}, {"text", text}};
  std::vector<Change> out;
  if (auto change = set("notice", std::move(notice), "hub")) out.push_back(std::move(*change));
  return out;
}

void StateHub::forget_popup(std::string_view label) {
  // The closing dot keeps labels apart: "popup.a." does not match "popup.ab.size". The entries go
  // without a change being returned, and a key set again later starts at revision 1.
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
    } else if (const auto* text = std::get_if<JsonText>(&entry.value)) {
      // Written in ascending key order, the order in which a `json` value is given out.
      one["kind"] = "value";
      // Parsing throws on malformed text, so one bad text entry would fail the whole snapshot.
      one["value"] = ordered_json::parse(text->text);
    } else {
      one["kind"] = "ids";
      one["value"] = std::vector<std::int64_t>(std::get<IdSet>(entry.value).begin(),
                                               std::get<IdSet>(entry.value).end());
    }
    out[key] = std::move(one);
  }
  return out;
}

// An unchanged value returns early, so there is neither an event nor a refresh of the window
// titles. For "locale" the titles are refreshed after the event has been emitted.
void set_shared(AppHandle& app, const std::string& key, json value, const std::string& origin) {
  const bool is_locale = key == "locale";
  auto text = app.shared_state().with([&](StateHub& hub) { return hub.set_text(key, std::move(value), origin); });
  if (!text) return;
  app.emit_all(kChangedEvent, std::move(*text));
  if (is_locale) renderer_settings::refresh_window_titles(app);
}

void set_shared_text(AppHandle& app, const std::string& key, JsonText value, const std::string& origin) {
  auto text =
      app.shared_state().with([&](StateHub& hub) { return hub.set_json_text(key, std::move(value), origin); });
  if (!text) return;
  app.emit_all(kChangedEvent, std::move(*text));
  if (key == "locale") renderer_settings::refresh_window_titles(app);
}

json update_shared(AppHandle& app, const std::string& key, const std::function<json(const json* current)>& fn,
                   const std::string& origin) {
  json next;
  auto text = app.shared_state().with([&](StateHub& hub) {
    // Reading, computing and storing happen under one lock, so no other change can slip in
    // between. `fn` gets null when the key is absent or holds no JSON value, and should be short,
    // as it runs with the lock held.
    next = fn(hub.value(key));
    // `next` is copied because it is also the return value, which the caller gets even when
    // nothing was stored.
    return hub.set_text(key, next, origin);
  });
  if (text) {
    app.emit_all(kChangedEvent, std::move(*text));
    if (key == "locale") renderer_settings::refresh_window_titles(app);
  }
  return next;
}

// Sends one event per change, in list order. Call it after the lock is released, with the changes
// moved out.
void broadcast(AppHandle& app, std::vector<Change> changes) {
  for (const auto& change : changes) app.emit_all(kChangedEvent, change.to_text());
}

}  // namespace ostrel::panel_state
