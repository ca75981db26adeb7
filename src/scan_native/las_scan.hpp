#pragma once
// LAS and LAZ scans: what opening reports and how the decoder turns raw records into chunks.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "scan_native/decode.hpp"

namespace ostrel::scan_native {

struct LasPlan {
  std::string path;
  std::uint64_t count = 0;
  std::uint8_t point_format = 0;
  bool color = false;
  double color_scale = 1.0;  // 257 when 16-bit fields hold 8-bit colours
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> offset{0, 0, 0};
  unsigned threads = 0;  // LAZ decompression threads; 0: the data-parallel pool's width
};

// Records per batch of the decoder, whatever the chunk size; fewer when records are so long (extra
// bytes) that a batch would pass kLasBatchBytes.
inline constexpr std::size_t kLasBatchRecords = 262'144;
inline constexpr std::size_t kLasBatchBytes = 64u << 20;
// Records read at open to tell 8-bit from 16-bit colours.
inline constexpr std::size_t kLasColorSampleRecords = 4'096;

// The largest colour channel among about 1,024 records spread evenly over the raw bytes; 0 for a
// format without colour, a record length of 0 or fewer bytes than one record.
[[nodiscard]] std::uint16_t sample_max_rgb(std::span<const std::uint8_t> bytes, std::size_t record_length, unsigned format);

[[nodiscard]] std::expected<std::pair<LasPlan, OpenSummary>, std::string> open_las(const std::string& path,
                                                                                  const std::array<double, 3>& origin);

[[nodiscard]] std::expected<void, std::string> decode_las(const LasPlan& plan, const DecodeContext& ctx);

}  // namespace ostrel::scan_native
