// Fuzz target: a small DATA section through the texture index (maps, texture vertex lists, blob,
// pixel and image textures), then every indexed face set meshed with its texture coordinates and
// its default corners counted.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvo/core/decoder.hpp"
#include "korvo/core/report_sink.hpp"
#include "korvo/geometry/texture_index.hpp"
#include "processors/tessellated/triangulated.hpp"

namespace geo = korvo::geometry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static is initialised once per process, so the receiver is replaced on the
  // first input only, however often the fuzzer calls in.
  static const bool quiet = [] {
    korvo::core::report_sink::set_receiver([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  // The input supplies only the records; the fixed header and footer let mutations work on the
  // DATA section instead of having to keep the envelope valid.
  std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n";
  text.append(reinterpret_cast<const char*>(data), size);
  text += "\nENDSEC;\nEND-ISO-10303-21;\n";
  korvo::core::EntityDecoder decoder(text);
  const geo::texture::TextureIndex index = geo::texture::build_texture_index(text, decoder);
  decoder.build_index();
  std::uint32_t seen = 0;
  std::get<0>(decoder.index()->variant())->for_each([&](std::uint32_t id, const korvo::core::ByteSpan&) {
    const auto* map = index.find(id);
    // The counter moves only for ids that have a texture map, because the null test
    // short-circuits. The first 16 mapped face sets are meshed and the 17th onwards return here,
    // which bounds the work per input.
    if (map == nullptr || ++seen > 16) return;
    auto face_set = decoder.decode_by_id(id);
    if (!face_set) return;
    auto meshed = geo::processors::TriangulatedFaceSetProcessor::process_with_texture_rebased(*face_set, decoder,
                                                                                             *map, std::nullopt);
    // Two uv values go with three position values for each vertex: four vertices need 8 uvs and 12
    // positions. A failed meshing is a valid outcome and is not checked.
    if (meshed && meshed->uvs.size() / 2 != meshed->mesh.positions.size() / 3) __builtin_trap();
    (void)geo::processors::TriangulatedFaceSetProcessor::fabricated_uv_corners(*face_set, decoder, *map);
    const geo::TextureAttachment attachment = map->attachment();
    // An attachment may carry no image; when it does, the stored bytes must match the size the
    // image reports.
    if (const auto* image = attachment.image(); image != nullptr && image->bytes().size() != image->byte_size()) {
      __builtin_trap();
    }
  });
  return 0;
}
