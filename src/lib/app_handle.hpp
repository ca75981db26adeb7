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

namespace ostrel {

namespace panel_state {
class SharedState;
}

enum class WindowRequest { Show, Hide, Unminimize, Focus, Close };

// A window the shell creates: one web view loading `url`.
struct WindowSpec {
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
};

// The native save dialog a save asks.
struct SaveDialogSpec {
  std::string title;
  std::string proposed_name;
  std::optional<std::string> folder;  // none: the user's download folder, when the system knows one
  std::optional<std::pair<std::string, std::string>> filter;  // (name, extension) of the one filter
};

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
  virtual std::expected<void, std::string> open_window(const WindowSpec& spec) = 0;

  // Ends the event loop; the process exits with `code`. Any thread.
  virtual void exit(int code) = 0;

  // Asks the user where to save: the chosen path, none when cancelled, or the dialog's error. Any
  // thread; the caller waits for the answer. An application without dialogs cancels.
  virtual std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogSpec& /*spec*/) {
    return std::optional<std::string>();
  }

  // Runs work on the async runtime's workers, or on its blocking pool.
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> task) = 0;
};

}  // namespace ostrel
