/*
 * Reacts to a second start according to whether the notice has been accepted. The main window is
 * raised before the arguments are examined, so a start without an openable path still brings it
 * forward.
 */
#include "lib/handover.hpp"

#include <filesystem>

#include "eula/eula.hpp"
#include "lib/startup.hpp"

namespace ostrel::lib {

void handover(AppHandle& app, std::vector<std::string> args, const std::string& cwd) {
  if (eula::config_dir() && eula::accepted()) {
    if (!app.has_window(kMainLabel)) return;
    app.request_window(kMainLabel, WindowRequest::Unminimize);
    app.request_window(kMainLabel, WindowRequest::Show);
    app.request_window(kMainLabel, WindowRequest::Focus);
    auto path = ifc_path_from_args(std::move(args));
    if (!path) return;
    // A relative path names a file beside the second start, not beside this process.
    if (!path->empty() && path->front() != '/' && !cwd.empty()) {
      // Purely textual: "../a.ifc" from "/home/u/p" becomes "/home/u/a.ifc", without resolving
      // symbolic links.
      path = (std::filesystem::path(cwd) / *path).lexically_normal().string();
    }
    open_ifc_in_webview(app, kMainLabel, *path);
    return;
  }
  if (app.has_window(eula::kWindowLabel)) app.request_window(eula::kWindowLabel, WindowRequest::Focus);
}

}  // namespace ostrel::lib
