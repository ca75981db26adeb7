/*
 * Reads the saved path list back and deletes its file under one mutex, so that a second caller in
 * the process normally finds nothing left to take.
 */
#include "renderer_settings/startup_paths.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "eula/eula.hpp"
#include "lib/json_util.hpp"

namespace ostrel::renderer_settings {

namespace fs = std::filesystem;

namespace {
// Two callers at once must not both take the same list.
std::mutex g_take_mutex;
}  // namespace

std::optional<fs::path> resume_path() {
  auto dir = eula::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kResumeFileName;
}

std::vector<std::string> take_startup_paths() {
  std::lock_guard lock(g_take_mutex);
  auto path = resume_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  // With exceptions turned off, a parse error gives a discarded value, which is no array and so
  // fails the next test.
  json list = json::parse(text.str(), nullptr, false);
  if (!list.is_array() || list.empty()) return {};
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  // The error code keeps a failed removal from throwing; the list is returned either way.
  std::error_code ec;
  fs::remove(*path, ec);
  return out;
}

}  // namespace ostrel::renderer_settings
