// The texture of a textured mesh: a decoded image shared by reference count (never copied per
// mesh), or the text of an image reference the engine passes on without loading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace korvo::geometry {

// A decoded image, immutable once made: width * height * 4 bytes of 8-bit R, G, B, A, rows in the
// order the image stores them.
struct MeshTexture {
  std::shared_ptr<const std::uint8_t[]> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool repeat_s = true;
  bool repeat_t = true;

  [[nodiscard]] std::size_t byte_size() const noexcept { return std::size_t{width} * height * 4; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return pixels ? std::span<const std::uint8_t>(pixels.get(), byte_size()) : std::span<const std::uint8_t>{};
  }
};

// An image named by a URL or path, not loaded.
struct ImageReference {
  std::string url;
  bool repeat_s = true;
  bool repeat_t = true;
};

// An embedded image or an image reference.
using TextureSource = std::variant<std::shared_ptr<const MeshTexture>, ImageReference>;

// What travels with a textured mesh: its texture and the id of the texture entity.
struct TextureAttachment {
  TextureSource source;
  std::uint32_t texture_id = 0;

  // The embedded image, or nullptr for a reference.
  [[nodiscard]] const MeshTexture* image() const noexcept {
    const auto* held = std::get_if<std::shared_ptr<const MeshTexture>>(&source);
    return held != nullptr ? held->get() : nullptr;
  }
  [[nodiscard]] const ImageReference* reference() const noexcept { return std::get_if<ImageReference>(&source); }
};

}  // namespace korvo::geometry
