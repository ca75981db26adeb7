/*
 * Opens the tables page in one of three ways, tried in order: through native_panels when the
 * renderer window exists, by raising a window that already has this label, or by creating a new
 * one. The command runs the same function without an init script and turns its error text into a
 * failed reply.
 */
#include "tables_window/tables_window.hpp"

#include "lib/app_handle.hpp"
#include "native_panels/native_panels.hpp"
#include "renderer_settings/window_titles.hpp"

namespace ostrel::tables_window {

std::expected<void, std::string> open_window(AppHandle& app, std::optional<std::string> init_script) {
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    return native_panels::open_impl(app, kLabel, kPage, 1200, 800, false, std::move(init_script), true);
  }
  if (app.has_window(kLabel)) {
    // The page is already loaded here, so init_script goes unused; a failure returns before the
    // window is shown.
    if (auto above = app.set_keep_above(kLabel, true); !above) return above;
    app.request_window(kLabel, WindowRequest::Show);
    app.request_window(kLabel, WindowRequest::Unminimize);
    app.request_window(kLabel, WindowRequest::Focus);
    return {};
  }
  WindowOptions options;
  options.label = std::string(kLabel);
  options.url = std::string(kPage);
  options.title = renderer_settings::window_title(app, kLabel);
  options.width = 1200;
  options.height = 800;
  options.min_width = 720;
  options.min_height = 480;
  options.keep_above = true;
  options.centered = true;
  if (init_script) options.init_scripts.push_back(std::move(*init_script));
  return app.open_window(options);
}

Reply cmd_tables_window_open(Call& call) {
  auto opened = open_window(call.app, std::nullopt);
  return opened ? Reply::null() : Reply::fail(opened.error());
}

}  // namespace ostrel::tables_window
