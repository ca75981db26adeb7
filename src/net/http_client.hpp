#pragma once
// The shell's own outgoing HTTPS requests (telemetry posts, the update feed and download), over
// libcurl: https only (plain http only to this machine's loopback), no redirects, bounded time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::net {

struct Limits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{15000};  // 0: no total limit (use the low-speed limit instead)
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is abandoned.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// Whether a base address may be used: https with a host, or http to localhost, 127.0.0.0/8 or
// [::1]; no user info. The error says why not.
[[nodiscard]] std::expected<void, std::string> check_address(std::string_view url);

struct Response {
  long status = 0;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One POST; the status and body, or the transport's error text.
[[nodiscard]] std::expected<Response, std::string> post(const std::string& url, const Headers& headers,
                                                        std::string_view body, const Limits& limits);

// One GET with the body kept in memory up to `max_bytes` (more fails).
[[nodiscard]] std::expected<Response, std::string> get(const std::string& url, std::size_t max_bytes,
                                                       const Limits& limits);

// One GET streamed to `sink` (false stops the transfer); `progress` gets (received, total or 0).
// The status, or the error text. A non-2xx status is not streamed.
using Sink = std::function<bool(const char* data, std::size_t size)>;
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
[[nodiscard]] std::expected<long, std::string> get_streamed(const std::string& url, const Sink& sink,
                                                            const Progress& progress, const Limits& limits);

}  // namespace ostrel::net
