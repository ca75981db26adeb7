// The texture index of a model file: the texture maps of its triangulated face sets, resolved once
// per processing run before any product is meshed. Embedded images (blob and pixel textures) are
// decoded to RGBA; image references are kept as text. A map whose texture or coordinates cannot be
// used is left out, and its face set is meshed without a texture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvo/core/attribute_value.hpp"
#include "korvo/core/decoder.hpp"
#include "korvo/core/id_map.hpp"
#include "korvo/geometry/texture_map.hpp"

namespace korvo::geometry::texture {

// The decoded pixels one build may hold together: one image of the largest size admitted
// (16384 x 16384 RGBA). A small file that names many large images must not exhaust memory, so a
// texture past it is refused like an unusable one.
inline constexpr std::size_t kIndexPixelBudget = std::size_t{1} << 30;

// The textures read during one build: each texture entity is read and decoded once, whatever the
// number of maps using it; a refusal (none) is remembered too.
struct TextureSourceCache {
  core::IdMap<std::optional<TextureSource>> sources;
  std::size_t pixel_budget = kIndexPixelBudget;  // what is left of it
};

[[nodiscard]] TextureIndex build_texture_index(std::string_view content, core::EntityDecoder& decoder);

// A texture map record as a scan of the file found it.
struct TextureMapRecord {
  std::uint32_t id = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// Whether a record of this keyword is a texture map (IFCINDEXEDTRIANGLETEXTUREMAP, any case).
[[nodiscard]] bool is_texture_map_keyword(std::string_view keyword) noexcept;
// The index of the texture map records a scan has already found, in file order: what
// build_texture_index gives for the file they come from, without searching the file again.
[[nodiscard]] TextureIndex build_texture_index(std::span<const TextureMapRecord> maps, core::EntityDecoder& decoder);

// One IFCINDEXEDTRIANGLETEXTUREMAP record: its face set id (MappedTo) and resolved map, or none when
// the map, its coordinates or its texture cannot be used.
[[nodiscard]] std::optional<std::pair<std::uint32_t, ResolvedTextureMap>> resolve_triangle_texture_map(
    const core::DecodedEntity& map, core::EntityDecoder& decoder, TextureSourceCache& cache);

// The bytes of a binary attribute value; none for $, *, any other kind or a literal that does not
// decode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> texture_binary(const core::AttributeValue& value);

}  // namespace korvo::geometry::texture
