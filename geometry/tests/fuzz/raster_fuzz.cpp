// Fuzz target: any bytes through the PNG and JPEG decoders, with and without a small pixel budget.
#include <cstddef>
#include <cstdint>
#include <span>

#include "processors/texture/raster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto image = korvo::geometry::texture::raster::decode_raster_image(bytes)) {
    volatile std::uint8_t sink = image->byte_size() ? image->bytes()[image->byte_size() - 1] : 0;
    (void)sink;
  }
  (void)korvo::geometry::texture::raster::decode_raster_image(bytes, 4096);
  return 0;
}
