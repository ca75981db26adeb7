// PNG and JPEG images decoded into 8-bit RGBA pixels, within the sizes a texture may have. Safe on
// untrusted bytes: any decoder error, an image past 16384 pixels in either direction, data that
// ends early or a format we do not convert gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace korvo::geometry::texture::raster {

inline constexpr std::uint32_t kMaxSide = 16384;
// The PNG decoder's own memory (chunks and buffers it allocates), not our pixel buffer.
inline constexpr std::size_t kPngMemoryLimit = 67'108'864;

struct RasterImage {
  std::shared_ptr<std::uint8_t[]> pixels;  // width * height * 4 bytes, R, G, B, A, rows as stored
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] std::size_t byte_size() const noexcept { return std::size_t{width} * height * 4; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {pixels.get(), byte_size()}; }
};

// Decodes a PNG or JPEG image. `max_pixel_bytes` bounds the RGBA buffer: an image whose pixels
// would pass it is refused once its header is read, before any pixel is decoded.
[[nodiscard]] std::optional<RasterImage> decode_raster_image(std::span<const std::uint8_t> bytes,
                                                             std::size_t max_pixel_bytes = SIZE_MAX);

}  // namespace korvo::geometry::texture::raster
