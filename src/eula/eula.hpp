#pragma once
// The first-run licence and data notice: the configuration directory and its acceptance marker,
// the notice page of the "eula" scheme, the notice window and its two commands.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::eula {

inline constexpr std::string_view kMarkerName = "eula-accepted";
inline constexpr std::string_view kWindowLabel = "eula";
inline constexpr std::string_view kWindowTitle = "Ostrel Desktop — Licence";
inline constexpr std::string_view kPageAddress = "eula://localhost/";

// Resolves CONFIG_DIR from the path service; the first value wins, a failure is dropped.
void init_flag_store();
// The same with a directory given (start-up passes the path service's answer).
void init_flag_store_with(std::optional<std::filesystem::path> dir);

// CONFIG_DIR, or nothing while it is unset. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> config_dir();
[[nodiscard]] inline std::optional<std::filesystem::path> data_dir() { return config_dir(); }

// Whether the marker is a regular file in CONFIG_DIR.
[[nodiscard]] bool accepted();

// Writes the marker ("1"); an error text when CONFIG_DIR is unset or the write fails.
[[nodiscard]] std::expected<void, std::string> write_flag_file();

// The notice page, served unchanged for every request of the scheme.
[[nodiscard]] std::string_view page_html();

// The script world, channel and script through which the notice page's buttons reach the two
// notice commands. Only the notice window has them.
inline constexpr const char* kNoticeWorld = "ostrel-notice";
inline constexpr const char* kNoticeChannel = "ostrelIpc";
[[nodiscard]] std::string_view notice_script();

// Creates the notice window.
[[nodiscard]] std::expected<void, std::string> open_eula_window(AppHandle& app);

Reply cmd_eula_accept(Call& call);
Reply cmd_eula_decline(Call& call);

namespace testing {
// Forgets CONFIG_DIR so that a test can resolve it again.
void reset_config_dir();
}  // namespace testing

}  // namespace ostrel::eula
