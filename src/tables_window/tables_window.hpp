#pragma once
// The tables page's window: a panel of the native main window when there is one, else a separate
// window on top.

#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::tables_window {

inline constexpr std::string_view kLabel = "native-tables";
inline constexpr std::string_view kPage = "index.html?panel=tables";

// Opens or raises the window; `init_script` is added to a new window's page.
[[nodiscard]] std::expected<void, std::string> open_window(AppHandle& app, std::optional<std::string> init_script);

Reply cmd_tables_window_open(Call& call);

}  // namespace ostrel::tables_window
