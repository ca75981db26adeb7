/*
 * Runs commands in-process through the dispatcher. The entry points build an Invocation from a
 * parsed value, JSON text or bytes, and run() dispatches it with a respond callback that captures
 * the reply. Separately, emit_all notes the key of each shared-state change it can read, and
 * changed_shared later pairs the noted keys with their current values; changed_mutex_ guards that
 * set.
 */
#include "lib/headless_app.hpp"

#include "eula/eula.hpp"
#include "geometry_stream/disk_cache.hpp"

namespace ostrel::lib {

HeadlessApp::HeadlessApp() {
  eula::init_flag_store();
  geometry_stream::init_disk_cache_root();
}

void HeadlessApp::emit_all(std::string_view event, std::string payload_json) {
  if (event == panel_state::kChangedEvent) {
    // The payload begins {"key":"…", (the changes are written so); only the key is read, since a
    // document's change can be tens of megabytes.
    constexpr std::string_view kStart = "{\"key\":";
    if (std::string_view(payload_json).starts_with(kStart)) {
      // Starts just past the opening quote and steps over escaped characters in pairs, so an
      // escaped quote does not end the key. For {"key":"ab", the quote is at 7, end runs from 8 to
      // 10, and the 4 characters "ab" with both quotes are parsed.
      std::size_t end = kStart.size() + 1;
      while (end < payload_json.size() && payload_json[end] != '"') end += payload_json[end] == '\\' ? 2 : 1;
      // Parsing with exceptions off turns an unterminated or malformed key into a discarded value,
      // which fails the string test and is not recorded.
      const json key = json::parse(payload_json.substr(kStart.size(), end + 1 - kStart.size()), nullptr, false);
      if (key.is_string()) {
        std::lock_guard lock(changed_mutex_);
        changed_.insert(key.get<std::string>());
      }
    }
  }
  // changed_mutex_ is already released here, so the callback does not run under it.
  if (on_event) on_event(event, payload_json);
}

Reply HeadlessApp::run(Invocation inv) {
  std::optional<Reply> reply;
  // Copied first because inv is moved into dispatch, and both failure texts still need the name.
  const std::string name = inv.command;
  // Capturing a local by reference relies on spawn and spawn_blocking running their task before
  // they return; a deferred task would write to a dead variable.
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return Reply::fail(not_found_text(name));
  // Every kind runs on this thread here, so the reply is in.
  return reply ? std::move(*reply) : Reply::fail("The command " + name + " gave no reply");
}

// The value arrives already parsed, so repeated_keys stays empty and decoders cannot notice a key
// given twice, unlike in call_text.
Reply HeadlessApp::call(std::string_view command, json args, std::string_view label) {
  Invocation inv;
  inv.command = std::string(command);
  inv.payload = std::move(args);
  inv.webview_label = std::string(label);
  inv.window_label = std::string(label);
  return run(std::move(inv));
}

Reply HeadlessApp::call_text(std::string_view command, std::string_view args_json, std::string_view label) {
  Invocation inv;
  inv.command = std::string(command);
  inv.headers["content-type"] = "application/json";
  if (reads_own_arguments(command)) {
    inv.payload = RawBody(args_json.begin(), args_json.end());
  } else {
    auto parsed = parse_noting_repeats(args_json);
    // Bad JSON is answered before dispatch, so it takes precedence over an unknown command name.
    if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = std::move(parsed->repeated);
  }
  inv.webview_label = std::string(label);
  inv.window_label = std::string(label);
  return run(std::move(inv));
}

Reply HeadlessApp::call_body(std::string_view command, RawBody body, std::string_view label) {
  Invocation inv;
  inv.command = std::string(command);
  inv.headers["content-type"] = "application/json";
  if (reads_own_arguments(command)) {
    inv.payload = std::move(body);
  } else {
    auto parsed = parse_noting_repeats(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = std::move(parsed->repeated);
  }
  inv.webview_label = std::string(label);
  inv.window_label = std::string(label);
  return run(std::move(inv));
}

ordered_json HeadlessApp::changed_shared() {
  std::set<std::string> keys;
  {
    std::lock_guard lock(changed_mutex_);
    // Works on a copy so that changed_mutex_ is not held while the shared state is being read.
    keys = changed_;
  }
  ordered_json out = ordered_json::object();
  state_.with([&](panel_state::StateHub& hub) {
    for (const auto& key : keys) {
      // A key may be held as a parsed value, as JSON text or as an id set; the first form found
      // supplies the output.
      if (const json* v = hub.value(key)) {
        out[key] = to_ordered(*v);
      } else if (const auto* text = hub.json_text(key)) {
        out[key] = ordered_json::parse(text->text);
      } else if (const auto* ids = hub.ids(key)) {
        out[key] = std::vector<std::int64_t>(ids->begin(), ids->end());
      } else {
        out[key] = nullptr;  // forgotten since
      }
    }
  });
  return out;
}

}  // namespace ostrel::lib
