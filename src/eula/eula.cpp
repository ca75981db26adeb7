/*
 * Keeps one configuration directory behind a mutex and records the accepted licence as a marker
 * file in it. The directory has to be set before acceptance is tested or written: until then the
 * test answers false and the write returns an error. Accepting in the notice window sends two
 * telemetry events, brings the main window forward if there is one and closes the notice;
 * declining exits the program.
 */
#include "eula/eula.hpp"

#include <fstream>
#include <mutex>
#include <system_error>

#include "lib/paths.hpp"
#include "telemetry/telemetry.hpp"

namespace ostrel::eula {

namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::optional<fs::path> g_config_dir;
}  // namespace

void init_flag_store_with(std::optional<fs::path> dir) {
  std::lock_guard lock(g_mutex);
  // An empty argument leaves the slot open, so a later call can still set the directory.
  if (dir && !g_config_dir) g_config_dir = std::move(dir);
}

void init_flag_store() { init_flag_store_with(paths::app_config_dir()); }

// Hands out a copy made under the lock, so callers touch the disk without holding it.
std::optional<fs::path> config_dir() {
  std::lock_guard lock(g_mutex);
  return g_config_dir;
}

bool accepted() {
  auto dir = config_dir();
  if (!dir) return false;
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it counts as not accepted. The
  // marker's content is not read.
  return fs::is_regular_file(*dir / kMarkerName, ec);
}

std::expected<void, std::string> write_flag_file() {
  auto dir = config_dir();
  if (!dir) return std::unexpected("config dir not resolved — init_flag_store was never called");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path marker = *dir / kMarkerName;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("could not write " + marker.string());
  out << '1';
  // Closing flushes the buffered byte, so a failed write shows in the stream state tested next.
  out.close();
  if (!out) return std::unexpected("could not write " + marker.string());
  return {};
}

std::expected<void, std::string> open_eula_window(AppHandle& app) {
  WindowOptions options;
  options.label = std::string(kWindowLabel);
  options.url = std::string(kPageAddress);
  options.title = std::string(kWindowTitle);
  options.width = 720;
  options.height = 640;
  options.min_width = 560;
  options.min_height = 480;
  options.visible = true;
  return app.open_window(options);
}

Reply cmd_eula_accept(Call& call) {
  // The flags are decoded and then ignored: the program registers no file associations.
  OSTREL_ARG(associate, call.args.required<bool>("associate"));
  OSTREL_ARG(associate_scans, call.args.optional<bool>("associateScans"));
  (void)associate;
  (void)associate_scans;
  (void)write_flag_file();
  telemetry::post("/api/Products/plugin-downloaded", json{{"pluginName", "Ostrel"}});
  telemetry::track_event("app_started", json{{"first_run", "true"}});
  if (call.app.has_window("main")) {
    call.app.request_window("main", WindowRequest::Show);
    call.app.request_window("main", WindowRequest::Focus);
  }
  if (call.app.has_window(kWindowLabel)) call.app.request_window(kWindowLabel, WindowRequest::Close);
  return Reply::null();
}

Reply cmd_eula_decline(Call& call) {
  call.app.exit(0);
  return Reply::null();
}

namespace testing {
void reset_config_dir() {
  std::lock_guard lock(g_mutex);
  g_config_dir.reset();
}
}  // namespace testing

}  // namespace ostrel::eula
