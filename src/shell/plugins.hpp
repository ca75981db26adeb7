#pragma once
// The shell's own plug-ins: file dialogs, opening addresses and paths with the desktop, HTTP
// limited to the data-dictionary service, window control, and window-geometry persistence. Their
// commands ("plugin:<name>|<command>") are granted by window and web-view label; the 141 commands
// of the dispatcher are not restricted.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gdk/gdk.h>

#include "lib/ipc.hpp"

namespace ostrel::shell {
class Shell;
}

namespace ostrel::shell::plugins {

// Whether a plug-in command is granted to a web view (one web view per window, same label).
[[nodiscard]] bool permitted(std::string_view webview_label, std::string_view command);

// Whether an address may be fetched by the HTTP plug-in.
[[nodiscard]] bool http_allowed(std::string_view url);

// Time limits of the HTTP plug-in: connecting (and each wait for the server), and the whole request.
struct HttpLimits {
  unsigned connect_seconds = 10;
  std::chrono::milliseconds total{60000};
};

// The HTTP plug-in's request ({"url", "method", "headers", "body"}), without the scope check.
[[nodiscard]] Reply http_request(const json& args, const HttpLimits& limits = {});

// Handles a "plugin:" call; false when no such plug-in command exists.
bool handle(Shell& shell, Invocation&& inv);

// The opener's link rule: a primary-button link click without Alt or Meta, to a web, mail or
// telephone address, that targets a new window or is made with Ctrl or Shift, opens in the
// desktop's default handler. True when the link was handed to the desktop.
bool divert_link(std::string_view uri, bool link_click, unsigned button, unsigned modifiers, bool new_window);

// A person's click (a user gesture) on a web, mail or telephone link that would take a view away
// from our pages opens in the desktop's default handler. True when the link was handed over.
bool divert_leaving_link(std::string_view uri, bool link_click, bool user_gesture);

// Restores and saves size, position and maximized state of every window except the eight that
// manage themselves.
void install_window_state(Shell& shell);

// A window's saved size, position and maximized state.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

// The file that keeps every window's geometry (in the application's configuration folder).
[[nodiscard]] std::optional<std::filesystem::path> window_state_file();

// Replaces the label's entry of that file, keeping the others.
void save_state(const std::string& label, const Geometry& g);

// Whether window-geometry persistence leaves a window alone.
[[nodiscard]] bool geometry_exempt(std::string_view label);

}  // namespace ostrel::shell::plugins
