#pragma once
// Scan sessions: opening a scan file, the process-wide registry of open sessions, the decoder
// thread that each session starts on its first pull, and closing.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scan_extra/extra.hpp"
#include "scan_native/ascii_scan.hpp"
#include "scan_native/channel.hpp"
#include "scan_native/decode.hpp"
#include "scan_native/e57_scan.hpp"
#include "scan_native/las_scan.hpp"

namespace ostrel::scan_native {

enum class ScanFormat : std::uint8_t { las, laz, e57, pts, xyz, ply, pcd };

inline constexpr std::array<std::string_view, 7> kScanFormatNames{"las", "laz", "e57", "pts", "xyz", "ply", "pcd"};

// The format of one of the seven lower-case names.
[[nodiscard]] std::optional<ScanFormat> scan_format_from_name(std::string_view name);

// What the decoder reads, one variant per family; each holds the path and is copied for the thread.
using Plan = std::variant<LasPlan, E57Plan, AsciiPlan, extra::ExtraPlan>;

struct ScanOpenInfo {
  std::uint32_t session = 0;
  std::uint64_t total_point_count = 0;  // after striding
  std::array<double, 3> bbox_min{0, 0, 0};
  std::array<double, 3> bbox_max{0, 0, 0};
  bool has_color = false;
  bool has_classification = false;
  bool has_intensity = false;

  // The reply: compact JSON, keys in this order; a non-finite bound is written as null.
  [[nodiscard]] std::string to_json() const;
};

// Opens the file with its format's reader and registers a session. A missing or 0 stride is 1; a
// missing origin is 0, 0, 0. The error is the format's open text.
[[nodiscard]] std::expected<ScanOpenInfo, std::string> open_session(const std::string& path, ScanFormat format,
                                                                   std::optional<std::uint64_t> stride,
                                                                   std::optional<std::array<double, 3>> origin);

// The receiving end of one session's channel, shared by the `scan_next` calls of the session.
struct ChunkSource {
  explicit ChunkSource(ChunkReceiver rx) : receiver(std::move(rx)) {}
  std::mutex mutex;
  ChunkReceiver receiver;
};

// The first part of `scan_next`, under the registry's lock: looks the session up and, on its
// first pull, starts its decoder thread with chunks of max(max_points, 1) points (at most
// kMaxPointsPerChunk). Errors: "scan: no open session {}", "scan: could not start decoder: {}".
[[nodiscard]] std::expected<std::shared_ptr<ChunkSource>, std::string> acquire_source(std::uint32_t session,
                                                                                     std::uint32_t max_points);

// The second part of `scan_next`, without the registry's lock: waits for the next item. A chunk's
// "SCN1" bytes; an empty buffer once the stream has ended; the decoder's error text.
[[nodiscard]] std::expected<ByteBuffer, std::string> next_chunk(ChunkSource& source);

// Removes the session, sets its cancel flag and drops its share of the channel; an unknown id is
// ignored. The decoder thread is not waited for.
void scan_close(std::uint32_t session);

// The decoder thread's body: dispatches on the plan's family, sends a failure as one error item
// (waiting for room, whatever the cancel flag), and drops the sender when it returns.
void run_decoder(const Plan& plan, ChunkSender sender, std::size_t points_per_chunk, std::uint64_t stride,
                 std::array<double, 3> origin, std::shared_ptr<const std::atomic<bool>> cancel);

// The id the next successful open will take (tests).
[[nodiscard]] std::uint32_t next_session_id() noexcept;

// Decoder threads still running in this process (for tests and the probe, which wait for them).
[[nodiscard]] unsigned live_decoders() noexcept;

// A hook that reports an exception that escaped a decoder (the shell logs it as a panic).
void set_decoder_panic_reporter(void (*report)(std::string_view text));

// The "scan-decode-{id}" name as the kernel keeps it: at most 15 bytes.
[[nodiscard]] std::string decoder_thread_name(std::uint32_t session);

}  // namespace ostrel::scan_native
