/*
 * Resolves the triangle texture maps of a model into an index from face set to texture source, UV
 * pairs and optional index triples. The records are either found by scanning the model's text or
 * supplied by the caller, and each is then decoded and resolved in turn. All maps of one build
 * share a cache, so a texture used by several maps is read once and one pixel budget covers them
 * all. A map that cannot be resolved is left out without an error.
 */
#include "korvo/geometry/texture_index.hpp"

#include <limits>
#include <memory>
#include <span>
#include <string>

#include "korvo/core/entity_scanner.hpp"
#include "korvo/core/step_string.hpp"
#include "processors/texture/raster.hpp"

namespace korvo::geometry::texture {

namespace {

constexpr std::string_view kMapKeyword = "IFCINDEXEDTRIANGLETEXTUREMAP";

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only: 'a' is 97 and becomes 65, 'A'. Other characters are compared as
    // they are.
    const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Blob and image textures: false only for the enumeration .F. or .FALSE.; anything else, a missing
// attribute included, repeats.
bool repeat_flag(const core::DecodedEntity& texture, std::size_t index) {
  const core::AttributeValue* value = texture.get(index);
  if (value == nullptr) return true;
  const auto name = value->as_enum();
  return !(name && (*name == "F" || *name == "FALSE"));
}

std::string_view trim_blank(std::string_view text) noexcept {
  // Blank means a space or one of the control characters from tab to carriage return. Only the
  // view shrinks, so the result still points into the caller's text.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::shared_ptr<const MeshTexture> embedded(std::shared_ptr<const std::uint8_t[]> pixels, std::uint32_t width,
                                            std::uint32_t height, bool repeat_s, bool repeat_t) {
  auto image = std::make_shared<MeshTexture>();
  image->pixels = std::move(pixels);
  image->width = width;
  image->height = height;
  image->repeat_s = repeat_s;
  image->repeat_t = repeat_t;
  return image;
}

std::optional<TextureSource> read_blob(const core::DecodedEntity& texture, TextureSourceCache& cache) {
  // The image data is attribute 6, so at least seven attributes are needed before it is
  // dereferenced.
  if (texture.size() < 7) return std::nullopt;
  const core::AttributeValue& code = *texture.get(6);
  if (code.is_null() || code.is_derived()) return std::nullopt;
  const auto bytes = texture_binary(code);
  if (!bytes || bytes->size() < 8) return std::nullopt;
  // The format is told by the bytes, not by RasterFormat.
  auto image = raster::decode_raster_image(*bytes, cache.pixel_budget);
  if (!image) return std::nullopt;
  cache.pixel_budget -= image->byte_size();
  return TextureSource{embedded(std::move(image->pixels), image->width, image->height, repeat_flag(texture, 0),
                                repeat_flag(texture, 1))};
}

std::optional<TextureSource> read_image_reference(const core::DecodedEntity& texture) {
  if (texture.size() < 6) return std::nullopt;
  const auto url = texture.get(5)->as_string();
  if (!url) return std::nullopt;
  const std::string_view text = trim_blank(*url);
  if (text.empty()) return std::nullopt;
  // Copies the trimmed text into a string of its own. The image is not loaded here, so no pixel
  // budget is used.
  return TextureSource{ImageReference{std::string(text), repeat_flag(texture, 0), repeat_flag(texture, 1)}};
}

std::optional<TextureSource> read_pixels(const core::DecodedEntity& texture, TextureSourceCache& cache) {
  if (texture.size() < 9) return std::nullopt;
  const auto width = texture.get(5)->as_int();
  const auto height = texture.get(6)->as_int();
  const auto components = texture.get(7)->as_int();
  const auto* pixels = texture.get(8)->as_list();
  // Capping both sides also bounds the products below: count is at most 268,435,456.
  const auto side_ok = [](std::optional<std::int64_t> v) { return v && *v >= 1 && *v <= raster::kMaxSide; };
  if (!side_ok(width) || !side_ok(height) || !components || *components < 1 || *components > 4) {
    return std::nullopt;
  }
  const std::size_t count = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  // The list holds one entry per pixel, so a 4 by 3 texture needs exactly 12 entries and 48 bytes
  // of budget. All of this is checked before the buffer is allocated.
  if (pixels == nullptr || pixels->size() != count || count * 4 > cache.pixel_budget) return std::nullopt;
  const auto n = static_cast<std::size_t>(*components);
  // Can start uninitialised because the loop writes all four bytes of each pixel. On an early
  // return the unique_ptr frees the partly filled buffer.
  auto rgba = std::make_unique_for_overwrite<std::uint8_t[]>(count * 4);
  std::uint8_t* out = rgba.get();
  for (const core::AttributeValue& item : *pixels) {
    const auto bytes = texture_binary(item);
    // One entry with too few bytes drops the whole texture, while bytes beyond the component count
    // are ignored.
    if (!bytes || bytes->size() < n) return std::nullopt;
    const std::uint8_t* in = bytes->data();
    switch (n) {
      case 1: out[0] = out[1] = out[2] = in[0]; out[3] = 255; break;
      case 2: out[0] = out[1] = out[2] = in[0]; out[3] = in[1]; break;
      case 3: out[0] = in[0]; out[1] = in[1]; out[2] = in[2]; out[3] = 255; break;
      default: out[0] = in[0]; out[1] = in[1]; out[2] = in[2]; out[3] = in[3]; break;
    }
    out += 4;
  }
  // Charged only once every pixel has been read, so a texture that fails in the loop leaves the
  // budget as it was.
  cache.pixel_budget -= count * 4;
  return TextureSource{embedded(std::shared_ptr<const std::uint8_t[]>(std::move(rgba)), static_cast<std::uint32_t>(*width),
                                static_cast<std::uint32_t>(*height), texture.get_bool(0).value_or(true),
                                texture.get_bool(1).value_or(true))};
}

std::optional<TextureSource> read_texture(std::uint32_t id, core::EntityDecoder& decoder, TextureSourceCache& cache) {
  auto texture = decoder.decode_by_id(id);
  if (!texture) return std::nullopt;
  const core::IfcType& type = texture->ifc_type;
  if (type == core::IfcType::IfcBlobTexture) return read_blob(*texture, cache);
  if (type == core::IfcType::IfcImageTexture) return read_image_reference(*texture);
  if (type == core::IfcType::IfcPixelTexture) return read_pixels(*texture, cache);
  // Any other entity type counts as unreadable, and the caller caches that result like any other.
  return std::nullopt;
}

std::optional<std::vector<std::array<float, 2>>> read_uv_pairs(const core::DecodedEntity& list) {
  const core::AttributeValue* attribute = list.get(0);
  const auto* items = attribute != nullptr ? attribute->as_list() : nullptr;
  if (items == nullptr || items->empty()) return std::nullopt;
  std::vector<std::array<float, 2>> uvs;
  uvs.reserve(items->size());
  for (const core::AttributeValue& item : *items) {
    const auto* pair = item.as_list();
    // A bad pair drops the whole list instead of being skipped, because triples refer to pairs by
    // position and later pairs would shift.
    if (pair == nullptr || pair->size() < 2) return std::nullopt;
    const auto u = (*pair)[0].as_float();
    const auto v = (*pair)[1].as_float();
    if (!u || !v) return std::nullopt;
    uvs.push_back({static_cast<float>(*u), static_cast<float>(*v)});
  }
  return uvs;
}

// Absent triples are fine (the face set's own indices are used); a list that is empty or holds
// anything but integer triples drops the map.
std::optional<std::optional<std::vector<std::array<std::uint32_t, 3>>>> read_triples(const core::DecodedEntity& map) {
  using Triples = std::vector<std::array<std::uint32_t, 3>>;
  const core::AttributeValue* attribute = map.get(3);
  if (attribute == nullptr || attribute->is_null() || attribute->is_derived()) {
    // The two optional levels mean different things. An empty inner value, as here, says the map
    // has no triples of its own; an empty outer value, as below, says the map must be dropped.
    return std::optional<Triples>{};
  }
  const auto* items = attribute->as_list();
  if (items == nullptr || items->empty()) return std::nullopt;
  Triples triples;
  triples.reserve(items->size());
  for (const core::AttributeValue& item : *items) {
    const auto* entries = item.as_list();
    // Entries after the third are ignored; fewer than three reject the whole list.
    if (entries == nullptr || entries->size() < 3) return std::nullopt;
    std::array<std::uint32_t, 3> triple{};
    for (std::size_t j = 0; j < 3; ++j) {
      const auto value = (*entries)[j].as_int();
      if (!value) return std::nullopt;
      triple[j] = static_cast<std::uint32_t>(*value);
    }
    triples.push_back(triple);
  }
  return std::optional<Triples>(std::move(triples));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> texture_binary(const core::AttributeValue& value) {
  const auto* binary = value.get_if<core::attr::Binary>();
  if (binary == nullptr) return std::nullopt;
  return core::decode_step_binary(binary->text);
}

// Works in a fixed order: references first, then the texture through the cache, then UV pairs and
// triples. The first step that fails ends the work with none. On success the face set's id is
// returned with the map, so the caller can file it under that id.
std::optional<std::pair<std::uint32_t, ResolvedTextureMap>> resolve_triangle_texture_map(
    const core::DecodedEntity& map, core::EntityDecoder& decoder, TextureSourceCache& cache) {
  if (map.size() < 2) return std::nullopt;
  const auto face_set = map.get(1)->as_entity_ref();
  const auto* textures = map.get(0)->as_list();
  if (!face_set || textures == nullptr) return std::nullopt;
  std::optional<std::uint32_t> texture_id;
  for (const core::AttributeValue& texture : *textures) {
    // Assigns and tests in one step: the loop stops at the first entry that is an entity
    // reference, and later textures in the list are not used.
    if ((texture_id = texture.as_entity_ref())) break;
  }
  if (!texture_id) return std::nullopt;

  ResolvedTextureMap resolved;
  resolved.texture_id = *texture_id;
  if (const auto* known = cache.sources.find(*texture_id)) {
    // A cached entry can itself be empty, which means the texture was tried before and failed. The
    // map is then dropped without decoding the texture again.
    if (!*known) return std::nullopt;
    resolved.source = **known;
  } else {
    auto source = read_texture(*texture_id, decoder, cache);
    // Stored before the test below so that failures are remembered too. The cache receives a copy,
    // which leaves source free to be moved into the result.
    cache.sources.insert_or_assign(*texture_id, source);
    if (!source) return std::nullopt;
    resolved.source = std::move(*source);
  }

  // By now the texture is in the cache, so even if this map fails below, later maps can reuse it.
  if (map.size() < 3) return std::nullopt;
  const auto list_id = map.get(2)->as_entity_ref();
  if (!list_id) return std::nullopt;
  auto list = decoder.decode_by_id(*list_id);
  if (!list) return std::nullopt;
  auto uvs = read_uv_pairs(*list);
  if (!uvs) return std::nullopt;
  resolved.uvs = std::move(*uvs);
  auto triples = read_triples(map);
  if (!triples) return std::nullopt;
  resolved.triples = std::move(*triples);
  return std::pair{*face_set, std::move(resolved)};
}

bool is_texture_map_keyword(std::string_view keyword) noexcept { return equals_ignoring_case(keyword, kMapKeyword); }

TextureIndex build_texture_index(std::string_view content, core::EntityDecoder& decoder) {
  // Models without maps pay for this one search only.
  if (!core::find_keyword(content, kMapKeyword)) return {};
  std::vector<TextureMapRecord> maps;
  core::EntityScanner scanner(content);
  while (const auto record = scanner.next_entity()) {
    // The offsets are kept with the id so that the overload below can decode each record straight
    // from its place in the text.
    if (is_texture_map_keyword(record->keyword)) maps.push_back({record->id, record->start, record->end});
  }
  return build_texture_index(maps, decoder);
}

TextureIndex build_texture_index(std::span<const TextureMapRecord> maps, core::EntityDecoder& decoder) {
  TextureIndex index;
  if (maps.empty()) return index;
  // Lives for this one call, so the cached textures and the pixel budget are shared by the maps
  // given here and start afresh with the next build.
  TextureSourceCache cache;
  for (const TextureMapRecord& record : maps) {
    auto map = decoder.decode_at_with_id(record.id, record.start, record.end);
    // A record that does not decode is passed over, and the remaining maps are still resolved.
    if (!map) continue;
    auto resolved = resolve_triangle_texture_map(*map, decoder, cache);
    if (resolved) index.insert(resolved->first, std::move(resolved->second));
  }
  return index;
}

}  // namespace korvo::geometry::texture
