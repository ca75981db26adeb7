#pragma once
// The machine's memory figures from the kernel, in kibibytes as the kernel states them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace ostrel::memory {

struct MemoryStatus {
  std::optional<std::uint64_t> avail_commit;  // MemAvailable + SwapFree
  std::optional<std::uint64_t> total_commit;  // MemTotal + SwapTotal
  std::optional<std::uint64_t> avail_phys;    // MemAvailable
  std::optional<std::uint64_t> total_phys;    // MemTotal

  // {"availCommit","totalCommit","availPhys","totalPhys","commitGrowth"}; commitGrowth is null.
  [[nodiscard]] ordered_json to_json() const;
};

// The number of the first line that begins with `key` and ":"; none when that line is missing or
// its second field is not an unsigned decimal number (one leading "+" allowed).
[[nodiscard]] std::optional<std::uint64_t> query(std::string_view text, std::string_view key);

// The figures of a meminfo text; none (unreadable or not UTF-8) gives every figure null.
[[nodiscard]] MemoryStatus status_from(const std::optional<std::string>& meminfo);

// The figures of "/proc/meminfo".
[[nodiscard]] MemoryStatus memory_status();

Reply cmd_memory_status(Call& call);

}  // namespace ostrel::memory
