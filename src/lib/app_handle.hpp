#pragma once
// The application as commands and start-up see it. The GTK shell implements it; tests implement it
// with a recording fake, so nearly everything above the windowing layer runs without a display.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

namespace panel_state {
class SharedState;
}

enum class WindowRequest { Show, Hide, Unminimize, Focus, Close };

// Handlers of one window's events; they run on the event loop.
struct WindowEvents {
  // The user or the window manager asks to close the window; true keeps it open.
  std::function<bool()> close_requested;
  // The window is gone (closed, destroyed, or the program ends).
  std::function<void()> destroyed;
  // The web process behind the window's web view ended (it crashed or was killed).
  std::function<void()> web_process_terminated;
};

// A window the shell creates: one web view loading `url`.
struct WindowOptions {
  std::string label;
  std::string url;  // absolute address, or a path of the web-file table such as "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool keep_above = false;
  bool centered = false;
  // A close request hides the window instead; such a window never keeps the program running.
  bool hide_on_close = false;
  bool minimizable = true;
  bool maximizable = true;
  // Added at document start to this window's web view, after the shell's own scripts.
  std::vector<std::string> init_scripts;
  WindowEvents events;
};

// The native save dialog a save asks.
struct SaveDialogOptions {
  std::string title;
  std::string proposed_name;
  std::optional<std::string> folder;  // none: the user's download folder, when the system knows one
  std::optional<std::pair<std::string, std::string>> filter;  // (name, extension) of the one filter
};

// A rectangle in physical pixels of a window.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// A web view laid over the content of another window (an in-app panel surface).
struct ChildViewOptions {
  std::string host;  // the window's label
  std::string label;
  std::string url;
  std::string browser_args;
  std::vector<std::string> init_scripts;
  bool focus_on_create = false;
  PhysicalRect bounds;
};

enum class ViewRequest { Show, Hide, Focus, Destroy };

inline constexpr std::string_view kNoChildViews = "Child web views are not available in this shell";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The one managed shared state.
  virtual panel_state::SharedState& shared_state() = 0;

  // Pushes `event` with its JSON payload text to every web view. Any thread; errors ignored.
  virtual void emit_all(std::string_view event, std::string payload_json) = 0;

  // Whether a window with this label exists now. Any thread.
  virtual bool has_window(std::string_view label) = 0;

  // Show, hide, unminimize, focus or close a window; sent to the event loop, errors ignored.
  virtual void request_window(std::string_view label, WindowRequest request) = 0;

  // Evaluates a script in the window's web view once its page has committed; errors ignored.
  virtual void evaluate(std::string_view label, std::string script) = 0;

  // Creates a window. Any thread: a call off the event loop waits until the loop has made it.
  virtual std::expected<void, std::string> open_window(const WindowOptions& options) = 0;

  // Ends the event loop; the process exits with `code`. Any thread.
  virtual void exit(int code) = 0;

  // Asks the user where to save: the chosen path, none when cancelled, or the dialog's error. Any
  // thread; the caller waits for the answer. An application without dialogs cancels.
  virtual std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogOptions& /*options*/) {
    return std::optional<std::string>();
  }

  // Runs work on the async runtime's workers, or on its blocking pool.
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;

  using Result = std::expected<void, std::string>;

  // Window operations whose errors reach the caller. Any thread: a call off the event loop waits
  // for the loop to carry it out.
  virtual Result set_window_title(std::string_view label, std::string /*title*/) { return no_window(label); }
  virtual Result set_keep_above(std::string_view label, bool /*above*/) { return no_window(label); }
  // Destroys the window at once: no close request, so no handler can keep it.
  virtual Result destroy_window(std::string_view label) { return no_window(label); }

  // Web views: each window's own (labelled as its window) and child views inside windows. A shell
  // without child views has only the former and fails the operations on the latter.
  virtual bool has_webview(std::string_view label) { return has_window(label); }
  // The label of the window that holds the web view, or nothing when there is no such view.
  virtual std::optional<std::string> window_of_webview(std::string_view label) {
    return has_window(label) ? std::optional<std::string>(label) : std::nullopt;
  }
  virtual Result create_child_view(const ChildViewOptions& /*options*/) { return std::unexpected(std::string(kNoChildViews)); }
  virtual Result view_request(std::string_view /*label*/, ViewRequest /*request*/) {
    return std::unexpected(std::string(kNoChildViews));
  }
  virtual Result set_view_bounds(std::string_view /*label*/, PhysicalRect /*bounds*/) {
    return std::unexpected(std::string(kNoChildViews));
  }
  // A web view's position inside its window, physical pixels.
  virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> view_position(std::string_view /*label*/) {
    return std::unexpected(std::string(kNoChildViews));
  }
  // A window's scale factor, and its inner size in physical pixels.
  virtual std::expected<double, std::string> scale_factor(std::string_view /*window*/) {
    return std::unexpected(std::string(kNoChildViews));
  }
  virtual std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(std::string_view /*window*/) {
    return std::unexpected(std::string(kNoChildViews));
  }

 protected:
  static Result no_window(std::string_view label) {
    return std::unexpected("There is no window labelled " + std::string(label));
  }
};

}  // namespace ostrel
