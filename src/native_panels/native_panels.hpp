#pragma once
// In-app panel surfaces: child web views laid over the native main window ("native-renderer"),
// next to an anchor rectangle or centred, stacked by an order key, with one backdrop behind the
// non-transient ones. This program never creates that window, so the openers of the other panels
// fall back to separate windows and the tool panels answer "Native main window is unavailable";
// the machinery works for whichever shell provides the window and its child views.
//
// The registry's lock is never held across a call into the shell, the shared state or another
// operation here: each operation copies what it needs and lets go.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace ostrel::native_panels {

inline constexpr std::string_view kRendererWindowLabel = "native-renderer";
inline constexpr std::string_view kRendererUnavailable = "Native main window is unavailable";
inline constexpr std::string_view kBackdropLabel = "native-surface-backdrop";
inline constexpr std::string_view kBackdropPage = "index.html?panel=backdrop";
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --enable-dawn-features=disable_resource_suballocation";
inline constexpr std::string_view kSurfacesKey = "native.surfaces";
// Marks the page as a surface and collects its uncaught errors.
inline constexpr std::string_view kSurfaceScript =
    "window.__OSTREL_EMBEDDED_SURFACE__ = true; window.__ostrelSurfaceErrors=[]; window.addEventListener('error', "
    "e=>window.__ostrelSurfaceErrors.push(String(e.error?.stack || e.message))); "
    "window.addEventListener('unhandledrejection', e=>window.__ostrelSurfaceErrors.push(String(e.reason?.stack || "
    "e.reason)));";

using Result = std::expected<void, std::string>;

// The rectangle of a calling web view (logical pixels) a panel hangs from.
struct Anchor {
  double x = 0, y = 0, width = 0, height = 0;
};

// An anchor as remembered: its right edge as a distance from the host's right edge, so that the
// panel follows that edge when the host is resized.
struct AnchorPlacement {
  std::string owner;
  double right = 0, top = 0, width = 0, height = 0;
};

struct Surface {
  std::string label;
  std::optional<AnchorPlacement> anchor;
  double width = 0;
  double height = 0;
  std::uint64_t order = 0;
  bool open = false;
  bool ready = false;
  bool transient = false;
};

// Opens (or shows again) the surface `label` with `url`; `open` false leaves it hidden until its
// page asks to be shown.
[[nodiscard]] Result open_impl(AppHandle& app, std::string_view label, std::string_view url, double width,
                               double height, bool transient, std::optional<std::string> extra_script, bool open);
[[nodiscard]] Result open(AppHandle& app, std::string_view label, std::string_view url, double width, double height,
                          bool transient);
[[nodiscard]] Result remember(AppHandle& app, std::string_view label, std::string_view webview, const Anchor& anchor);
[[nodiscard]] Result layout(AppHandle& app, std::string_view label);
[[nodiscard]] Result fit_content(AppHandle& app, std::string_view label, double height);
[[nodiscard]] Result close(AppHandle& app, std::string_view label);
[[nodiscard]] Result request_close(AppHandle& app, std::string_view label);
void dispose(AppHandle& app, std::string_view label);
bool focus_active(AppHandle& app);
void sync_backdrop(AppHandle& app);
void publish(AppHandle& app);
[[nodiscard]] bool is_open(std::string_view label);
[[nodiscard]] bool is_ready(std::string_view label);
[[nodiscard]] Result native_surface_show(AppHandle& app, std::string_view webview);
void native_surface_outside(AppHandle& app, std::string_view webview, double x, double y);
[[nodiscard]] Result native_surface_close_top(AppHandle& app);

// A copy of the entry (tests).
[[nodiscard]] std::optional<Surface> surface(std::string_view label);

Reply cmd_native_surface_show(Call& call);
Reply cmd_native_surface_fit(Call& call);
Reply cmd_native_surface_close(Call& call);
Reply cmd_native_surface_outside(Call& call);
Reply cmd_native_surface_close_top(Call& call);

namespace testing {
// Empties the registry and starts the order keys at 1 again.
void reset();
}  // namespace testing

}  // namespace ostrel::native_panels

namespace ostrel::detail {
// {"x", "y", "width", "height"} or [x, y, width, height].
template <>
struct ArgType<native_panels::Anchor> {
  static std::expected<native_panels::Anchor, std::string> from(const ArgValue& v);
};
}  // namespace ostrel::detail
