// The simplification session of element de-meshing: the output meshes of one element turned into
// one simplified replacement mesh, given both in the run's world frame and in the element's own
// placement frame (model units).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvo::processing {

struct SimplifyInput {
  std::optional<std::array<double, 16>> placement;  // column by column; the element's placement
  std::vector<float> positions;                     // relative to origin
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
};

struct SimplifyOutput {
  std::vector<float> positions;  // relative to origin
  std::vector<float> normals;    // unit length, one per vertex
  std::vector<std::uint32_t> indices;
  std::vector<double> local_positions;  // in the placement frame, model units
  std::array<double, 3> origin{0.0, 0.0, 0.0};  // the centre of the input's bounding box
  std::uint32_t input_triangles = 0;
  std::uint32_t output_triangles = 0;
  std::uint32_t cavities_removed = 0;
};

enum class SimplifyFailure : std::uint8_t {
  NoGeometry = 0,
  MissingPlacement = 1,
  SingularPlacement = 2,
  EmptyResult = 3,
  InvalidUnitScale = 4,
};

// "no-geometry", "missing-placement", "singular-placement", "empty-result", "invalid-unit-scale".
[[nodiscard]] std::string_view reason_code(SimplifyFailure failure) noexcept;

// Level 0 and 1 keep half the triangles, 2 a quarter, 3 a tenth, 4 three in a hundred; 5 and above
// give the bounding box. `offset` is added to every world position; `unit_scale` is metres per model
// length unit (0 when the run resolved none).
[[nodiscard]] std::expected<SimplifyOutput, SimplifyFailure> simplify_element(std::span<const SimplifyInput> inputs,
                                                                             std::uint8_t level,
                                                                             const std::array<double, 3>& offset,
                                                                             double unit_scale);

// Area-weighted vertex normals of an indexed triangle list; (0, 0, 1) where none can be formed.
[[nodiscard]] std::vector<float> averaged_vertex_normals(std::span<const float> positions,
                                                         std::span<const std::uint32_t> indices);

}  // namespace korvo::processing
