#pragma once
// The resume list: the files a switch of the renderer asked the next start to reopen.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::renderer_settings {

inline constexpr std::string_view kResumeFileName = "native-renderer-resume.json";

// The resume file in the configuration directory, or nothing while that is unknown.
[[nodiscard]] std::optional<std::filesystem::path> resume_path();

// The saved list, consumed: a non-empty JSON array of strings is returned and its file deleted.
// A missing, unreadable or malformed file, or an empty array, gives an empty list and stays.
[[nodiscard]] std::vector<std::string> take_startup_paths();

}  // namespace ostrel::renderer_settings
