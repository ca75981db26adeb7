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
  virtual void next(std::uint8_t* out, unsigned& context) = 0;
  // False when a layer was read past its end.
  [[nodiscard]] virtual bool ok() const = 0;
};

// The decompressor of one item, or an error text (an item or version this reader does not know).
[[nodiscard]] std::unique_ptr<PointwiseItem> make_pointwise_item(const LazItem& item);
[[nodiscard]] std::unique_ptr<LayeredItem> make_layered_item(const LazItem& item);

// Takes the bytes of one layer: a decoder over them when there are any.
bool take_layer(ByteInput& in, std::uint32_t size, ArithmeticDecoder& dec, bool& present);

}  // namespace ostrel::scan_native::las
