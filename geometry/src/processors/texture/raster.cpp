// libpng and libjpeg report errors by longjmp: each decode runs in a C-style function whose locals
// are plain values, with every buffer reached through one state struct, so that nothing with a
// destructor is alive across a jump and the buffers can be freed after it.
#include "processors/texture/raster.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace korvo::geometry::texture::raster {

namespace {

// Every buffer a decode allocates, freed by whoever ends it.
struct DecodeState {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Stays at or below size, which the subtraction in png_read_memory depends on.
  std::size_t position = 0;
  std::size_t max_pixel_bytes = 0;
  std::uint8_t* raw = nullptr;        // decoder output rows
  std::uint8_t** rows = nullptr;      // row pointers into raw (PNG)
  // Left allocated by a successful decode; decode_raster_image then takes it over.
  std::uint8_t* rgba = nullptr;       // the result
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Used by the JPEG path only; the PNG path jumps through the buffer libpng keeps itself.
  std::jmp_buf jump;
};

// Works at whatever stage a decode stopped, since freeing a null pointer does nothing. Clearing
// the pointers keeps a second call from freeing the same memory again.
void release(DecodeState* s) {
  std::free(s->raw);
  std::free(s->rows);
  std::free(s->rgba);
  s->raw = nullptr;
  s->rows = nullptr;
  s->rgba = nullptr;
}

// With both sides limited to 16384, width * height * 4 is at most 1,073,741,824 and cannot
// overflow the size calculations.
bool side_ok(std::uint64_t v) { return v >= 1 && v <= kMaxSide; }

// ---- PNG ----

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Replaces libpng's default handler, which would print warnings to stderr.
void png_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<DecodeState*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to position, so a huge length cannot overflow the
  // test. At position 90 of 100 bytes, a request for 20 fails because only 10 remain. png_error
  // does not return, so the copy is not reached.
  if (length > s->size - s->position) png_error(png, "data ends early");
  std::memcpy(out, s->data + s->position, length);
  s->position += length;
}

