#pragma once
// What every scan reader shares: the summary that opening produces, and the context a decoder runs
// in (chunk size, stride, origin, cancel flag and the channel it delivers to).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "scan_native/channel.hpp"
#include "scan_native/chunk.hpp"

namespace ostrel::scan_native {

// The largest chunk a session builds, whatever its first `scan_next` asks for: a client's count is
// a wish, not a size to reserve.
inline constexpr std::size_t kMaxPointsPerChunk = 1'048'576;

// What opening learnt, before striding; bounds already relative to the origin.
struct OpenSummary {
  std::uint64_t count = 0;
  std::array<double, 3> bbox_min{0, 0, 0};
  std::array<double, 3> bbox_max{0, 0, 0};
  bool has_color = false;
  bool has_intensity = false;
  bool has_classification = false;
};

// Delivers a chunk into the session's channel unless the session was closed: false when the chunk
// was dropped (cancelled, or the receiving end is gone).
inline bool emit(ChunkSender& sender, const std::atomic<bool>& cancel, PackedChunk&& chunk) {
  if (cancel.load(std::memory_order_acquire)) return false;
  return sender.send(std::move(chunk));
}

struct DecodeContext {
  std::size_t points_per_chunk = 1;  // 1 to kMaxPointsPerChunk
  std::uint64_t stride = 1;          // at least 1
  std::array<double, 3> origin{0, 0, 0};
  const std::atomic<bool>* cancel = nullptr;
  ChunkSender* sender = nullptr;

  [[nodiscard]] bool cancelled() const noexcept { return cancel->load(std::memory_order_acquire); }
  bool emit(PackedChunk&& chunk) const { return scan_native::emit(*sender, *cancel, std::move(chunk)); }
  // Room to reserve for the next chunk when at most `left` points remain: a count read from a file
  // is a claim, so the reservation never exceeds the chunk size.
  [[nodiscard]] std::size_t reserve_for(std::uint64_t left) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(points_per_chunk, left));
  }
};

// Points left after striding a run of `count` points: ceil(count / stride).
[[nodiscard]] inline std::uint64_t strided_count(std::uint64_t count, std::uint64_t stride) noexcept {
  if (stride <= 1) return count;
  return count / stride + (count % stride != 0 ? 1 : 0);
}

}  // namespace ostrel::scan_native
