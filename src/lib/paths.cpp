/*
 * Works out the configuration and log directories from environment variables, without creating
 * them or checking that they exist.
 */
#include "lib/paths.hpp"

#include "lib/env.hpp"

namespace ostrel::paths {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> xdg(const char* var, const char* fallback_under_home) {
  // An empty or relative value counts as unset, so XDG_DATA_HOME=data falls through to HOME, which
  // must pass the same test.
  if (auto v = env_text(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env_text("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) {
    return fs::path(*home) / fallback_under_home;
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> user_config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> user_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> app_config_dir() {
  auto base = user_config_dir();
  if (!base) return std::nullopt;
  return *base / kAppId;
}

std::optional<fs::path> app_log_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppId / "logs";
}

}  // namespace ostrel::paths
