#pragma once
// ASCII point files (XYZ, PTS): one point per line, the column layout taken from the first data
// line; both passes run range by range on the data-parallel pool over a read-only mapping, and the
// decoding pass writes each range's points straight into the chunks it delivers.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan_native/decode.hpp"

namespace ostrel::scan_native {

enum class AsciiKind : std::uint8_t { Pts, Xyz };

// Column roles.
enum class Field : std::uint8_t { X, Y, Z, Intensity, Red, Green, Blue, Ignored };

inline constexpr std::size_t kMaxAsciiColumns = 16;
inline constexpr std::size_t kAsciiProbeBytes = 16'384;
// Small enough that a group of several ranges per pool thread evens out the threads' work (a group
// ends with its slowest range), large enough that a range's setting up is nothing beside it.
inline constexpr std::uint64_t kAsciiRangeBytes = 4ull << 20;
inline constexpr std::size_t kAsciiRangesPerThread = 8;
// The chunks of a group of ranges smaller than this are delivered on the decoder thread: too little
// work to overlap with parsing the next group on a thread of its own.
inline constexpr std::uint64_t kAsciiOverlapBytes = 4ull << 20;

// Where each role sits among the columns; -1 when the layout has none.
struct AsciiLayout {
  std::size_t columns = 0;
  int x = 0, y = 1, z = 2, intensity = -1, red = -1, green = -1, blue = -1;
  [[nodiscard]] bool has_color() const noexcept { return red >= 0 && green >= 0 && blue >= 0; }
  [[nodiscard]] bool has_intensity() const noexcept { return intensity >= 0; }
};

struct AsciiRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t rows = 0;
};

struct AsciiPlan {
  std::string path;
  bool has_count_line = false;
  std::uint64_t count_line_at = 0;
  AsciiLayout layout;
  bool color = false;
  bool intensity = false;
  double color_scale = 1.0;
  double intensity_scale = 65535.0;
  std::vector<AsciiRange> ranges;
  std::uint64_t overlap_bytes = kAsciiOverlapBytes;
};

// One accepted row: x, y, z finite; intensity and colour 0 where absent or unreadable.
struct AsciiRow {
  double x = 0, y = 0, z = 0, intensity = 0, red = 0, green = 0, blue = 0;
};

// The layout for C columns, or none when the format refuses it.
[[nodiscard]] std::optional<AsciiLayout> ascii_layout(std::size_t columns, AsciiKind kind);

// Splits a line into at most 16 tokens and reads the layout's roles from them; none when the line
// has fewer than the layout's columns (or more than 16 are expected) or a coordinate is not finite.
[[nodiscard]] std::optional<AsciiRow> parse_row(std::string_view line, const AsciiLayout& layout);

[[nodiscard]] std::expected<std::pair<AsciiPlan, OpenSummary>, std::string> open_ascii(const std::string& path,
                                                                                      AsciiKind kind,
                                                                                      const std::array<double, 3>& origin,
                                                                                      std::uint64_t range_bytes = kAsciiRangeBytes);

[[nodiscard]] std::expected<void, std::string> decode_ascii(const AsciiPlan& plan, const DecodeContext& ctx);

}  // namespace ostrel::scan_native
