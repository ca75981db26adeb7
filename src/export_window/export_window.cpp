/*
 * Opens the export options page, or brings it back, and tells it through shared state that options
 * were asked for. With the native renderer window present the page becomes a panel there;
 * otherwise one separate window is reused or created. Two shared values link page and window: a
 * request counter raised on each successful open, and a busy status that decides whether the
 * separate window may close.
 */
#include "export_window/export_window.hpp"

#include <limits>

#include "lib/app_handle.hpp"
#include "native_panels/native_panels.hpp"
#include "panel_state/notices.hpp"
#include "panel_state/state_hub.hpp"
#include "renderer_settings/window_titles.hpp"

namespace ostrel::export_window {

namespace {

void set_idle(AppHandle& app) { panel_state::set_shared(app, std::string(kStatusKey), json{{"busy", false}}, "hub"); }

}  // namespace

void request_options(AppHandle& app) {
  // Read and bumped in one step under the lock, so that two requests at once count twice.
  panel_state::update_shared(
      app, std::string(kRequestKey),
      [](const json* current) {
        // Stops at the maximum instead of wrapping to 0, so an unsigned count never goes
        // backwards.
        if (current != nullptr && current->is_number_unsigned()) {
          const auto n = current->get<std::uint64_t>();
          return json(n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1);
        }
        // json(1) below makes a signed number, so a count begun there goes on here: 1 becomes 2. A
        // stored -3 or a string starts over at 1.
        if (current != nullptr && current->is_number_integer() && current->get<std::int64_t>() >= 0) {
          return json(current->get<std::int64_t>() + 1);
        }
        return json(1);
      },
      "hub");
}

bool busy(AppHandle& app) {
  return app.shared_state().with([](panel_state::StateHub& hub) {
    const json* v = hub.value(std::string(kStatusKey));
    // Only a real boolean true counts: a missing value, a non-object or {"busy": 1} reads as idle.
    // The contains check must come first, because [] on a const json needs an existing key.
    return v != nullptr && v->is_object() && v->contains("busy") && (*v)["busy"] == json(true);
  });
}

Reply cmd_export_window_open(Call& call) {
  AppHandle& app = call.app;
  if (app.has_window(native_panels::kRendererWindowLabel)) {
    request_options(app);
    auto opened = native_panels::open(app, kLabel, kPage, 480, 700, false);
    return opened ? Reply::null() : Reply::fail(opened.error());
  }
  if (app.has_window(kLabel)) {
    if (auto above = app.set_keep_above(kLabel, true); !above) return Reply::fail(above.error());
    request_options(app);
    app.request_window(kLabel, WindowRequest::Show);
    app.request_window(kLabel, WindowRequest::Unminimize);
    app.request_window(kLabel, WindowRequest::Focus);
    return Reply::null();
  }
  WindowOptions options;
  options.label = std::string(kLabel);
  options.url = std::string(kPage);
  options.title = renderer_settings::window_title(app, kLabel);
  options.width = 480;
  options.height = 700;
  options.min_width = 360;
  options.min_height = 280;
  options.keep_above = true;
  options.centered = true;
  // Returning true keeps the window open. The handlers hold app by reference, so it must outlive
  // the window.
  options.events.close_requested = [&app] {
    if (!busy(app)) return false;
    panel_state::post_notice_text(app, std::string(kBusyNotice));
    return true;
  };
  // Clears a leftover busy status, which would otherwise block closing the next window.
  options.events.destroyed = [&app] { set_idle(app); };
  // A page whose web process ended can no longer say that its export finished: without this the
  // window, always on top, could never be closed.
  options.events.web_process_terminated = [&app] { set_idle(app); };
  // Counted only after the window opened, so a failed open leaves the counter unchanged.
  if (auto opened = app.open_window(options); !opened) return Reply::fail(opened.error());
  request_options(app);
  return Reply::null();
}

}  // namespace ostrel::export_window
