#pragma once
// Choosing where a save goes: the native save dialog, or a test folder without any dialog.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"

namespace ostrel::save_file {

// The dialog title for a locale: only a two-byte locale is looked up ("de", "es", "fr", "pt",
// "ru", "zh"); anything else is "Save as".
[[nodiscard]] std::string_view dialog_title(std::string_view locale);

// The file name a suggestion proposes: its last path component. "Invalid filename" when there is
// none, it is "." or "..", holds a NUL byte or is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> proposed_name(std::string_view suggested);

// The target for a suggested name: in test mode (OSTREL_NATIVE_RENDERER_SMOKE or
// OSTREL_NATIVE_BCF_PANEL_TEST exactly "1", and OSTREL_SAVE_TEST_DIR set) the test folder (created
// on demand) joined with the proposed name; otherwise the user's answer to the native save dialog,
// none when it was cancelled. Error texts: "Invalid filename", the folder creation's error, the
// dialog's error.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> choose_path(AppHandle& app,
                                                                                         std::string_view suggested);

}  // namespace ostrel::save_file
