/*
 * Turns commands from web pages into operations on tool panels and popups. A command reads its
 * arguments, checks the tool name or popup id, derives the window label from it and passes the
 * work on. Tool commands go to native_panels; popup commands first ask whether the renderer window
 * exists, and use a native panel if so and a separate window if not. The shared hub holds the
 * record of open tools and the popup documents. A popup's document has to be in the hub before the
 * popup opens, because its size or title is taken from there.
 */
#include "tool_window/tool_window.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"
#include "native_panels/native_panels.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::tool_window {

namespace {

// label accepts these names and no others. A tool added here gets the 340 width unless tool_width
// names it.
constexpr std::string_view kTools[] = {"section", "clip", "walk", "sun", "points", "markup", "grids"};
// No tool name starts with "popup-", so a popup label can't equal a tool label such as
// "native-clip".
constexpr std::string_view kPopupPrefix = "native-popup-";

Reply reply_of(const std::expected<void, std::string>& r) { return r ? Reply::null() : Reply::fail(r.error()); }

// The name goes into the query unescaped, so it must have passed label first.
std::string tool_page(std::string_view tool) { return "index.html?panel=tool&tool=" + std::string(tool); }

double tool_width(std::string_view tool) { return tool == "grids" ? 280 : tool == "markup" ? 540 : 340; }

// Opens the tool's panel and records it as open; the steps after the label of the open command.
std::expected<void, std::string> open_tool(AppHandle& app, std::string_view tool, const std::string& label) {
  // The height 180 is just the starting value; cmd_native_tool_window_fit adjusts it to the
  // content later. A failed open returns here, so the tool is not recorded as open.
  if (auto opened = native_panels::open(app, label, tool_page(tool), tool_width(tool), 180, true); !opened) return opened;
  publish_open(app, tool, true);
  return {};
}

// Closes the panel only if it is both open and ready. One that is open but not ready yet takes the
// opening path again, so a quick second press does not close it.
std::expected<void, std::string> toggle(AppHandle& app, std::string_view webview, std::string_view tool,
                                        const std::optional<native_panels::Anchor>& anchor) {
  auto l = label(tool);
  if (!l) return std::unexpected(l.error());
  if (native_panels::is_open(*l) && native_panels::is_ready(*l)) return native_panels::close(app, *l);
  if (anchor) {
    // Stored before the panel opens; if this fails, the panel is not opened at all.
    if (auto remembered = native_panels::remember(app, *l, webview, *anchor); !remembered) return remembered;
  }
  return open_tool(app, tool, *l);
}

// Stores the anchor only; it neither opens nor closes the panel.
std::expected<void, std::string> anchor_tool(AppHandle& app, std::string_view webview, std::string_view tool,
                                             const native_panels::Anchor& anchor) {
  auto l = label(tool);
  if (!l) return std::unexpected(l.error());
  return native_panels::remember(app, *l, webview, anchor);
}

// Returns a copy made under the hub's lock, since the pointer refers to the hub's own value.
// Without a document the result is a JSON null, for which popup_size and popup_title have
// defaults.
json popup_document(AppHandle& app, const std::string& id) {
  return app.shared_state().with([&](panel_state::StateHub& hub) {
    const json* v = hub.value("popup." + id + ".doc");
    return v == nullptr ? json() : *v;
  });
}

// Raises an existing separate window: on top, shown, restored, focused.
std::expected<void, std::string> raise(AppHandle& app, std::string_view label) {
  // If this step fails, none of the three requests below is made.
  if (auto above = app.set_keep_above(label, true); !above) return above;
  app.request_window(label, WindowRequest::Show);
  app.request_window(label, WindowRequest::Unminimize);
  app.request_window(label, WindowRequest::Focus);
  return {};
}

}  // namespace

