#pragma once
// Titles of the auxiliary windows in the language of the interface: "Ostrel — " and the window's
// role, in the language whose two-letter code the pages keep under the shared key "locale".

#include <string>
#include <string_view>

namespace ostrel {
class AppHandle;
}

namespace ostrel::renderer_settings {

// The title of a window label for the locale held in the shared state (English unless it is
// exactly "zh", "de", "pt", "fr", "ru" or "es").
[[nodiscard]] std::string window_title(AppHandle& app, std::string_view label);
// The same for a locale given.
[[nodiscard]] std::string title_for(std::string_view label, std::string_view locale);

// Retitles every open tool and panel window; failures are ignored.
void refresh_window_titles(AppHandle& app);

}  // namespace ostrel::renderer_settings
