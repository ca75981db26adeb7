#pragma once
// PLY (vertex element) and PCD point files: header, field layout, the record walk shared by the
// opening pass and the decoder, and the LZF decompressor of PCD's binary_compressed data.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan_native/decode.hpp"

namespace ostrel::scan_native::extra {

enum class Container : std::uint8_t { Ply, Pcd };

// Data encodings: PLY uses ascii and both binary orders, PCD ascii, binary and binary_compressed.
enum class Encoding : std::uint8_t { Ascii = 0, BinaryLittle = 1, BinaryBig = 2, BinaryCompressed = 3 };

struct Field {
  std::string name;  // lower-cased
  std::uint32_t size = 0;
  std::uint32_t count = 1;
  char kind = 'F';  // 'F' floating point, 'I' signed, 'U' unsigned
};

struct ExtraPlan {
  std::string path;
  std::vector<Field> fields;
  std::uint64_t header_length = 0;  // where the data starts
  std::uint64_t count = 0;          // declared points
  Encoding encoding = Encoding::Ascii;
};

// Headers are read at most this far, so that a file of another kind fails fast.
inline constexpr std::uint64_t kMaxHeaderBytes = 1'048'576;
inline constexpr std::uint32_t kMaxFieldCount = 1024;

// Reads the header into a plan (no layout checks). The error is the user's text.
[[nodiscard]] std::expected<ExtraPlan, std::string> read_header(const std::string& path, Container container);
// The same over bytes in memory (fuzzing and tests).
[[nodiscard]] std::expected<ExtraPlan, std::string> parse_header(std::string_view bytes, Container container);

// The layout checks: point count, field kinds and sizes, and x, y, z present.
[[nodiscard]] std::expected<void, std::string> check_layout(const ExtraPlan& plan);

// A value's bytes (at most 8) as a number of the field's kind, read little-endian or big-endian.
[[nodiscard]] double scalar(std::span<const std::uint8_t> bytes, char kind, bool big_endian) noexcept;

// LZF decompression of `input` into exactly `expected_size` bytes, stopping when `cancel` is set.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> lzf(std::span<const std::uint8_t> input,
                                                                        std::size_t expected_size,
                                                                        const std::atomic<bool>& cancel);

// One record as the chunks see it.
struct Record {
  double x = 0, y = 0, z = 0;
  std::array<float, 3> color{1, 1, 1};
  bool has_color = false;
  std::uint16_t intensity = 0;
  std::uint8_t classification = 0;
};

// Walks the records of the data in `file` (the whole file's bytes) in order, calling `on_record`
// for each until it returns false or `cancel` is set. A walk stopped by the flag ends without error.
[[nodiscard]] std::expected<void, std::string> rows(const ExtraPlan& plan, std::string_view file,
                                                    const std::atomic<bool>& cancel,
                                                    const std::function<bool(std::uint64_t index, const Record&)>& on_record);

// The chunk flags of the layout: colour, intensity, classification.
struct Flags {
  bool color = false, intensity = false, classification = false;
};
[[nodiscard]] Flags flags_of(const ExtraPlan& plan);

[[nodiscard]] std::expected<std::pair<ExtraPlan, OpenSummary>, std::string> open(const std::string& path, Container container,
                                                                                const std::array<double, 3>& origin);

[[nodiscard]] std::expected<void, std::string> decode(const ExtraPlan& plan, const DecodeContext& ctx);

}  // namespace ostrel::scan_native::extra
