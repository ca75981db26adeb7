#pragma once
// Federation files: a set of models the user has open together, saved as indented JSON with each
// model's file size and its path relative to the file; and the list of files to open at start.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"

namespace ostrel::panel_state {

inline constexpr std::string_view kFederationKind = "ostrel.federation-setup";
inline constexpr std::string_view kFederationSuffix = ".ostrelfed.json";

// What a write replies: the file written and the number of model entries in it.
struct SavedSetup {
  std::string path;
  std::uint64_t models = 0;
  [[nodiscard]] ordered_json to_json() const;
};

// The file name a write uses: `path` ending ".ostrelfed.json" (any case) as it is, else with a
// ".json" ending (any case) dropped and the federation suffix appended.
[[nodiscard]] std::string federation_target(std::string_view path);

// Checks the setup and writes "sizeBytes" into every model and layer entry; the user's error text.
[[nodiscard]] std::expected<void, std::string> prepare_setup(json& setup);

// `path` relative to the absolute `folder`, parts joined with "/"; none when either is not
// absolute, the folder holds "..", or the path is the folder itself.
[[nodiscard]] std::optional<std::string> relative_to(const std::filesystem::path& folder,
                                                     const std::filesystem::path& path);

// Sets the entry's "relativePath" when relative_to gives one for its "path".
void add_relative_paths(const std::filesystem::path& folder, json& entry);

// The whole write; the reply or the user's error text. Nothing is written when a check fails, and
// no temporary file stays behind.
[[nodiscard]] std::expected<SavedSetup, std::string> write_federation(std::string_view path, json setup);

// The files to open at start: a resume list, else IFC_AUTO_OPEN, else the first argument after
// the program with a model, federation or scan ending.
[[nodiscard]] std::vector<std::string> layout_auto_open(const std::vector<std::string>& args);

Reply cmd_federation_write(Call& call);
Reply cmd_federation_read(Call& call);
Reply cmd_layout_auto_open(Call& call);

}  // namespace ostrel::panel_state
