#pragma once
// The start-up decisions that need no window system: which file a start opens, the scripts the
// shell evaluates in the main web view, and the setup step that runs once the event loop is ready.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"

namespace ostrel::lib {

inline constexpr std::string_view kProductName = "Ostrel Desktop";
inline constexpr std::string_view kMainLabel = "main";

// Whether the extension of the path's last component is one the viewer opens (any ASCII case).
[[nodiscard]] bool is_openable_path(std::string_view path);

// The first argument after the program path that is valid text and openable.
[[nodiscard]] std::optional<std::string> ifc_path_from_args(std::vector<std::string> args);

// The open hand-over: sets window.__ostrelPendingOpen and calls window.__devOpen(path) once it exists.
[[nodiscard]] std::string open_handover_script(std::string_view path);
void open_ifc_in_webview(AppHandle& app, std::string_view window, std::string_view path);

// The console bridge with FULL substituted, and the benchmark script.
[[nodiscard]] std::string console_bridge_script(bool full);
[[nodiscard]] std::string_view benchmark_script();

// Set by the updater's restarted hook before `run`; read once by the setup step.
void note_restarted_after_update();
[[nodiscard]] bool restarted_after_update();

namespace test_hooks {
// Forgets a noted restart so that a test can start normally again.
void forget_restart();
}  // namespace test_hooks

// Receives the name of each start-up step as it runs (tests check the order).
using StepTrace = void (*)(void* context, std::string_view step);

struct SetupContext {
  std::vector<std::string> args;  // the process arguments, program path first
  std::string version;            // the application version text
  StepTrace trace = nullptr;
  void* trace_context = nullptr;
};

// The setup step: configuration and cache roots, the log file, start-up telemetry, cache
// housekeeping, the main web view's scripts and open hand-over, then the main window or the
// notice. Fails only when the log file cannot be installed.
[[nodiscard]] std::expected<void, std::string> setup(AppHandle& app, const SetupContext& ctx);

}  // namespace ostrel::lib
