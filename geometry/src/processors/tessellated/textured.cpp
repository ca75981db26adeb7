// Textured triangulated face sets: the plain flat-shaded mesh with one texture coordinate pair per
// vertex, taken from the face set's resolved texture map.
#include <algorithm>

#include "korvo/core/decoder.hpp"
#include "korvo/core/fast_parse.hpp"
#include "processors/tessellated/point_lists.hpp"
#include "processors/tessellated/triangulated.hpp"

namespace korvo::geometry::processors {

namespace {

// Coordinate indices (0-based, with the sentinel) as 1-based texture index triples.
std::vector<std::array<std::uint32_t, 3>> one_based_triples(const std::vector<std::uint32_t>& indices) {
  // Integer division drops an incomplete last triple: 7 indices give 2 triples.
  std::vector<std::array<std::uint32_t, 3>> triples(indices.size() / 3);
  // Coordinate index 0 becomes texture index 1, because names_uv_pair counts from 1. The sentinel
  // passes through unchanged, since adding one would turn it into a different index.
  const auto lift = [](std::uint32_t i) { return i == tessellated::kIndexSentinel ? i : i + 1; };
  for (std::size_t t = 0; t < triples.size(); ++t) {
    triples[t] = {lift(indices[3 * t]), lift(indices[3 * t + 1]), lift(indices[3 * t + 2])};
  }
  return triples;
}

// Testing x >= 1 first keeps x - 1 from wrapping for index 0. With 4 pairs, 1 to 4 are accepted
// while 0 and 5 are not.
bool names_uv_pair(std::uint32_t x, std::size_t pairs) noexcept { return x >= 1 && x - 1 < pairs; }

}  // namespace

namespace triangulated_plan {

std::vector<std::array<std::uint32_t, 3>> uv_index(const texture::ResolvedTextureMap& map,
                                                   const TriangulatedFaceSetPlan::Oriented& oriented) {
  if (map.triples) {
    std::vector<std::array<std::uint32_t, 3>> triples = *map.triples;
    if (oriented.flipped) {
      // The same exchange as flip_triangles makes, so each corner keeps its own UV pair: (10, 11,
      // 12) becomes (10, 12, 11).
      for (auto& triple : triples) std::swap(triple[1], triple[2]);
    }
    return triples;
  }
  // Either list was already flipped inside oriented() if the set faced inward, so no swap is
  // needed here.
  return one_based_triples(oriented.unmapped ? *oriented.unmapped : oriented.triangles);
}

}  // namespace triangulated_plan

Result<TexturedFaceSetMesh> TriangulatedFaceSetProcessor::process_with_texture_rebased(
    const core::DecodedEntity& item, core::EntityDecoder& decoder, const texture::ResolvedTextureMap& map,
    const std::optional<Vector3>& offset) {
  auto plan = triangulated_plan::lower(item, decoder, offset);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const bool rebased = plan->rebased;
  const TriangulatedFaceSetPlan::Oriented oriented = std::move(*plan).oriented();
  const std::vector<std::array<std::uint32_t, 3>> triples = triangulated_plan::uv_index(map, oriented);

  TexturedFaceSetMesh out;
  // The same triangles as the flat-shaded builder keeps, so the coordinates stay parallel to its
  // vertices.
  out.mesh = build_flat_shaded_mesh(oriented.points, oriented.triangles);
  // Positions take three floats per vertex and uvs two, so the 9 position floats of one triangle
  // reserve 6.
  out.uvs.reserve(out.mesh.positions.size() / 3 * 2);
  const std::size_t count = oriented.points.size() / 3;
  const std::size_t triangles = oriented.triangles.size() / 3;
  for (std::size_t t = 0; t < triangles; ++t) {
    const std::uint32_t* corner = &oriented.triangles[3 * t];
    // Has to stay the same test as in build_flat_shaded_mesh: a triangle dropped there must add no
    // coordinates here. t still counts source triangles, so triples[t] belongs to this one even
    // after a skip.
    if (corner[0] >= count || corner[1] >= count || corner[2] >= count) continue;
    for (std::size_t j = 0; j < 3; ++j) {
      // A triangle beyond the end of the triples gets index 0, which names no pair and so leads to
      // the default coordinate.
      const std::uint32_t x = t < triples.size() ? triples[t][j] : 0;
      if (names_uv_pair(x, map.uvs.size())) {
        out.uvs.push_back(map.uvs[x - 1][0]);
        // v is mirrored, so 0.25 is stored as 0.75. The default (0, 1) below is what the pair (0,
        // 0) would give.
        out.uvs.push_back(1.0F - map.uvs[x - 1][1]);
      } else {
        out.uvs.push_back(0.0F);
        out.uvs.push_back(1.0F);
      }
    }
  }
  out.mesh.validate_indices();
  out.mesh.rtc_rebased = rebased;
  return out;
}

std::optional<std::size_t> TriangulatedFaceSetProcessor::fabricated_uv_corners(const core::DecodedEntity& item,
                                                                             core::EntityDecoder& decoder,
                                                                             const texture::ResolvedTextureMap& map) {
  if (item.size() == 0) return std::nullopt;
  const auto list_id = item.get(0)->as_entity_ref();
  if (!list_id) return std::nullopt;
  decoder.build_index();
  const auto& index = decoder.index();
  if (!index) return std::nullopt;
  const auto span = index->lookup(*list_id);
  const std::string_view content = decoder.content();
  // Checked before the substr call: a start beyond the content would throw, and an end before the
  // start would wrap the length.
  if (!span || span->start > span->end || span->end > content.size()) return std::nullopt;
  const auto list_text =
      core::fast_parse::coordinate_list_span(content.substr(span->start, span->end - span->start));
  if (!list_text) return std::nullopt;
  const auto floats = core::fast_parse::try_parse_coordinates_direct(*list_text);
  if (!floats) return std::nullopt;
  auto coord_index = tessellated::indices::read_triangle_coord_index(item, decoder);
  if (!coord_index) return std::nullopt;

  const std::size_t count = floats->size() / 3;
  const auto pn_index = tessellated::indices::read_pn_index(item, 4);
  // No flip is applied here, because swapping two corners of a triangle changes their order but
  // not how many lack a pair. The fallback uses the coordinate indices from before the PnIndex
  // step, as uv_index does.
  const std::vector<std::array<std::uint32_t, 3>> triples = map.triples ? *map.triples : one_based_triples(*coord_index);
  std::size_t fabricated = 0;
  const std::size_t triangles = coord_index->size() / 3;
  for (std::size_t t = 0; t < triangles; ++t) {
    bool missing = false;
    for (std::size_t j = 0; j < 3; ++j) {
      std::uint32_t point = (*coord_index)[3 * t + j];
      if (pn_index) point = point < pn_index->size() ? (*pn_index)[point] : tessellated::kIndexSentinel;
      missing = missing || point >= count;
    }
    if (missing) continue;
    // With 3 triples and 5 meshed triangles, the last two triangles add 6 corners.
    if (t >= triples.size()) {
      fabricated += 3;
      continue;
    }
    for (const std::uint32_t x : triples[t]) fabricated += names_uv_pair(x, map.uvs.size()) ? 0 : 1;
  }
  return fabricated;
}

}  // namespace korvo::geometry::processors
