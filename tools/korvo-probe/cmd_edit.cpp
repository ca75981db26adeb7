// korvo-probe edit FILE [--threads N] STEP...: the edit commands through the dispatcher of a program
// without a display, as the page sends them. The file is opened with get_native_store and registered
// as model m0; each step runs in order and the steps' replies and the final edit document print as
// one JSON line. Express ids are the file's own; the probe adds the model's offset.
//   delete IDS              request the deletion of IDS (comma-separated) and confirm it
//   set ID PSET PROP JSON   append UPDATE_PROPERTY to m0's log and apply the snapshot
//   attr ID NAME JSON       append UPDATE_ATTRIBUTE
//   mutate FILE             append the mutations of FILE (a JSON array)
//   apply FILE              apply the snapshot in FILE as given
//   call COMMAND JSON       any command with its JSON arguments
//   undo | redo             undo or redo one step
//   session ACTION          begin, commit or cancel an edit session
//   log FILE                write m0's log for export (the mutation log JSON) to FILE
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "korvo/exports/step_log.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json_util.hpp"
#include "native_edits/export_log.hpp"
#include "native_model/native_model.hpp"
#include "panel_state/state_hub.hpp"
#include "probe.hpp"

namespace probe {
namespace {

using ostrel::json;
using ostrel::ordered_json;
namespace sl = korvo::exports::step_log;

// The program's command surface without a display: windows are recorded rather than shown, so the
// deletion flow (which opens its confirmation) runs as it does in the viewer.
class EditApp final : public ostrel::AppHandle {
 public:
  ostrel::panel_state::SharedState& shared_state() override { return state_; }
  void emit_all(std::string_view, std::string) override {}
  bool has_window(std::string_view label) override { return windows_.contains(std::string(label)); }
  // Only Close has an effect, as there is no real window to show or focus.
  void request_window(std::string_view label, ostrel::WindowRequest request) override {
    if (request == ostrel::WindowRequest::Close) close(std::string(label));
  }
  void evaluate(std::string_view, std::string) override {}
  std::expected<void, std::string> open_window(const ostrel::WindowOptions& options) override {
    // emplace leaves an existing entry alone, so opening a label that is already open keeps the
    // first window's callbacks.
    windows_.emplace(options.label, options.events);
    return {};
  }
  void exit(int) override {}
  // Runs the task at once on the calling thread, as spawn_blocking does. Work started by a command
  // is therefore finished when dispatch returns, which call relies on.
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }

  // Sends one command and waits for nothing: the reply must arrive before dispatch returns,
  // because respond writes to a local variable. An unknown command and a command that stays silent
  // both come back as failed replies, so callers have just one kind of failure to handle.
  ostrel::Reply call(const std::string& command, json args) {
    std::optional<ostrel::Reply> reply;
    ostrel::Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    inv.webview_label = "main";
    inv.window_label = "main";
    inv.respond = [&reply](ostrel::Reply r) { reply = std::move(r); };
    if (!ostrel::dispatch(*this, std::move(inv))) return ostrel::Reply::fail(ostrel::not_found_text(command));
    return reply ? std::move(*reply) : ostrel::Reply::fail("The command " + command + " gave no reply");
  }

