// Texture maps of triangulated face sets as the product program sees them: the texture index of a
// model (face set id to its resolved map) and the attachment a textured sub-mesh carries. Reading
// the maps and decoding images belongs to the texture support of the item processors; until it is
// built no model has an index, so the program never finds a textured item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/texture_attachment.hpp"

namespace korvo::geometry::texture {

struct ResolvedTextureMap {
  std::uint32_t texture_id = 0;

  [[nodiscard]] TextureAttachment attachment() const { return TextureAttachment{}; }
};

// Face set id to its map; built once per run, then shared read-only by its jobs.
class TextureIndex {
 public:
  // The first map of a face set wins.
  void insert(std::uint32_t face_set, ResolvedTextureMap map) { maps_.emplace(face_set, std::move(map)); }
  [[nodiscard]] const ResolvedTextureMap* find(std::uint32_t face_set) const {
    const auto it = maps_.find(face_set);
    return it == maps_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] bool contains(std::uint32_t face_set) const { return maps_.contains(face_set); }
  [[nodiscard]] bool empty() const noexcept { return maps_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return maps_.size(); }

 private:
  core::IdHashMap<ResolvedTextureMap> maps_;
};

}  // namespace korvo::geometry::texture
