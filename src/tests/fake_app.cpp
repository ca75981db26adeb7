/*
 * Answers window and web view requests from in-memory lists and maps, so commands can be tested
 * without a screen. Operations that can fail first look up their own name in failing, which lets a
 * test inject an error before any state changes. After that they check labels where needed and
 * update or read the recorded state. The call helpers work from the other side: they build an
 * Invocation, send it through dispatch with this object as the app, and return the reply captured
 * on the way.
 */
#include "fake_app.hpp"

#include <algorithm>

namespace ostrel::testing {

bool FakeApp::has_window(std::string_view label) {
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

namespace {
// The key is the operation name used at the call site and the value is the error text to return,
// so a misspelt key injects nothing.
std::optional<std::string> fails(const std::map<std::string, std::string>& failing, const char* op) {
  auto it = failing.find(op);
  return it == failing.end() ? std::nullopt : std::optional<std::string>(it->second);
}
}  // namespace

std::expected<void, std::string> FakeApp::open_window(const WindowOptions& options) {
  if (auto e = fails(failing, "open_window")) return std::unexpected(*e);
  // This record keeps the options after the window is destroyed, whereas the windows list follows
  // what is open now.
  opened.push_back(options);
  windows.push_back(options.label);
  titles[options.label] = options.title;
  keep_above[options.label] = options.keep_above;
  window_events[options.label] = options.events;
  return {};
}

AppHandle::Result FakeApp::set_window_title(std::string_view label, std::string title) {
  if (auto e = fails(failing, "title")) return std::unexpected(*e);
  if (!has_window(label)) return no_window(label);
  titles[std::string(label)] = std::move(title);
  return {};
}

AppHandle::Result FakeApp::set_keep_above(std::string_view label, bool above) {
  if (auto e = fails(failing, "keep_above")) return std::unexpected(*e);
  if (!has_window(label)) return no_window(label);
  keep_above[std::string(label)] = above;
  return {};
}

AppHandle::Result FakeApp::destroy_window(std::string_view label) {
  if (auto e = fails(failing, "destroy")) return std::unexpected(*e);
  auto it = std::find(windows.begin(), windows.end(), label);
  if (it == windows.end()) return no_window(label);
  windows.erase(it);
  // The handlers are copied and their entry erased before the callback runs, so the callback sees
  // the window as gone and can open or destroy others without invalidating anything in use here.
  auto handlers = window_events[std::string(label)];
  window_events.erase(std::string(label));
  if (handlers.destroyed) handlers.destroyed();
  return {};
}

// A close_requested handler that returns true holds the window open, and the result is then false.
// Without a handler the close goes ahead.
bool FakeApp::user_closes(const std::string& label) {
  auto handlers = window_events[label];
  if (handlers.close_requested && handlers.close_requested()) return false;
  (void)destroy_window(label);
  return true;
}

bool FakeApp::has_webview(std::string_view label) { return has_window(label) || children.contains(std::string(label)); }

// A child view belongs to its host, while a window doubles as its own web view and so names
// itself.
std::optional<std::string> FakeApp::window_of_webview(std::string_view label) {
  if (auto it = children.find(std::string(label)); it != children.end()) return it->second.options.host;
  if (has_window(label)) return std::string(label);
  return std::nullopt;
}

AppHandle::Result FakeApp::create_child_view(const ChildViewOptions& options) {
  if (auto e = fails(failing, "create_child")) return std::unexpected(*e);
  if (!has_window(options.host)) return no_window(options.host);
  // Windows and child views share one set of labels, so a child may not take the name of a window
  // either.
  if (has_webview(options.label)) return std::unexpected("a web view labelled " + options.label + " already exists");
  // A new view starts visible. Its current bounds are stored beside the options, so later moves
  // leave the original request readable.
  children[options.label] = ChildView{options, true, options.bounds};
  return {};
}

AppHandle::Result FakeApp::view_request(std::string_view label, ViewRequest request) {
  // Destroying a view has its own name, distinct from "destroy" for windows, so a test can fail
  // one without the other.
  const char* op = request == ViewRequest::Show ? "show" : request == ViewRequest::Hide ? "hide"
                   : request == ViewRequest::Focus ? "focus" : "destroy_view";
  if (auto e = fails(failing, op)) return std::unexpected(*e);
  auto it = children.find(std::string(label));
  // A label may name a window instead of a child. Only focus is recorded for it; the other
  // requests succeed without changing anything.
  if (it == children.end()) {
    if (!has_window(label)) return std::unexpected("There is no web view labelled " + std::string(label));
    if (request == ViewRequest::Focus) focused.emplace_back(label);
    return {};
  }
  switch (request) {
    case ViewRequest::Show: it->second.visible = true; break;
    case ViewRequest::Hide: it->second.visible = false; break;
    case ViewRequest::Focus: focused.emplace_back(label); break;
    case ViewRequest::Destroy: children.erase(it); break;
  }
  return {};
}

AppHandle::Result FakeApp::set_view_bounds(std::string_view label, PhysicalRect bounds) {
  if (auto e = fails(failing, "bounds")) return std::unexpected(*e);
  auto it = children.find(std::string(label));
  // Only child views have bounds to set, so a window's label is refused here, although
  // view_position answers 0, 0 for it.
  if (it == children.end()) return std::unexpected("There is no web view labelled " + std::string(label));
  it->second.bounds = bounds;
  return {};
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> FakeApp::view_position(std::string_view label) {
  if (auto e = fails(failing, "position")) return std::unexpected(*e);
  if (auto it = children.find(std::string(label)); it != children.end()) {
    return std::pair{it->second.bounds.x, it->second.bounds.y};
  }
  if (has_window(label)) return std::pair<std::int32_t, std::int32_t>{0, 0};
  return std::unexpected("There is no web view labelled " + std::string(label));
}

std::expected<double, std::string> FakeApp::scale_factor(std::string_view window) {
  if (auto e = fails(failing, "scale")) return std::unexpected(*e);
  // no_window gives a result of another type, so its error text is taken out and wrapped again.
  if (!has_window(window)) return std::unexpected(no_window(window).error());
  auto it = scales.find(std::string(window));
  return it == scales.end() ? 1.0 : it->second;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> FakeApp::inner_size(std::string_view window) {
  if (auto e = fails(failing, "size")) return std::unexpected(*e);
  if (!has_window(window)) return std::unexpected(no_window(window).error());
  auto it = sizes.find(std::string(window));
  return it == sizes.end() ? std::pair<std::uint32_t, std::uint32_t>{1600, 1000} : it->second;
}

std::optional<Reply> FakeApp::call(const std::string& command, json payload, const std::string& label) {
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(payload);
  inv.webview_label = label;
  inv.window_label = label;
  // The callback refers to a local variable, so the command has to reply before dispatch returns.
  // A command that is not handled and one that has not replied both give an empty result.
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

std::optional<Reply> FakeApp::call_text(const std::string& command, std::string_view text) {
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.headers["content-type"] = "application/json";
  // As the shell hands a payload over.
  if (reads_own_arguments(command)) {
    inv.payload = RawBody(text.begin(), text.end());
  } else {
    auto parsed = parse_noting_repeats(text);
    // Malformed text is answered here and does not reach the dispatcher.
    if (!parsed) return Reply::fail("the IPC payload is not valid JSON");
    inv.payload = std::move(parsed->value);
    inv.repeated_keys = std::move(parsed->repeated);
  }
  inv.webview_label = "main";
  inv.window_label = "main";
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

// Sets the web view label but leaves the window label at its default, unlike the other two
// helpers.
std::optional<Reply> FakeApp::call_raw(const std::string& command, std::vector<std::uint8_t> body) {
  std::optional<Reply> reply;
  Invocation inv;
  inv.command = command;
  inv.payload = std::move(body);
  inv.webview_label = "main";
  inv.respond = [&reply](Reply r) { reply = std::move(r); };
  if (!dispatch(*this, std::move(inv))) return std::nullopt;
  return reply;
}

// Keeps the order in which the events were recorded. A payload that is not valid JSON throws and
// so fails the test.
std::vector<json> FakeApp::changes() const {
  std::vector<json> out;
  for (const auto& [event, payload] : events) {
    if (event == panel_state::kChangedEvent) out.push_back(json::parse(payload));
  }
  return out;
}

}  // namespace ostrel::testing
