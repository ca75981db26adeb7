#include "telemetry/telemetry.hpp"

#include <mutex>
#include <optional>

namespace ostrel::telemetry {

namespace {
std::mutex g_version_mutex;
std::optional<std::string> g_version;
}  // namespace

void track_event(std::string_view /*name*/, const json& /*properties*/) {}

void track_log(std::uint8_t /*severity*/, std::string /*message*/, const json& /*properties*/) {}

void post(std::string_view /*path*/, const json& /*body*/) {}

void set_app_version(std::string version) {
  std::lock_guard lock(g_version_mutex);
  if (!g_version) g_version = std::move(version);
}

std::string app_version() {
  std::lock_guard lock(g_version_mutex);
  return g_version.value_or("0.0.0");
}

}  // namespace ostrel::telemetry
