// Indexed colour maps: the per-face colours of one tessellated face set. A map stands for its face
// set by its dominant colour where one colour is needed, splits a face set mesh into one mesh per
// colour, and names the face sets whose faces use more than one colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvo/core/decoder.hpp"
#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/mesh.hpp"
#include "korvo/processing/style.hpp"

namespace korvo::processing::style {

struct FullIndexedColourMap {
  std::vector<Rgba> colours;         // one per usable entry of the colour list, in file order
  std::vector<std::size_t> indices;  // one 0-based colour position per face
  std::uint32_t map_id = 0;
  std::uint32_t face_set_id = 0;
  bool all_valid = true;  // every entry usable and in 0..1, every index an integer in 1..colours

  // The colour most faces use, the smallest position winning a tie.
  [[nodiscard]] Rgba dominant() const;
  friend bool operator==(const FullIndexedColourMap&, const FullIndexedColourMap&) = default;
};

// Face set id -> its map.
using FullIndexedColours = core::IdHashMap<FullIndexedColourMap>;
using FaceSetIds = core::IdHashSet;

struct SplitPart {
  std::size_t position = 0;
  Rgba color;
  geometry::Mesh mesh;
};

[[nodiscard]] std::optional<FullIndexedColourMap> resolve_indexed_colour_map_full(const core::DecodedEntity& map,
                                                                                  core::EntityDecoder& decoder);

// The face sets whose maps use more than one colour; none when there is none.
[[nodiscard]] std::shared_ptr<const FaceSetIds> indexed_colour_split_guard_ids(const FullIndexedColours& maps);

// One mesh per colour used, in order of colour position, each triangle's vertices copied; none when
// the mesh does not match the map face for face, uses one colour, or leaves fewer than two parts.
[[nodiscard]] std::optional<std::vector<SplitPart>> split_mesh_by_indexed_colour(const geometry::Mesh& mesh,
                                                                                const FullIndexedColourMap& map);

}  // namespace korvo::processing::style
