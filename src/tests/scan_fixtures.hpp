#pragma once
// Small scan files written by the tests themselves, and a runner that streams a whole session the
// way the web application does.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan_native/chunk.hpp"
#include "scan_native/session.hpp"

namespace ostrel::testing {

// A folder of its own under the temporary directory, removed with the object.
class ScanDir {
 public:
  ScanDir();
  ~ScanDir();
  ScanDir(const ScanDir&) = delete;
  ScanDir& operator=(const ScanDir&) = delete;
  std::string write(const std::string& name, std::string_view bytes) const;
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct LasPoint {
  std::int32_t x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t class_byte = 0;  // byte 15 (formats 0-5) or 16 (formats 6-10)
  std::uint16_t r = 0, g = 0, b = 0;
};

struct LasFixture {
  std::uint8_t format = 0;
  std::uint8_t minor = 2;  // 1.2: 227-byte header; 1.4: 375 bytes
  std::array<double, 3> scale{0.01, 0.01, 0.01};
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> min{0, 0, 0};
  std::array<double, 3> max{0, 0, 0};
  std::vector<LasPoint> points;
  std::optional<std::uint64_t> count;   // the header's count, when not the number of points
  std::uint16_t record_length = 0;      // 0: the format's minimum
  std::uint8_t format_bits = 0;         // or-ed into the format byte (0x80: LAZ)
};

[[nodiscard]] std::vector<std::uint8_t> las_bytes(const LasFixture& fixture);

// An E57 file written from scratch: pages with their checksums, one compressed vector per scan with
// bit-packed fields, and the XML that describes them.
struct E57FieldSpec {
  enum class Kind { Integer, ScaledInteger, Float } kind = Kind::Float;
  std::string name;
  bool single = false;
  std::int64_t min = 0, max = 0;
  double scale = 1, offset = 0;
};

struct E57ScanSpec {
  std::vector<E57FieldSpec> fields;
  // Per field, per point: the raw integer (Integer, ScaledInteger) or the value (Float).
  std::vector<std::vector<double>> values;
  std::optional<std::array<double, 4>> rotation;  // w, x, y, z
  std::optional<std::array<double, 3>> translation;
  std::string limits_xml;  // intensityLimits / colorLimits elements, as written
};

// `packet_bytes` bounds each bytestream's share of one data packet, so values straddle packets.
[[nodiscard]] std::vector<std::uint8_t> e57_bytes(const std::vector<E57ScanSpec>& scans, std::size_t packet_bytes = 4000);

// Fields named after the E57 standard: Float x, y, z (double).
[[nodiscard]] std::vector<E57FieldSpec> e57_xyz_fields();

// The decoded chunks of one streamed session.
struct Streamed {
  scan_native::ScanOpenInfo info;
  std::vector<scan_native::Chunk> chunks;
  std::optional<std::string> error;  // the error reply that ended the stream
  [[nodiscard]] std::size_t points() const;
  // All chunks' positions, in order.
  [[nodiscard]] std::vector<float> positions() const;
};

// Opens, pulls until the end (or an error) with `max_points`, closes, and waits for the decoder
// thread to end. The open's error, when it fails.
[[nodiscard]] std::expected<Streamed, std::string> stream_scan(const std::string& path, scan_native::ScanFormat format,
                                                              std::uint32_t max_points = 262'144,
                                                              std::optional<std::uint64_t> stride = std::nullopt,
                                                              std::optional<std::array<double, 3>> origin = std::nullopt);

// Runs a plan's decoder on this thread into a channel deep enough for everything it sends.
[[nodiscard]] Streamed decode_plan(const scan_native::Plan& plan, std::size_t points_per_chunk, std::uint64_t stride = 1,
                                   std::array<double, 3> origin = {0, 0, 0});

// Waits up to five seconds for every decoder thread of the process to end.
bool wait_for_decoders();

}  // namespace ostrel::testing
