#pragma once
// Usage telemetry: a few usage events and error logs, posted to the maker's service once the
// first-run notice has been accepted. The service's address and key are settings given when the
// program is packaged (or by OSTREL_TELEMETRY_URL and OSTREL_TELEMETRY_KEY); without both,
// telemetry is off. Posts go out from one sender thread through a bounded queue, so no caller
// and no exit ever waits on the network; the key is never logged, shown or replied.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_util.hpp"
#include "net/http_client.hpp"

namespace ostrel::telemetry {

inline constexpr std::string_view kPluginName = "Ostrel";
inline constexpr std::string_view kEventsPath = "/api/Events";
inline constexpr std::string_view kLogsPath = "/api/Logs";
inline constexpr std::string_view kDownloadedPath = "/api/Products/plugin-downloaded";
inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr std::size_t kMessageLimit = 2000;  // Unicode scalar values

// A named usage event, posted to "/api/Events".
void track_event(std::string_view name, const json& properties);

// A log entry with a severity, posted to "/api/Logs"; the message is cut to 2000 characters.
void track_log(std::uint8_t severity, std::string message, const json& properties);

// The gated post that both use; also the download post of the notice acceptance. Dropped when
// telemetry is off, the notice is not accepted, or the queue is full.
void post(std::string_view path, const json& body);

// The application version sent with every entry; the first value set wins. "0.0.0" while unset.
void set_app_version(std::string version);
[[nodiscard]] std::string app_version();

// The bodies as they are posted.
[[nodiscard]] json event_body(std::string_view name, const json& properties, std::chrono::system_clock::time_point now);
[[nodiscard]] json log_body(std::uint8_t severity, std::string_view message, const json& properties,
                            std::chrono::system_clock::time_point now);

// UTC as RFC 3339 with "+00:00"; a fraction of a second only when non-zero, in 3, 6 or 9 digits.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The cached machine name, computed on first use.
[[nodiscard]] std::string machine_name();
// The kernel's host name, else /etc/hostname, else $HOSTNAME (each read as a whole text);
// the files are parameters so that fixtures can stand in.
[[nodiscard]] std::string read_machine_name(const std::filesystem::path& kernel = "/proc/sys/kernel/hostname",
                                            const std::filesystem::path& etc = "/etc/hostname");
// The name as cached: trimmed, then one trailing ".local" removed.
[[nodiscard]] std::string clean_machine_name(std::string_view raw);

// Where posts go. Resolved once: the packaging-time values, each replaced by its environment
// variable when that is set.
struct Settings {
  std::string base_url;  // scheme and host, no trailing slash
  std::string api_key;
};

// Whether posts can go anywhere at all (both settings given and the address acceptable).
[[nodiscard]] bool enabled();

// What the sender did so far.
struct Stats {
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;     // answered, any status
  std::uint64_t failed = 0;   // no answer (refused, time-out, ...)
  std::uint64_t dropped = 0;  // the queue was full
};
[[nodiscard]] Stats stats();

namespace testing {
// Replaces the resolved settings (none: resolve again from the build and the environment).
void use_settings(std::optional<Settings> settings);
// Replaces the request time-outs (5 s connect, 15 s total).
void use_limits(net::Limits limits);
// Forgets the application version so that the default shows again.
void forget_app_version();
// Waits until the queue is empty and nothing is in flight; false on time-out.
bool wait_idle(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace ostrel::telemetry
