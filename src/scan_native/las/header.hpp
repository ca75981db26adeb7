#pragma once
// The LAS public header block, its variable-length records (VLRs) and extended ones (EVLRs), after
// the ASPRS LAS 1.0 to 1.4 specifications.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan_native/bytes.hpp"

namespace ostrel::scan_native::las {

inline constexpr std::size_t kHeaderMinBytes = 227;  // LAS 1.0 to 1.2
inline constexpr std::size_t kVlrHeaderBytes = 54;
inline constexpr std::size_t kEvlrHeaderBytes = 60;

// The smallest record length of point formats 0 to 10.
inline constexpr std::array<std::uint16_t, 11> kMinRecordLength{20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// Whether a point format stores red, green and blue.
[[nodiscard]] constexpr bool format_has_rgb(unsigned format) noexcept {
  return format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
}

// Offset of red within a record of the format, or 0 when the format has none.
[[nodiscard]] constexpr std::size_t rgb_offset(unsigned format) noexcept {
  switch (format) {
    case 2: return 20;
    case 3:
    case 5: return 28;
    case 7:
    case 8:
    case 10: return 30;
    default: return 0;
  }
}

// Fields of a point record, for a reader that needs only some of them. x, y and the return numbers
// are always read: in compressed records every other field is predicted from them.
enum RecordField : std::uint32_t {
  kFieldZ = 1u << 0,
  kFieldClassification = 1u << 1,
  kFieldFlags = 1u << 2,  // classification flags, scanner channel, scan direction, edge of flight line
  kFieldIntensity = 1u << 3,
  kFieldScanAngle = 1u << 4,
  kFieldUserData = 1u << 5,
  kFieldPointSource = 1u << 6,
  kFieldGpsTime = 1u << 7,
  kFieldRgb = 1u << 8,
  kFieldNir = 1u << 9,
  kFieldWavePacket = 1u << 10,
  kFieldExtraBytes = 1u << 11,
  kAllFields = (1u << 12) - 1,
};

struct Vlr {
  std::string user_id;  // up to 16 bytes, cut at the first NUL
  std::uint16_t record_id = 0;
  std::uint64_t data_offset = 0;  // of the payload, from the file start
  std::uint64_t data_size = 0;
  bool extended = false;  // an EVLR
};

struct Header {
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 0;
  std::uint16_t header_size = 0;
  std::uint32_t offset_to_points = 0;
  std::uint8_t point_format = 0;  // 0 to 10
  bool compressed = false;        // bit 7 or 6 of the format byte: LAZ
  std::uint16_t record_length = 0;
  std::uint64_t point_count = 0;
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> min{0, 0, 0};
  std::array<double, 3> max{0, 0, 0};
  std::uint64_t evlr_start = 0;
  std::uint32_t evlr_count = 0;
  std::vector<Vlr> vlrs;  // VLRs, then EVLRs
};

// Reads the header, the VLRs and the EVLRs of an open file. Errors are texts for "LAS: {}".
[[nodiscard]] std::expected<Header, std::string> read_header(const ReadFile& file);

// The payload of a VLR, read whole (VLR payloads are at most 64 KiB; an EVLR's is refused above
// `limit` bytes).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_vlr(const ReadFile& file, const Vlr& vlr,
                                                                               std::uint64_t limit = 1u << 20);

}  // namespace ostrel::scan_native::las
