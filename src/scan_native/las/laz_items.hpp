#pragma once
// The item decompressors of LAZ point records: each item is a run of bytes of the record (a point
// core, GPS time, colour, near infrared, wave packet, extra bytes) predicted from the previous
// record and coded by the arithmetic decoder. Formats 0 to 5 code their items one record after
// another in one stream ("pointwise"); formats 6 to 10 code each field of a chunk in a layer of its
// own, with separate contexts per scanner channel ("layered").

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scan_native/las/header.hpp"
#include "scan_native/las/laz_coder.hpp"

namespace ostrel::scan_native::las {

// Item types as the LASzip record numbers them.
enum class LazItemType : std::uint16_t {
  Byte = 0,
  Point10 = 6,
  GpsTime11 = 7,
  Rgb12 = 8,
  WavePacket13 = 9,
  Point14 = 10,
  Rgb14 = 11,
  RgbNir14 = 12,
  WavePacket14 = 13,
  Byte14 = 14,
};

struct LazItem {
  LazItemType type = LazItemType::Byte;
  std::uint16_t size = 0;
  std::uint16_t version = 0;
};

// One item of a pointwise record.
class PointwiseItem {
 public:
  virtual ~PointwiseItem() = default;
  // The raw bytes of the chunk's first record's item.
  virtual void first(const std::uint8_t* raw) = 0;
  // Decodes the next record's item into `out`.
  virtual void next(ArithmeticDecoder& dec, std::uint8_t* out) = 0;
  // False when the stream was corrupt in a way the item noticed.
  [[nodiscard]] virtual bool ok() const { return true; }
};

// The items of pointwise records decoded together, record after record, from one decoder.
class PointwiseRecords {
 public:
  virtual ~PointwiseRecords() = default;
  // The raw bytes of the chunk's first record.
  virtual void first(const std::uint8_t* raw) = 0;
  // Decodes the next `count` records into out, out + stride, ...
  virtual void next(ArithmeticDecoder& dec, std::uint8_t* out, std::size_t count, std::size_t stride) = 0;
  // False when the stream was corrupt in a way an item noticed.
  [[nodiscard]] virtual bool ok() const = 0;
};

// What the point item's first layer says of one record of a layered chunk (every record after the
// chunk's first), which the other layers predict from. Once it is known for a run of records, the
// other layers decode independently of each other.
inline constexpr std::uint8_t kNotEntered = 0xFF;
struct LayeredPoint {
  std::uint8_t context = 0;  // the scanner channel whose models the record uses
  // The channel the record left when its own channel is used for the first time, else kNotEntered.
  std::uint8_t entered = kNotEntered;
  std::uint8_t changed = 0;    // the change bits of the source (32), the GPS time (16), the scan angle (8)
  std::uint8_t z_context = 0;  // of the z correction, from the x and y corrections' bit lengths
  std::uint8_t level = 0;      // how deep the return lies in its pulse
  std::uint8_t cpr = 0;        // intermediate (0), last (1), first (2) or single (3) return
};

// One item of a layered record; every item reads its own layers.
class LayeredItem {
 public:
  virtual ~LayeredItem() = default;
  // The raw bytes of the chunk's first record's item; the point item sets the context.
  virtual void first(const std::uint8_t* raw, unsigned& context) = 0;
  // The byte counts of the item's layers, read after the first record and the point count.
  virtual void read_sizes(ByteInput& in) = 0;
  // The item's layers; false when they do not fit the chunk.
  virtual bool read_layers(ByteInput& in) = 0;
  // After read_layers: the layers of fields not among `fields` (RecordField bits) are treated as
  // left out of the chunk, so their fields keep the values they start with and nothing of them is
  // decoded.
  virtual void keep(std::uint32_t fields) = 0;
  // The point item only: decodes its first layer for the next `points.size()` records, filling
  // `points` and writing x, y and the returns into the records (record i at out + i * stride).
  virtual void lead(std::span<LayeredPoint> /*points*/, std::uint8_t* /*out*/, std::size_t /*stride*/) {}
  // The parts of the item that decode independently of each other (and of other items) once the
  // lead is known; decode(part, points) decodes one of them for the records of `points` into the
  // item's own buffers, which write() then puts into the records. Different parts may run at the
  // same time.
  [[nodiscard]] virtual unsigned parts() const = 0;
  virtual void decode(unsigned part, std::span<const LayeredPoint> points) = 0;
  virtual void write(std::uint8_t* out, std::size_t stride, std::size_t count) const = 0;
  // False when a layer was read past its end.
  [[nodiscard]] virtual bool ok() const = 0;
};

// The decompressor of one item, or an error text (an item or version this reader does not know).
[[nodiscard]] std::unique_ptr<PointwiseItem> make_pointwise_item(const LazItem& item);
[[nodiscard]] std::unique_ptr<LayeredItem> make_layered_item(const LazItem& item);
// The decompressor of a pointwise record of these items, or null when one of them is not known.
[[nodiscard]] std::unique_ptr<PointwiseRecords> make_pointwise_records(std::span<const LazItem> items);

// The record loops have two copies: one for any x86-64 processor and one for x86-64-v3 ones, taken
// where the processor has it. Off runs the first copy everywhere, on the second where the
// processor allows (tests compare the two); returns whether the second now runs.
bool set_wide_decoding(bool on) noexcept;

// Takes the bytes of one layer: a decoder over them when there are any.
bool take_layer(ByteInput& in, std::uint32_t size, ArithmeticDecoder& dec, bool& present);

}  // namespace ostrel::scan_native::las
