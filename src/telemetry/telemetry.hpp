#pragma once
// Usage telemetry. Posts go out only once the first-run notice has been accepted. The sending side
// arrives later; until then every entry point accepts its arguments and sends nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json_util.hpp"

namespace ostrel::telemetry {

// A named usage event, posted to "/api/Events".
void track_event(std::string_view name, const json& properties);

// A log entry with a severity, posted to "/api/Logs".
void track_log(std::uint8_t severity, std::string message, const json& properties);

// The gated post that both use; also the download post of the notice acceptance.
void post(std::string_view path, const json& body);

// The application version sent with every entry; the first value set wins. "0.0.0" while unset.
void set_app_version(std::string version);
[[nodiscard]] std::string app_version();

}  // namespace ostrel::telemetry
