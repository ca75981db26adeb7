// The image decoders: PNG and JPEG come out as RGBA, and damaged or oversized images are refused
// instead of being returned half-read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image_writers.hpp"
#include "processors/texture/raster.hpp"

namespace {

using korvo::geometry::texture::raster::decode_raster_image;
using korvo::geometry::texture::raster::RasterImage;
namespace t = korvo::geometry::testing;

// The samples are passed as raw bytes, so a 16-bit channel takes two of them and a palette image
// holds indexes. The palette stays empty for the other colour types.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, int colour, int depth,
                              std::vector<std::uint8_t> samples, std::vector<png_color> palette = {}) {
  t::PngImage image;
  image.width = width;
  image.height = height;
  image.colour = colour;
  image.depth = depth;
  image.palette = std::move(palette);
  image.samples = std::move(samples);
  return t::write_png(image);
}

std::vector<std::uint8_t> rgb_png() {
  // 2 x 1: a red and a blue pixel.
  return png(2, 1, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 0, 255});
}

// Whatever the source format, the result has four bytes per pixel. Grey is copied into three
// channels, a missing alpha becomes 255, and 16-bit channels are reduced to 8 bits: 0x8080 is
// 32896, and 32896 / 257 = 128.
TEST(Raster, DecodesToRgba) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t width, height;
    std::vector<std::uint8_t> first_pixel;
  };
  const std::vector<Case> cases = {
      {"rgb png", rgb_png(), 2, 1, {255, 0, 0, 255}},
      {"grey png", png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}), 1, 1,
       {77, 77, 77, 255}},
      {"rgba png",
       png(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4}), 1, 1,
       {1, 2, 3, 4}},
      {"palette png",
       png(1, 1, PNG_COLOR_TYPE_PALETTE, 8, {0}, {{10, 20, 30}}),
       1, 1, {10, 20, 30, 255}},
      {"16-bit png", png(1, 1, PNG_COLOR_TYPE_RGB, 16, {0xff, 0xff, 0x80, 0x80, 0, 0}), 1, 1,
       {255, 128, 0, 255}},
      {"grey jpeg", t::write_jpeg(8, 8, JCS_GRAYSCALE, 200), 8, 8, {}},
      {"rgb jpeg", t::write_jpeg(16, 8, JCS_RGB, 120), 16, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RasterImage> image = decode_raster_image(c.bytes);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // This must stop the test on a mismatch, since the checks below read the first four bytes.
    ASSERT_EQ(image->bytes().size(), std::size_t{c.width} * c.height * 4);
    if (!c.first_pixel.empty()) {
      EXPECT_EQ(std::vector<std::uint8_t>(image->bytes().begin(), image->bytes().begin() + 4), c.first_pixel);
    } else {
      EXPECT_EQ(image->bytes()[3], 255);  // JPEG has no alpha
      // JPEG is lossy, so the grey level handed to the writer is compared with a tolerance of 2.
      // An empty first pixel in the table marks these cases.
      EXPECT_NEAR(image->bytes()[0], c.name == "grey jpeg" ? 200 : 120, 2);
    }
  }
}

// The budget counts the bytes of the RGBA result, not pixels. The 2 x 1 PNG needs 2 * 1 * 4 = 8,
// so 7 refuses it, and the 64 x 64 JPEG needs 16384 and gets one byte less.
TEST(Raster, RefusesDamagedAndOversizedImages) {
  const std::vector<std::uint8_t> small = rgb_png();
  const std::vector<std::uint8_t> jpeg = t::write_jpeg(64, 64, JCS_RGB);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Cases that give no budget get the largest one, so their refusal must come from the damaged
    // data.
    std::size_t budget = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"not an image", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"png cut short", std::vector<std::uint8_t>(small.begin(), small.begin() + static_cast<long>(small.size() / 2))},
      // libjpeg only warns when the data ends early; a few header bytes must not pass as an image.
      {"jpeg cut short", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
      {"png over the pixel budget", small, 7},
      {"jpeg over the pixel budget", jpeg, 64 * 64 * 4 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_raster_image(c.bytes, c.budget).has_value());
  }
  EXPECT_TRUE(decode_raster_image(small, 8).has_value());  // exactly the budget is enough
}

}  // namespace
