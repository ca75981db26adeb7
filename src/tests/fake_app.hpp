#pragma once
// A recording application for in-process tests: events, window requests, scripts and windows are
// kept in lists; async tasks run at once on the calling thread.

#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::testing {

class FakeApp final : public AppHandle {
 public:
  panel_state::SharedState& shared_state() override { return state; }
  void emit_all(std::string_view event, std::string payload) override {
    if (on_emit) on_emit(event, payload);
    events.emplace_back(std::string(event), std::move(payload));
  }
  bool has_window(std::string_view label) override;
  void request_window(std::string_view label, WindowRequest request) override {
    requests.emplace_back(std::string(label), request);
  }
  void evaluate(std::string_view label, std::string script) override {
    scripts.emplace_back(std::string(label), std::move(script));
  }
  std::expected<void, std::string> open_window(const WindowOptions& options) override;
  void exit(int code) override { exit_code = code; }
  void spawn(std::function<void()> task) override {
    ++spawned;
    task();
  }
  void spawn_blocking(std::function<void()> task) override {
    ++spawned_blocking;
    task();
  }
  // Records the dialog and answers the next scripted answer (cancelled when none is left).
  std::expected<std::optional<std::string>, std::string> save_dialog(const SaveDialogOptions& options) override {
    std::function<void(const SaveDialogOptions&)> hook;
    std::expected<std::optional<std::string>, std::string> answer{std::optional<std::string>()};
    {
      std::lock_guard lock(dialog_mutex);
      dialogs.push_back(options);
      hook = on_dialog;
      if (!dialog_answers.empty()) {
        answer = std::move(dialog_answers.front());
        dialog_answers.pop_front();
      }
    }
    if (hook) hook(options);
    return answer;
  }
  Result set_window_title(std::string_view label, std::string title) override;
  Result set_keep_above(std::string_view label, bool above) override;
  Result destroy_window(std::string_view label) override;

  // Child web views, hosted here so that the panel surfaces can be tested without a display.
  bool has_webview(std::string_view label) override;
  std::optional<std::string> window_of_webview(std::string_view label) override;
  Result create_child_view(const ChildViewOptions& options) override;
  Result view_request(std::string_view label, ViewRequest request) override;
  Result set_view_bounds(std::string_view label, PhysicalRect bounds) override;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> view_position(std::string_view label) override;
  std::expected<double, std::string> scale_factor(std::string_view window) override;
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size(std::string_view window) override;

  // A window closed by its user: its close handler may keep it; otherwise it goes as destroyed.
  bool user_closes(const std::string& label);

  // Dispatches a call with a JSON payload from web view `label`; the reply, or nothing when the
  // name is not in the table.
  std::optional<Reply> call(const std::string& command, json payload = json::object(),
                            const std::string& label = "main");
  // The same with the payload as JSON text, parsed as the shell parses it (repeated keys noted).
  std::optional<Reply> call_text(const std::string& command, std::string_view text);
  std::optional<Reply> call_raw(const std::string& command, std::vector<std::uint8_t> body);

  // The payloads of the "shared-state://changed" events, parsed.
  std::vector<json> changes() const;

  panel_state::SharedState state;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, WindowRequest>> requests;
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<WindowOptions> opened;
  std::vector<std::string> windows;
  std::map<std::string, std::string> titles;
  std::map<std::string, bool> keep_above;
  std::map<std::string, WindowEvents> window_events;

  struct ChildView {
    ChildViewOptions options;
    bool visible = false;
    PhysicalRect bounds;
  };
  std::map<std::string, ChildView> children;
  // Focus requests of web views, in order.
  std::vector<std::string> focused;
  // Per window: scale factor and physical inner size (1.0 and 1600 x 1000 unless set).
  std::map<std::string, double> scales;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> sizes;
  // Operations made to fail, by name ("keep_above", "destroy", "title", "create_child", "show",
  // "hide", "focus", "bounds", "scale", "size", "position", "open_window"), with their error texts.
  std::map<std::string, std::string> failing;
  std::optional<int> exit_code;
  int spawned = 0;
  int spawned_blocking = 0;
  std::mutex dialog_mutex;
  std::vector<SaveDialogOptions> dialogs;
  std::deque<std::expected<std::optional<std::string>, std::string>> dialog_answers;
  std::function<void(const SaveDialogOptions&)> on_dialog;  // called while the dialog is "open"
  // Called on the emitting thread before an event is recorded (it may hold the emitter there).
  std::function<void(std::string_view event, const std::string& payload)> on_emit;
};

}  // namespace ostrel::testing
