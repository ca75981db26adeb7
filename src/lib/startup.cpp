/*
 * Chooses the file a start opens and runs the setup sequence against the app handle. The path
 * comes from IFC_AUTO_OPEN or, without it, from the first openable argument, and reaches the main
 * web view as an evaluated script. The restart flag is the one piece of state kept here: it must
 * be noted before setup runs, because setup looks at it to decide whether the geometry caches are
 * cleared.
 */
#include "lib/startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include "eula/eula.hpp"
#include "geometry_stream/disk_cache.hpp"
#include "lib/env.hpp"
#include "lib/logging.hpp"
#include "lib/paths.hpp"
#include "telemetry/telemetry.hpp"

namespace ostrel::lib {

namespace {

std::atomic<bool> g_restarted{false};

constexpr std::string_view kOpenable[] = {"ifc", "ifczip", "ifcx", "glb", "gltf", "e57", "las",
                                          "laz", "ply", "pcd", "pts", "xyz", "asc"};

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b for as long as a lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool is_openable_path(std::string_view path) {
  // The last component, ignoring trailing separators as a path library does.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".ifc", has no extension; "/a/model.v2.IFC/" ends
  // up here as "model.v2.IFC" and yields "IFC".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() >= 16 || !valid_utf8(ext)) return false;
  return std::any_of(std::begin(kOpenable), std::end(kOpenable), [&](std::string_view e) { return iequals(e, ext); });
}

std::optional<std::string> ifc_path_from_args(std::vector<std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The vector is this function's own copy, so the match can be moved out of it.
    if (valid_utf8(args[i]) && is_openable_path(args[i])) return std::move(args[i]);
  }
  return std::nullopt;
}

void open_ifc_in_webview(AppHandle& app, std::string_view window, std::string_view path) {
  app.evaluate(window, open_handover_script(path));
}

void note_restarted_after_update() { g_restarted.store(true); }
bool restarted_after_update() { return g_restarted.load(); }

namespace test_hooks {
void forget_restart() { g_restarted.store(false); }
}  // namespace test_hooks

std::expected<void, std::string> setup(AppHandle& app, const SetupContext& ctx) {
  auto step = [&](std::string_view name) {
    if (ctx.trace != nullptr) ctx.trace(ctx.trace_context, name);
  };
  // Read once, as it steers three later choices: the console bridge's mode, the file to open and
  // which window appears.
  const auto auto_open = env_text("IFC_AUTO_OPEN");

  step("init_flag_store");
  eula::init_flag_store();
  step("init_disk_cache_root");
  geometry_stream::init_disk_cache_root();

  step("install_log");
  auto log_dir = paths::app_log_dir();
  // A return here or just below skips everything that follows, so neither the main window nor the
  // notice is requested.
  if (!log_dir) return std::unexpected("no log directory: neither XDG_DATA_HOME nor HOME is set");
  if (auto installed = logging::install_file_log(*log_dir); !installed) {
    return std::unexpected(installed.error());
  }
  spdlog::info("{} {} started", kProductName, ctx.version);
  telemetry::set_app_version(ctx.version);

  step("track_app_started");
  telemetry::track_event("app_started", json::object());

  // Clearing comes before pruning, and the flag stays set afterwards.
  if (restarted_after_update()) {
    step("clear_disk_cache");
    geometry_stream::clear_disk_cache(true);
    spdlog::info("geometry caches cleared after update");
  }
  step("prune_disk_cache");
  geometry_stream::prune_disk_cache_at_startup();

  const bool has_main = app.has_window(kMainLabel);
  if (has_main) {
    step("console_bridge");
    app.evaluate(kMainLabel, console_bridge_script(auto_open.has_value()));
    if (auto_open && env_text("OSTREL_AUTO_SCROLL") == std::optional<std::string>("1")) {
      step("benchmark");
      app.evaluate(kMainLabel, std::string(benchmark_script()));
    }
  }

  // The variable wins over the arguments and does not pass through the extension check.
  std::optional<std::string> file = auto_open ? auto_open : ifc_path_from_args(ctx.args);
  if (file && has_main) {
    step("open_handover");
    open_ifc_in_webview(app, kMainLabel, *file);
  }

  // With IFC_AUTO_OPEN set, the main window is requested even when the notice has not been
  // accepted.
  if (eula::accepted() || auto_open) {
    if (has_main) {
      step("show_main");
      app.request_window(kMainLabel, WindowRequest::Show);
    }
  } else {
    step("open_notice");
    // A notice window that fails to open is only logged; setup still reports success.
    if (auto opened = eula::open_eula_window(app); !opened) {
      spdlog::warn("the notice window could not be opened: {}", opened.error());
    }
  }
  return {};
}

}  // namespace ostrel::lib
