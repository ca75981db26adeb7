#pragma once
// The program's command surface without windows: the configuration directory and the geometry
// cache root of a real start, one shared state, the dispatcher; asynchronous and blocking commands
// run on the calling thread, so a call returns with its reply. Window operations fail, the window
// lookups find nothing. Drivers and benchmarks call commands through it as the pages would.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::lib {

inline constexpr std::string_view kNoWindows = "This program runs without windows";

class HeadlessApp final : public AppHandle {
 public:
  // Resolves the configuration directory and the cache root as the program's setup step does.
  HeadlessApp();

  panel_state::SharedState& shared_state() override { return state_; }
  void emit_all(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, WindowRequest) override {}
  void evaluate(std::string_view, std::string) override {}
  std::expected<void, std::string> open_window(const WindowOptions&) override {
    return std::unexpected(std::string(kNoWindows));
  }
  void exit(int code) override { exit_code_ = code; }
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }

  // Runs one command from web view `label` and returns its reply; an unknown name replies the
  // dispatcher's not-found text.
  Reply call(std::string_view command, json args = json::object(), std::string_view label = "main");
  // The same with the arguments as JSON text, parsed as the shell parses a payload.
  Reply call_text(std::string_view command, std::string_view args_json, std::string_view label = "main");
  // The same with the payload's bytes handed over whole, as the shell hands over a request's body.
  Reply call_body(std::string_view command, RawBody body, std::string_view label = "main");

  // Every event, as it is emitted (any thread).
  std::function<void(std::string_view event, const std::string& payload)> on_event;

  // The shared keys changed so far, each with its value now (an id set as its sorted ids).
  [[nodiscard]] ordered_json changed_shared();

  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }

 private:
  Reply run(Invocation inv);

  panel_state::SharedState state_;
  std::mutex changed_mutex_;
  std::set<std::string> changed_;
  std::optional<int> exit_code_;
};

}  // namespace ostrel::lib
