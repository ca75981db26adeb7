#pragma once
// In-app panel surfaces: child web views of the native renderer's window. This program has no
// such window, so opening one always fails with the text callers expect.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {
class AppHandle;
}

namespace ostrel::native_panels {

inline constexpr std::string_view kRendererWindowLabel = "native-renderer";
inline constexpr std::string_view kRendererUnavailable = "Native main window is unavailable";

// Opens (or shows again) the surface `label` loading `url` inside the renderer window.
[[nodiscard]] std::expected<void, std::string> open_impl(AppHandle& app, std::string_view label, std::string_view url,
                                                         double width, double height, bool close_on_outside,
                                                         std::optional<std::string> init_script, bool modal);

}  // namespace ostrel::native_panels
