// Triangulated face sets and triangulated irregular networks, meshed flat-shaded (three vertices
// and one face normal per triangle); closed sets are turned outward. Also the flat-shaded builder
// and the outward test that polygonal face sets and revolved solids share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/mesh.hpp"
#include "korvo/geometry/texture_map.hpp"
#include "router/processor.hpp"

namespace korvo::geometry::processors {

struct TriangulatedFaceSetPlan {
  std::vector<float> points;
  std::vector<std::uint32_t> coord_index;
  std::optional<std::vector<std::uint32_t>> pn_index;
  bool closed = false;
  bool rebased = false;

  // The plan after the PnIndex indirection and, for a closed set found inward, the flip.
  struct Oriented {
    std::vector<float> points;
    std::vector<std::uint32_t> triangles;
    std::optional<std::vector<std::uint32_t>> unmapped;  // the coordinate indices, kept with a PnIndex
    bool flipped = false;
  };
  [[nodiscard]] Oriented oriented() &&;
  [[nodiscard]] Mesh evaluate() &&;
  [[nodiscard]] Result<Mesh> evaluate() const& { return TriangulatedFaceSetPlan(*this).evaluate(); }
};

namespace triangulated_plan {
[[nodiscard]] Result<TriangulatedFaceSetPlan> lower(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                                    const std::optional<Vector3>& offset);
// The 1-based texture index triples of a textured set: the map's own (second and third entries
// swapped when the set was flipped), else the set's coordinate indices plus one (before the PnIndex
// indirection when there is one); the sentinel stays the sentinel.
[[nodiscard]] std::vector<std::array<std::uint32_t, 3>> uv_index(const texture::ResolvedTextureMap& map,
                                                                 const TriangulatedFaceSetPlan::Oriented& oriented);
}  // namespace triangulated_plan

// A flat-shaded face set with two texture coordinates per vertex, parallel to the positions.
struct TexturedFaceSetMesh {
  Mesh mesh;
  std::vector<float> uvs;
};

// Whether a closed set's triangles face inward: the sum of (face normal · face centroid offset)
// below -1e-5 of the sum of their magnitudes.
[[nodiscard]] bool faces_inward(std::span<const float> points, std::span<const std::uint32_t> triangles);
// Swaps the second and third entry of every complete triple.
void flip_triangles(std::vector<std::uint32_t>& triangles) noexcept;

// Three new vertices and one face normal per triangle whose corners exist.
[[nodiscard]] Mesh build_flat_shaded_mesh(std::span<const float> points, std::span<const std::uint32_t> triangles);

class TriangulatedFaceSetProcessor final : public GeometryProcessor {
 public:
  [[nodiscard]] Result<Mesh> process(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                     const core::IfcSchema& schema, TessellationQuality quality) override;
  [[nodiscard]] LowerOutcome lower_owned(const core::DecodedEntity& item, core::EntityDecoder& decoder,
                                         TessellationQuality quality, std::optional<Vector3> rebase) override;
  [[nodiscard]] std::vector<core::IfcType> supported_types() const override;

  // The flat-shaded mesh of the plain path, each corner with (u, 1 - v) of the UV pair its
  // texture index names, or (0, 1) when the index names none.
  [[nodiscard]] static Result<TexturedFaceSetMesh> process_with_texture_rebased(
      const core::DecodedEntity& item, core::EntityDecoder& decoder, const texture::ResolvedTextureMap& map,
      const std::optional<Vector3>& offset);
  // How many corners of the set's meshed triangles would get the default coordinate (0, 1); none
  // when the set cannot be read from its raw text.
  [[nodiscard]] static std::optional<std::size_t> fabricated_uv_corners(const core::DecodedEntity& item,
                                                                        core::EntityDecoder& decoder,
                                                                        const texture::ResolvedTextureMap& map);
};

}  // namespace korvo::geometry::processors
