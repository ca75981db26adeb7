// Small PNG and JPEG files written in memory with libpng and libjpeg, for the texture tests and
// the decoder's fuzz seeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace korvo::geometry::testing {

// The sample bytes must divide evenly by `height`, which must not be zero, because write_png
// derives the row length from them. An 8-bit RGB image of 2 x 2 needs 12 bytes, 6 for each row.
struct PngImage {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  std::vector<png_color> palette;           // for PNG_COLOR_TYPE_PALETTE
  std::vector<std::uint8_t> samples;        // rows packed as the format stores them (big-endian 16-bit)
};

// libpng delivers the file in pieces, so each call appends to the vector that write_png registered
// as the I/O pointer.
inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Passed explicitly because libpng's default flush, used when this is null, would treat the I/O
// pointer as a FILE.
inline void png_no_flush(png_structp) {}

inline std::vector<std::uint8_t> write_png(const PngImage& image) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, image.width, image.height, image.depth, image.colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette has to be set before png_write_info, which writes the chunks that precede the
  // image data.
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  png_write_info(png, info);
  const std::size_t row = image.samples.size() / image.height;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.samples.data() + y * row));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG of the given colour space (JCS_RGB, JCS_GRAYSCALE or JCS_CMYK), every pixel `value`.
inline std::vector<std::uint8_t> write_jpeg(std::uint32_t width, std::uint32_t height, J_COLOR_SPACE space,
                                            std::uint8_t value = 200) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager is installed before jpeg_create_compress, which may already report through
  // it. The standard one exits the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size the library allocates the output itself, and the final
  // pointer and length are stored only by jpeg_finish_compress. jpeg_destroy_compress does not
  // release that memory, hence the separate free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  if (space == JCS_CMYK) jpeg_set_colorspace(&cinfo, JCS_CMYK);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * static_cast<std::size_t>(cinfo.input_components), value);
  while (cinfo.next_scanline < height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// The bytes as a STEP binary literal.
inline std::string step_binary(const std::vector<std::uint8_t>& bytes) {
  static const char* hex = "0123456789ABCDEF";
  // The leading digit counts unused bits, which is 0 for whole bytes: AB 05 becomes "0AB05" with
  // its quotes.
  std::string s = "\"0";
  for (const std::uint8_t b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s + "\"";
}

}  // namespace korvo::geometry::testing
