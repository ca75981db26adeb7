// Texture maps of triangulated face sets as the product program sees them: the texture index of a
// model (face set id to its resolved map) and the attachment a textured sub-mesh carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvo/core/id_map.hpp"
#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::geometry::texture {

// One face set's texture map, resolved: its (u, v) pairs in file order, its texture and, when the
// map lists them, one triple of 1-based indices into the pairs per triangle.
struct ResolvedTextureMap {
  std::vector<std::array<float, 2>> uvs;
  TextureSource source;
  std::optional<std::vector<std::array<std::uint32_t, 3>>> triples;
  std::uint32_t texture_id = 0;

  // A further handle to the same image (never a pixel copy), or a copy of the reference.
  [[nodiscard]] TextureAttachment attachment() const { return TextureAttachment{source, texture_id}; }
};

// Face set id to its map; built once per run, then shared read-only by its jobs.
class TextureIndex {
 public:
  // The first map of a face set wins.
  void insert(std::uint32_t face_set, ResolvedTextureMap map) {
    if (!maps_.contains(face_set)) maps_.insert_or_assign(face_set, std::move(map));
  }
  [[nodiscard]] const ResolvedTextureMap* find(std::uint32_t face_set) const { return maps_.find(face_set); }
  [[nodiscard]] bool contains(std::uint32_t face_set) const { return maps_.contains(face_set); }
  [[nodiscard]] bool empty() const noexcept { return maps_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return maps_.size(); }

 private:
  core::IdMap<ResolvedTextureMap> maps_;
};

}  // namespace korvo::geometry::texture
