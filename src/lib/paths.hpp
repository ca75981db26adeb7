#pragma once
// The user's standard directories as the shell's path service gives them (XDG base directories).

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::paths {

inline constexpr std::string_view kAppId = "org.ostrel.desktop";

// $XDG_CONFIG_HOME, else $HOME/.config; nothing when neither gives an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();
// $XDG_DATA_HOME, else $HOME/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// The per-application configuration directory: user_config_dir()/org.ostrel.desktop.
[[nodiscard]] std::optional<std::filesystem::path> app_config_dir();
// The log directory: user_data_dir()/org.ostrel.desktop/logs.
[[nodiscard]] std::optional<std::filesystem::path> app_log_dir();

}  // namespace ostrel::paths
