/*
 * Parses one packed message in a single forward pass, header first, then the positions and
 * whichever optional arrays the flags announce, each copied into a vector of its own.
 */
#pragma once
// Reads an "SCN1" message back into a chunk: for the developer drivers and tests that check what the
// web application receives.

#include <cstring>
#include <expected>
#include <span>
#include <string>

#include "scan_native/chunk.hpp"

namespace ostrel::scan_native {

[[nodiscard]] inline std::expected<Chunk, std::string> read_chunk(std::span<const std::uint8_t> b) {
  if (b.size() < kChunkHeaderBytes || std::memcmp(b.data(), "SCN1", 4) != 0) return std::unexpected("not an SCN1 chunk");
  std::uint32_t n = 0, flags = 0;
  std::memcpy(&n, b.data() + 4, 4);
  std::memcpy(&flags, b.data() + 8, 4);
  Chunk c;
  std::memcpy(c.bounds_min.data(), b.data() + 12, 24);
  std::memcpy(c.bounds_max.data(), b.data() + 36, 24);
  std::size_t at = kChunkHeaderBytes;
  // `at` never passes the end, because the header length was checked above and each array is
  // checked before it is skipped, so `b.size() - at` cannot wrap. Padding is skipped but not
  // copied: 5 bytes padded to a multiple of 4 take up 8.
  auto take = [&](auto& vec, std::size_t count, std::size_t pad_to) -> bool {
    using T = typename std::decay_t<decltype(vec)>::value_type;
    const std::size_t bytes = count * sizeof(T);
    const std::size_t padded = (bytes + pad_to - 1) / pad_to * pad_to;
    if (b.size() - at < padded) return false;
    vec.resize(count);
    if (bytes != 0) std::memcpy(vec.data(), b.data() + at, bytes);
    at += padded;
    return true;
  };
  if (!take(c.positions, std::size_t{n} * 3, 4)) return std::unexpected("SCN1 positions cut short");
  if ((flags & kChunkHasColor) != 0 && !take(c.colors.emplace(), std::size_t{n} * 3, 4)) return std::unexpected("SCN1 colours cut short");
  if ((flags & kChunkHasIntensity) != 0 && !take(c.intensity.emplace(), n, 4)) return std::unexpected("SCN1 intensity cut short");
  if ((flags & kChunkHasClassification) != 0 && !take(c.classification.emplace(), n, 4)) {
    return std::unexpected("SCN1 classification cut short");
  }
  // Bytes left over are an error too: the arrays must end exactly where the message does.
  if (at != b.size()) return std::unexpected("SCN1 length does not match its count");
  return c;
}

}  // namespace ostrel::scan_native
