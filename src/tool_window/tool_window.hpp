#pragma once
// The seven tool panels (section, clip, walk, sun, points, markup, grids) and popups: the commands
// that open, size, anchor, toggle, close and dispose them, and the record of open tool panels that
// every web view reads under "native.toolWindows". Tool panels exist only as surfaces of the native
// main window; popups open as separate windows when there is none.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::tool_window {

inline constexpr std::string_view kToolWindowsKey = "native.toolWindows";

// "native-" + tool for the seven tools; "Unknown native tool" otherwise.
[[nodiscard]] std::expected<std::string, std::string> label(std::string_view tool);

// Sets the tool's member of "native.toolWindows" to `open`.
void publish_open(AppHandle& app, std::string_view tool, bool open);

// 1 to 64 bytes of ASCII letters, digits and "-".
[[nodiscard]] bool valid_popup_id(std::string_view id);
// The panel size of a popup from its document's "kind" (and "options" of a "select").
struct PanelSize {
  double width;
  double height;
};
[[nodiscard]] PanelSize popup_size(const json& document);
// "Ostrel — " and the document's "title", or "Ostrel".
[[nodiscard]] std::string popup_title(const json& document);

Reply cmd_native_tool_window_open(Call& call);
Reply cmd_native_tool_popup_toggle(Call& call);
Reply cmd_native_tool_popup_anchor(Call& call);
Reply cmd_native_tool_window_fit(Call& call);
Reply cmd_native_tool_window_close(Call& call);
Reply cmd_native_grids_popup_toggle(Call& call);
Reply cmd_native_grids_popup_anchor(Call& call);
Reply cmd_native_popup_open(Call& call);
Reply cmd_native_popup_close(Call& call);
Reply cmd_native_popup_dispose(Call& call);

}  // namespace ostrel::tool_window
