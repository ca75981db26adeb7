#pragma once
// Raw file reads for the web application's own parser (whole files and byte ranges), and the
// native file command family, which this system answers with fixed errors one at a time.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"

namespace ostrel::native_files {

// The whole file; "read error: ..." when it cannot be read (a directory, a missing file, or not
// enough memory for it).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_ifc_bytes(const std::filesystem::path& path);

// At most `len` bytes from `offset` (short at the end of the file, empty at or past it). The buffer
// is reserved for what the file holds there, never for more. "read error: ..." or "seek error: ...".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_ifc_chunk(const std::filesystem::path& path,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t len);

// The error of native_open_paths.
inline constexpr std::string_view kOpenPathsUnavailable = "native file operations are unavailable in this build";

// The body of native_open_paths: drops its arguments and fails.
[[nodiscard]] std::expected<void, std::string> open_paths(AppHandle& app, std::vector<std::string> paths, bool add,
                                                          std::vector<std::string> hidden_paths);

// The native file queue: one holder at a time, served in the order of arrival.
class Queue {
 public:
  class Guard {
   public:
    explicit Guard(Queue& q, std::uint64_t ticket) : q_(&q), ticket_(ticket) {}
    Guard(Guard&& o) noexcept : q_(std::exchange(o.q_, nullptr)), ticket_(o.ticket_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (q_ != nullptr) q_->release();
    }

   private:
    Queue* q_;
    std::uint64_t ticket_;
  };

  // Waits for this caller's turn.
  [[nodiscard]] Guard acquire();
  // The holder and the waiters.
  [[nodiscard]] std::uint64_t queued();

 private:
  void release();

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The process-wide queue, made on first use.
[[nodiscard]] Queue& queue();

Reply cmd_read_ifc_bytes(Call& call);
Reply cmd_read_ifc_chunk(Call& call);
Reply cmd_native_open_paths(Call& call);
Reply cmd_native_detail_set(Call& call);
Reply cmd_native_federation_edit(Call& call);
Reply cmd_native_remove_model(Call& call);

}  // namespace ostrel::native_files