// The gate for tool names: the commands that take one from a page get their label here before it
// reaches native_panels.
std::expected<std::string, std::string> label(std::string_view tool) {
  if (std::find(std::begin(kTools), std::end(kTools), tool) == std::end(kTools)) {
    return std::unexpected("Unknown native tool");
  }
  return "native-" + std::string(tool);
}

void publish_open(AppHandle& app, std::string_view tool, bool open) {
  // One step under the lock: two panels opening at once both stay recorded.
  panel_state::update_shared(
      app, std::string(kToolWindowsKey),
      [&](const json* current) {
        // A value that is not a record of tools (a page wrote something else) is replaced by one.
        json next = current != nullptr && current->is_object() ? *current : json::object();
        // Only this tool's member changes: {"clip":true} with sun opening becomes
        // {"clip":true,"sun":true}. A closed tool stays in the record as false.
        next[std::string(tool)] = open;
        return next;
      },
      "hub");
}

// The id becomes part of a window label, a page query and hub keys like "popup.<id>.doc". Leaving
// out "." and "&" keeps it from running into the neighbouring parts of those strings.
bool valid_popup_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Works on any JSON value: a document that is no object, or a kind that is missing, unknown or not
// a string, gives the default 480 by 560.
PanelSize popup_size(const json& doc) {
  const json* kind = doc.is_object() && doc.contains("kind") ? &doc["kind"] : nullptr;
  const std::string k = kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
  if (k == "sort") return {340, 320};
  if (k == "multi") return {380, 520};
  if (k == "inspection") return {600, 560};
  if (k == "select") {
    const json* options = doc.contains("options") ? &doc["options"] : nullptr;
    if (options == nullptr || !options->is_array()) return {320, 120};
    const double n = static_cast<double>(options->size());
    // The height grows by 34 per option within limits: 1 option gives 114, raised to 120; 5 give
    // 250; 13 give 522, cut to 520.
    return {320, std::clamp(34 * n + 80, 120.0, 520.0)};
  }
  return {480, 560};
}

std::string popup_title(const json& doc) {
  if (doc.is_object() && doc.contains("title") && doc["title"].is_string()) {
    return "Ostrel \u2014 " + doc["title"].get<std::string>();
  }
  return "Ostrel";
}

Reply cmd_native_tool_window_open(Call& call) {
  OSTREL_ARG(tool, call.args.required<std::string>("tool"));
  auto l = label(tool);
  if (!l) return Reply::fail(l.error());
  return reply_of(open_tool(call.app, tool, *l));
}

Reply cmd_native_tool_popup_toggle(Call& call) {
  OSTREL_ARG(tool, call.args.required<std::string>("tool"));
  OSTREL_ARG(anchor, call.args.optional<native_panels::Anchor>("anchor"));
  return reply_of(toggle(call.app, call.inv.webview_label, tool, anchor));
}

// The grids variant has a fixed tool name and requires the anchor, which the general toggle leaves
// optional.
Reply cmd_native_grids_popup_toggle(Call& call) {
  OSTREL_ARG(anchor, call.args.required<native_panels::Anchor>("anchor"));
  return reply_of(toggle(call.app, call.inv.webview_label, "grids", anchor));
}

Reply cmd_native_tool_popup_anchor(Call& call) {
  OSTREL_ARG(tool, call.args.required<std::string>("tool"));
  OSTREL_ARG(anchor, call.args.required<native_panels::Anchor>("anchor"));
  return reply_of(anchor_tool(call.app, call.inv.webview_label, tool, anchor));
}

Reply cmd_native_grids_popup_anchor(Call& call) {
  OSTREL_ARG(anchor, call.args.required<native_panels::Anchor>("anchor"));
  return reply_of(anchor_tool(call.app, call.inv.webview_label, "grids", anchor));
}

Reply cmd_native_tool_window_fit(Call& call) {
  OSTREL_ARG(tool, call.args.required<std::string>("tool"));
  OSTREL_ARG(height, call.args.required<double>("height"));
  auto l = label(tool);
  if (!l) return Reply::fail(l.error());
  return reply_of(native_panels::fit_content(call.app, *l, height));
}