 private:
  void close(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // The callbacks are moved out and the entry erased before destroyed runs, so a callback that
    // opens or closes windows finds this label gone and cannot disturb the iterator.
    auto events = std::move(it->second);
    windows_.erase(it);
    if (events.destroyed) events.destroyed();
  }
  ostrel::panel_state::SharedState state_;
  std::map<std::string, ostrel::WindowEvents> windows_;
};

// Gives nullopt only when the file cannot be opened. An empty file gives empty text, which the
// callers then refuse as JSON.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fields without a value are left out instead of being written as null; id, type, timestamp,
// modelId and entityId are written for every mutation.
ordered_json mutation_json(const sl::LogMutation& m) {
  ordered_json o;
  o["id"] = m.id;
  o["type"] = m.kind == sl::MutationKind::Unrecognised ? std::string("UNRECOGNISED") : std::string(sl::kind_name(m.kind));
  o["timestamp"] = m.timestamp;
  o["modelId"] = m.model_id;
  o["entityId"] = m.entity_id;
  const auto opt = [&](const char* key, const auto& v) {
    if (v) o[key] = *v;
  };
  opt("psetName", m.pset_name);
  opt("propName", m.prop_name);
  if (m.old_value) o["oldValue"] = ostrel::to_ordered(*m.old_value);
  if (m.new_value) o["newValue"] = ostrel::to_ordered(*m.new_value);
  opt("valueType", m.value_type);
  opt("quantityType", m.quantity_type);
  opt("unit", m.unit);
  opt("attributeName", m.attribute_name);
  opt("entityType", m.entity_type);
  opt("predefinedType", m.predefined_type);
  return o;
}

// The mutations and newEntities arrays are present even when empty, while exportedAt and
// georefMutations appear only when the log has them.
ordered_json log_json(const sl::MutationLog& log) {
  ordered_json o;
  o["modelId"] = log.model_id;
  o["mutations"] = ordered_json::array();
  for (const auto& m : log.mutations) o["mutations"].push_back(mutation_json(m));
  if (log.exported_at) o["exportedAt"] = *log.exported_at;
  o["newEntities"] = ordered_json::array();
  for (const auto& e : log.new_entities) {
    ordered_json a = ordered_json::array();
    for (const auto& v : e.attributes) a.push_back(ostrel::to_ordered(v));
    o["newEntities"].push_back(ordered_json{{"expressId", e.express_id}, {"type", e.type}, {"attributes", a}});
  }
  if (log.georef) {
    ordered_json g;
    if (log.georef->projected_crs) g["projectedCRS"] = ostrel::to_ordered(*log.georef->projected_crs);
    if (log.georef->map_conversion) g["mapConversion"] = ostrel::to_ordered(*log.georef->map_conversion);
    g["sourceCrs"] = log.georef->source_crs;
    o["georefMutations"] = g;
  }
  return o;
}

// Accepts ids with or without '#', so "#12,15" gives 12 and 15. Empty text gives an empty list; an
// empty part between commas or any leftover character gives nullopt. The 64-bit type leaves room
// for adding the model's offset.
std::optional<std::vector<std::int64_t>> parse_ids(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    if (!one.empty() && one.front() == '#') one.remove_prefix(1);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(one.data(), one.data() + one.size(), v);
    if (ec != std::errc() || ptr != one.data() + one.size()) return std::nullopt;
    ids.push_back(v);
    // The last part has no comma after it; going on would add 1 to npos, wrap to 0 and read the
    // same part for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace

int cmd_edit(std::span<const std::string_view> args) {
  const auto fail = [](const std::string& text) {
    std::puts(ostrel::dump_compact(ordered_json{{"error", text}}).c_str());
    return 1;
  };
  if (args.empty()) return fail("usage: edit FILE [--threads N] STEP...");
  const std::string file(args[0]);
  std::size_t at = 1;
  // The option is recognised only directly after FILE. If its value is missing, at ends up past
  // the arguments and no step runs.
  if (at < args.size() && args[at] == "--threads") at += 2;  // the pool sizes itself
  EditApp app;
  if (auto store = app.call("get_native_store", json{{"path", file}}); !store.ok()) return fail(store.text);
  // Looks the model up by its path, so the command that opens it has to come first.
  auto model = ostrel::native_model::get(file);
  if (!model) return fail(model.error());
  // The highest express id in the file goes into the registration, whose reply carries the offset
  // and the id used from here on.
  const std::uint32_t max_id = sl::Source::index((*model)->bytes()).max_id();
  auto record = app.call("models_register", json{{"path", file}, {"name", "m0"}, {"maxExpressId", max_id}, {"fileSizeMb", 1}});
  if (!record.ok()) return fail(record.text);
  const json registered = json::parse(record.text);
  const std::int64_t offset = registered.value("offset", std::int64_t{0});
  const std::string model_id = registered.value("id", std::string("m0"));

  // Asks anew on each call, because a step may have changed the revision since the last one.
  const auto document = [&]() { return json::parse(app.call("native_edit_snapshot", json::object()).text); };
  // Appends mutations to the model's overlay in a copy of the published snapshot and applies it.
  const auto append = [&](const json& mutations) -> ostrel::Reply {
    // Snapshot and revision come from one reply, so the revision sent back below belongs to the
    // very state that was copied.
    json doc = document();
    json snapshot = doc["snapshot"];
    json log = json{{"mutations", json::array()}};
    // An overlay is JSON text held in a string within the snapshot, so it is parsed here and
    // dumped again below. A missing or unreadable one starts as an empty log.
    if (auto it = snapshot["overlays"].find(model_id); it != snapshot["overlays"].end() && it->is_string()) {
      log = json::parse(it->get<std::string>(), nullptr, false);
      if (!log.is_object()) log = json{{"mutations", json::array()}};
    }
    // If the log has no mutations key, indexing creates it as null and push_back turns it into an
    // array.
    for (const json& m : mutations) log["mutations"].push_back(m);
    // Replaces this model's overlay only; the rest of the snapshot goes back as it was read.
    snapshot["overlays"][model_id] = log.dump();
    return app.call("native_edit_apply", json{{"revision", doc["revision"]}, {"snapshot", snapshot}});
  };

  ordered_json steps = ordered_json::array();
  bool all_ok = true;
  while (at < args.size()) {
    const std::string step(args[at++]);
    // Tested before a step reads its arguments, so a step with too few of them reaches the last
    // branch instead of reading past the end.
    const auto need = [&](std::size_t n) { return at + n <= args.size(); };
    ordered_json out;
    out["step"] = step;
    // Stays without a value when the step is refused before any command is sent; error then holds
    // the reason.
    std::optional<ostrel::Reply> reply;
    std::string error;
    if (step == "delete" && need(1)) {
      auto ids = parse_ids(args[at++]);
      if (!ids) {
        error = "bad ids";
      } else {
        // The delete command takes ids with the offset added: with an offset of 1000, id 12 is
        // sent as 1012.
        for (auto& id : *ids) id += offset;
        reply = app.call("native_delete_request", json{{"ids", *ids}});
        if (reply->ok()) {
          const json doc = document();
          // A request that waits for confirmation shows in the document with its token. The
          // confirmation's reply then replaces the request's; with nothing pending, the first
          // reply stands.
          if (doc["request"].is_object()) reply = app.call("native_delete_confirm", json{{"token", doc["request"]["token"]}});
        }
      }
    } else if (step == "set" && need(4)) {
      const std::string id(args[at]), pset(args[at + 1]), prop(args[at + 2]), value(args[at + 3]);
      at += 4;
      // With exceptions off, bad JSON gives a discarded value instead of a throw. A text value
      // needs its JSON quotes: "abc" with quotes passes, a bare abc does not.
      const json v = json::parse(value, nullptr, false);
      auto entity = parse_ids(id);
      if (v.is_discarded() || !entity || entity->size() != 1) {
        error = "bad id or JSON value";
      } else {
        // The id goes in without the offset, unlike in delete, since the mutation is stored in the
        // log of this one model.
        reply = append(json::array({json{{"type", "UPDATE_PROPERTY"}, {"entityId", (*entity)[0]}, {"psetName", pset},
                                         {"propName", prop}, {"newValue", v}}}));
      }
    } else if (step == "attr" && need(3)) {
      const std::string id(args[at]), name(args[at + 1]), value(args[at + 2]);
      at += 3;
      const json v = json::parse(value, nullptr, false);
      auto entity = parse_ids(id);
      if (v.is_discarded() || !entity || entity->size() != 1) {
        error = "bad id or JSON value";
      } else {
        reply = append(json::array({json{{"type", "UPDATE_ATTRIBUTE"}, {"entityId", (*entity)[0]}, {"attributeName", name},
                                         {"newValue", v}}}));
      }
    } else if ((step == "mutate" || step == "apply") && need(1)) {
      const std::string path(args[at++]);
      const auto text = read_text(path);
      // The null value only fills the gap when the file could not be read; the test below looks at
      // text first.
      const json v = text ? json::parse(*text, nullptr, false) : json();
      if (!text || v.is_discarded()) {
        error = "cannot read JSON from " + path;
      } else if (step == "mutate") {
        reply = v.is_array() ? append(v) : ostrel::Reply::fail("mutate takes a JSON array of mutations");
      } else {
        // The given snapshot is sent whole, not merged with the current one; only the revision
        // comes from the present document.
        reply = app.call("native_edit_apply", json{{"revision", document()["revision"]}, {"snapshot", v}});
      }
    } else if (step == "call" && need(2)) {
      const std::string command(args[at]);
      const json v = json::parse(std::string(args[at + 1]), nullptr, false);
      at += 2;
      if (v.is_discarded()) error = "bad JSON arguments";
      else reply = app.call(command, v);
    } else if (step == "undo" || step == "redo") {
      reply = app.call(step == "undo" ? "native_edit_undo" : "native_edit_redo", json::object());
    } else if (step == "session" && need(1)) {
      reply = app.call("native_edit_session", json{{"revision", document()["revision"]}, {"action", std::string(args[at++])}});
    } else if (step == "log" && need(1)) {
      const std::string path(args[at++]);
      auto log = ostrel::native_edits::export_log(app, file, model_id, true);
      if (!log) {
        error = log.error();
      } else {
        std::ofstream f(path, std::ios::binary);
        f << ostrel::dump_compact(log_json(*log)) << '\n';
        // A failed open leaves the stream in a failed state, so this one test covers it together
        // with a failed write.
        if (!f) error = "cannot write " + path;
      }
    } else {
      // Ends the whole run, unlike a step that fails: without knowing the step, the loop cannot
      // tell how many of the following arguments belong to it.
      return fail("unknown or incomplete step: " + step);
    }
    // A failed reply becomes the step's error, and the loop goes on, so later steps still run on
    // whatever state this one left.
    if (reply && !reply->ok()) error = reply->text;
    out["ok"] = error.empty();
    out["error"] = error.empty() ? ordered_json(nullptr) : ordered_json(error);
    // Only JSON replies are parsed and shown; a reply of another kind prints as null although the
    // step counts as done.
    if (reply && reply->ok() && reply->kind == ostrel::Reply::Kind::Json) {
      out["reply"] = ostrel::to_ordered(json::parse(reply->text, nullptr, false));
    } else {
      out["reply"] = nullptr;
    }
    all_ok = all_ok && error.empty();
    steps.push_back(std::move(out));
  }
  ordered_json result;
  result["file"] = file;
  result["model"] = model_id;
  result["offset"] = offset;
  result["steps"] = std::move(steps);
  // Read after the last step and before the model is closed, so it shows the combined result of
  // all steps.
  result["document"] = ostrel::to_ordered(document());
  std::puts(ostrel::dump_compact(result).c_str());
  app.call("native_model_close", json{{"path", file}});
  // The report is printed in either case; the status tells whether every step succeeded.
  return all_ok ? 0 : 1;
}

}  // namespace probe
