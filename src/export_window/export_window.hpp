#pragma once
// The export page's window: a panel of the native main window when there is one, else a separate
// window that stays on top and cannot be closed while the page reports an export running.

#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::export_window {

inline constexpr std::string_view kLabel = "native-export";
inline constexpr std::string_view kPage = "index.html?panel=export";
inline constexpr std::string_view kRequestKey = "export.window.request";
inline constexpr std::string_view kStatusKey = "export.window.status";
inline constexpr std::string_view kBusyNotice = "Export is in progress. Wait for it to finish before closing this window.";

// Counts one more request for export options under "export.window.request".
void request_options(AppHandle& app);

// Whether "export.window.status" says an export runs.
[[nodiscard]] bool busy(AppHandle& app);

Reply cmd_export_window_open(Call& call);

}  // namespace ostrel::export_window
