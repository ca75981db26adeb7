#pragma once
// The viewer settings as the pages see them: the camelCase view with the geometry cache's usage,
// its publication under "renderer.settings", the commands that read and change settings, the
// presets, clearing the geometry cache, and the settings window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "renderer_settings/settings.hpp"

namespace ostrel::renderer_settings {

inline constexpr std::string_view kSettingsKey = "renderer.settings";
inline constexpr std::string_view kSectionKey = "settings.section";
inline constexpr std::string_view kSettingsLabel = "native-settings";
inline constexpr std::string_view kSettingsPage = "index.html?panel=settings";

struct CacheUsage {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// The complete entries (folders holding a regular "manifest.json") of a geometry cache root; none
// counts nothing.
[[nodiscard]] CacheUsage geometry_cache_usage(const std::optional<std::filesystem::path>& root);

// The view of the stored settings. `exact_reals` writes each 32-bit real in its shortest form
// (the command's reply); otherwise reals are their 64-bit widening (the published copy).
[[nodiscard]] ordered_json settings_view(const StoredSettings& s, bool exact_reals);
[[nodiscard]] ordered_json renderer_settings_get();

// Stores the view under "renderer.settings".
void publish_settings(AppHandle& app);

// The preset's fields; false for a name that is not one of the four presets.
[[nodiscard]] bool apply_preset(StoredSettings& s, std::string_view preset);

Reply cmd_renderer_settings_get(Call& call);
Reply cmd_native_detail_get(Call& call);
Reply cmd_renderer_settings_set(Call& call);
Reply cmd_renderer_ao_settings_set(Call& call);
Reply cmd_renderer_edge_settings_set(Call& call);
Reply cmd_renderer_quality_settings_set(Call& call);
Reply cmd_renderer_navigation_settings_set(Call& call);
Reply cmd_renderer_visual_settings_set(Call& call);
Reply cmd_renderer_frame_limit_set(Call& call);
Reply cmd_renderer_sun_controls_set(Call& call);
Reply cmd_renderer_sun_settings_set(Call& call);
Reply cmd_renderer_shadow_settings_set(Call& call);
Reply cmd_renderer_graphics_preset_set(Call& call);
Reply cmd_renderer_architectural_profile_set(Call& call);
Reply cmd_renderer_color_presentation_set(Call& call);
Reply cmd_renderer_geometry_cache_set(Call& call);
Reply cmd_renderer_geometry_cache_clear(Call& call);
Reply cmd_renderer_settings_open(Call& call);
Reply cmd_renderer_mode_set(Call& call);
Reply cmd_renderer_switch_to_native(Call& call);
Reply cmd_app_restart(Call& call);

}  // namespace ostrel::renderer_settings