bool decode_png(DecodeState* s) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Errors raised from here on, including the png_error calls below, come back to this branch. png
  // and info are not changed between setjmp and a jump, so they still hold their values here. The
  // two failures above return by hand because no jump target existed yet.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    release(s);
    return false;
  }
  // The limits have to be in place before png_read_info starts to read chunks.
  png_set_chunk_malloc_max(png, kPngMemoryLimit);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_read_fn(png, s, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!side_ok(width) || !side_ok(height)) png_error(png, "size");
  // Widening the first factor makes the whole product a size_t. An image of 1000 by 500 needs
  // 2,000,000 bytes, and the refusal comes before a buffer is allocated for it.
  if (std::size_t{width} * height * 4 > s->max_pixel_bytes) png_error(png, "budget");
  // Turns palette images into RGB, low-depth grey into 8 bits and transparency chunks into alpha.
  // Together with the 16-bit reduction below, this leaves only the four layouts in the switch.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  // Has to follow the transformations and precede the getters below, which then report the
  // converted layout rather than the one stored in the file.
  png_read_update_info(png, info);
  const int colour = png_get_color_type(png, info);
  const std::size_t channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) != 8 || row_bytes < channels * width) png_error(png, "depth");
  std::size_t per_pixel = 0;
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY: per_pixel = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: per_pixel = 2; break;
    case PNG_COLOR_TYPE_RGB: per_pixel = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: per_pixel = 4; break;
    default: png_error(png, "colour type");
  }
  // Ties the stride of the copy loop to the channel count already checked against row_bytes, so
  // the loop stays inside each row.
  if (channels != per_pixel) png_error(png, "channels");
  // Each buffer goes straight into the state, so the jump branch can free whatever was allocated
  // before a failure.
  s->raw = static_cast<std::uint8_t*>(std::malloc(row_bytes * height));
  s->rows = static_cast<std::uint8_t**>(std::malloc(sizeof(std::uint8_t*) * height));
  s->rgba = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * height * 4));
  if (!s->raw || !s->rows || !s->rgba) png_error(png, "memory");
  for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = s->raw + y * row_bytes;
  png_read_image(png, s->rows);
  for (png_uint_32 y = 0; y < height; ++y) {
    const std::uint8_t* in = s->rows[y];
    std::uint8_t* out = s->rgba + std::size_t{y} * width * 4;
    for (png_uint_32 x = 0; x < width; ++x, in += per_pixel, out += 4) {
      switch (per_pixel) {
        case 1: out[0] = out[1] = out[2] = in[0]; out[3] = 255; break;
        case 2: out[0] = out[1] = out[2] = in[0]; out[3] = in[1]; break;
        case 3: out[0] = in[0]; out[1] = in[1]; out[2] = in[2]; out[3] = 255; break;
        default: std::memcpy(out, in, 4); break;
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  // Only the work buffers are freed; rgba stays in the state as the result.
  std::free(s->raw);
  std::free(s->rows);
  s->raw = nullptr;
  s->rows = nullptr;
  s->width = width;
  s->height = height;
  return true;
}

// ---- JPEG ----

struct JpegError {
  // Must remain the first member: the handlers cast the jpeg_error_mgr pointer they get from
  // libjpeg back to a JpegError.
  jpeg_error_mgr base;
  DecodeState* state;
};

// libjpeg's default error_exit ends the process, and a replacement must not return to the library,
// hence the jump.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->state->jump, 1);
}

// Warnings are quiet, except that data ending early is an error: libjpeg would otherwise pad the
// image and report success for a few bytes that claim a large picture.
void jpeg_message(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) std::longjmp(err->state->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

bool decode_jpeg(DecodeState* s) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // Fills in the default handlers, so the replacements have to be assigned after this call.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_fail;
  err.base.emit_message = jpeg_message;
  err.base.output_message = jpeg_quiet;
  err.state = s;
  // Set before the decompressor is created, because creation can already report an error through
  // jpeg_fail.
  if (setjmp(s->jump)) {
    jpeg_destroy_decompress(&cinfo);
    release(s);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, s->data, static_cast<unsigned long>(s->size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  const std::uint32_t width = cinfo.image_width;
  const std::uint32_t height = cinfo.image_height;
  bool usable = side_ok(width) && side_ok(height) && std::size_t{width} * height * 4 <= s->max_pixel_bytes;
  // The output colour space has to be chosen between reading the header and starting
  // decompression. Grey stays at one component and is spread to RGB in the loop below.
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if ((cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) && cinfo.num_components == 3) {
    cinfo.out_color_space = JCS_RGB;
  } else {
    usable = false;  // CMYK, YCCK and anything else
  }
  // Calling the handler directly sends our own refusals through the same cleanup as libjpeg's
  // errors.
  if (!usable) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  jpeg_start_decompress(&cinfo);
  const std::size_t components = static_cast<std::size_t>(cinfo.output_components);
  if ((components != 1 && components != 3) || cinfo.output_width != width || cinfo.output_height != height) {
    jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  const std::size_t row_bytes = components * width;
  // One row is enough, since each scanline is converted before the next is read.
  s->raw = static_cast<std::uint8_t*>(std::malloc(row_bytes));
  s->rgba = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * height * 4));
  if (!s->raw || !s->rgba) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
  while (cinfo.output_scanline < height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline. That advance is
    // also what ends the loop.
    const std::uint32_t y = cinfo.output_scanline;
    JSAMPROW row = s->raw;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo));
    std::uint8_t* out = s->rgba + std::size_t{y} * width * 4;
    const std::uint8_t* in = s->raw;
    for (std::uint32_t x = 0; x < width; ++x, in += components, out += 4) {
      if (components == 1) {
        out[0] = out[1] = out[2] = in[0];
      } else {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      out[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(s->raw);
  s->raw = nullptr;
  s->width = width;
  s->height = height;
  return true;
}

}  // namespace

std::optional<RasterImage> decode_raster_image(std::span<const std::uint8_t> bytes, std::size_t max_pixel_bytes) {
  static constexpr std::uint8_t kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  static constexpr std::uint8_t kJpeg[3] = {255, 216, 255};
  DecodeState state;
  state.data = bytes.data();
  state.size = bytes.size();
  state.max_pixel_bytes = max_pixel_bytes;
  bool decoded = false;
  // The leading bytes choose the decoder, and the length is tested first so that memcmp does not
  // read beyond a short input. Data matching neither signature leaves decoded false.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) {
    decoded = decode_png(&state);
  } else if (bytes.size() >= 3 && std::memcmp(bytes.data(), kJpeg, 3) == 0) {
    decoded = decode_jpeg(&state);
  }
  if (!decoded) return std::nullopt;
  RasterImage image;
  // The buffer came from malloc, so it needs free as its deleter instead of the default delete[].
  image.pixels = std::shared_ptr<std::uint8_t[]>(state.rgba, [](std::uint8_t* p) { std::free(p); });
  image.width = state.width;
  image.height = state.height;
  return image;
}

}  // namespace korvo::geometry::texture::raster