Reply cmd_native_tool_window_close(Call& call) {
  OSTREL_ARG(tool, call.args.required<std::string>("tool"));
  auto l = label(tool);
  if (!l) return Reply::fail(l.error());
  return reply_of(native_panels::request_close(call.app, *l));
}

Reply cmd_native_popup_open(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  OSTREL_ARG(anchor, call.args.optional<native_panels::Anchor>("anchor"));
  if (!valid_popup_id(id)) return Reply::fail("Invalid popup id");
  AppHandle& app = call.app;
  const std::string label = std::string(kPopupPrefix) + id;
  const std::string page = "index.html?panel=popup&id=" + id;
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    // As a native panel this command acts as a toggle: opening a popup that is already open and
    // ready closes it. The separate window further down is raised instead.
    if (native_panels::is_open(label) && native_panels::is_ready(label)) {
      return reply_of(native_panels::request_close(app, label));
    }
    if (anchor) {
      if (auto remembered = native_panels::remember(app, label, call.inv.webview_label, *anchor); !remembered) {
        return Reply::fail(remembered.error());
      }
    }
    const PanelSize size = popup_size(popup_document(app, id));
    return reply_of(native_panels::open(app, label, page, size.width, size.height, true));
  }
  if (app.has_window(label)) return reply_of(raise(app, label));
  WindowOptions options;
  options.label = label;
  options.url = page;
  options.title = popup_title(popup_document(app, id));
  // Hidden until its page has drawn; the page then shows and focuses its window.
  options.visible = false;
  options.width = 480;
  options.height = 560;
  options.min_width = 340;
  options.min_height = 260;
  options.keep_above = true;
  options.centered = true;
  // Runs when the window is destroyed, long after this call has returned, so the key is captured
  // by value. The app is captured by reference and must outlive the window. It clears the popup's
  // document from the shared state.
  options.events.destroyed = [&app, key = "popup." + id + ".doc"] { panel_state::set_shared(app, key, nullptr, "hub"); };
  return reply_of(app.open_window(options));
}

Reply cmd_native_popup_close(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  if (!valid_popup_id(id)) return Reply::fail("Invalid popup id");
  const std::string label = std::string(kPopupPrefix) + id;
  // Both forms are tried in turn, so a separate window is also destroyed when the renderer window
  // exists. If neither is there, the call still succeeds.
  if (call.app.has_window(native_panels::kRendererWindowLabel)) {
    if (auto closed = native_panels::request_close(call.app, label); !closed) return Reply::fail(closed.error());
  }
  if (call.app.has_window(label)) return reply_of(call.app.destroy_window(label));
  return Reply::null();
}

// Goes further than closing: it removes the popup in either form and then clears what the hub
// holds for its id.
Reply cmd_native_popup_dispose(Call& call) {
  OSTREL_ARG(id, call.args.required<std::string>("id"));
  if (!valid_popup_id(id)) return Reply::fail("Invalid popup id");
  AppHandle& app = call.app;
  const std::string label = std::string(kPopupPrefix) + id;
  if (app.has_window(native_panels::kRendererWindowLabel)) native_panels::dispose(app, label);
  if (app.has_window(label)) {
    if (auto destroyed = app.destroy_window(label); !destroyed) return Reply::fail(destroyed.error());
  }
  // Cleared only after the window is gone; if destroying it failed, the function has already
  // returned and the document and action are still there.
  panel_state::set_shared(app, "popup." + id + ".doc", nullptr, "hub");
  panel_state::set_shared(app, "popup." + id + ".action", nullptr, "hub");
  app.shared_state().with([&](panel_state::StateHub& hub) { hub.forget_popup(id); });
  return Reply::null();
}

}  // namespace ostrel::tool_window
