// Instancing: repeated product geometry collated into templates with relative transforms, and the
// instanced shard ("SNFI") that carries a collated batch to the web view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::instancing {

// One mesh of a batch as collation sees it. Borrowed views: the caller keeps the arrays alive for
// the duration of one call.
struct InstanceMeshRef {
  std::optional<std::uint32_t> extra_word;
  std::span<const float> positions;
  std::span<const float> normals;
  std::span<const std::uint32_t> indices;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
  const InstanceSource* source = nullptr;
  std::array<float, 4> colour{1.0F, 1.0F, 1.0F, 1.0F};
  std::uint32_t express_id = 0;

  [[nodiscard]] bool has_geometry() const noexcept { return !positions.empty(); }
};

// One occurrence of a template: its transform relative to the template (row-major 4x4) and the
// index of its mesh in the batch.
struct InstanceOccurrence {
  std::array<float, 16> transform{};
  std::size_t mesh_index = 0;
};

struct InstanceTemplate {
  unsigned __int128 representation_hash = 0;
  std::vector<InstanceOccurrence> occurrences;
  std::size_t template_index = 0;
};

struct Collated {
  std::vector<InstanceTemplate> templates;
  std::vector<std::size_t> singles;
  std::size_t unplaced = 0;
  std::size_t fallen_back = 0;
};

// base x first x second, an absent factor counting as the identity.
[[nodiscard]] Matrix4 compose_world(const InstanceSource& source);

// Groups the instanceable meshes of a batch by representation hash and keeps a group as a template
// only when every member is reproduced by the template under its relative transform.
[[nodiscard]] Collated collate_refs(std::span<const InstanceMeshRef> refs, std::size_t min_group,
                                    const std::array<double, 3>& origin);

// The fall-back step of `collate_refs`: members without geometry become occurrences of an
// unverified template when an inverse of the template's shifted world is given, the rest singles.
void fall_back(Collated& out, std::span<const InstanceMeshRef> refs, unsigned __int128 hash,
               std::span<const std::size_t> members, std::size_t template_index,
               const std::optional<Matrix4>& template_inverse, const std::array<double, 3>& origin);

[[nodiscard]] bool verify_pairing(const std::array<double, 3>& template_origin,
                                  std::span<const float> template_positions,
                                  const std::array<double, 3>& occurrence_origin,
                                  std::span<const float> occurrence_positions,
                                  const std::array<float, 16>& relative);

[[nodiscard]] double reconstructed_vertex_error(const std::array<double, 3>& template_origin,
                                                std::span<const float> template_positions,
                                                const std::array<double, 3>& occurrence_origin,
                                                std::span<const float> occurrence_positions,
                                                const std::array<float, 16>& relative, std::size_t k);

// ---- Transform operations for occurrences the pipeline instances itself ----

// `compose_world` of the source, unshifted, written row-major.
[[nodiscard]] RowMajorMatrix4 compose_instance_world_row_major(const InstanceSource& source);

// (shifted occurrence world) x (shifted template world)^-1, row-major f32; none when the shifted
// template world has no inverse. Both worlds are row-major.
[[nodiscard]] std::optional<std::array<float, 16>> instance_rel_row_major_f32(const RowMajorMatrix4& occurrence_world,
                                                                              const RowMajorMatrix4& template_world,
                                                                              const Vec3d& origin);

struct BakedMesh {
  std::vector<float> positions;  // absolute in the shifted frame (no origin)
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
};

// The template mesh moved into one occurrence's place: world (row-major) with origin subtracted from
// its translation.
[[nodiscard]] BakedMesh bake_source_at_world(const Mesh& mesh, const RowMajorMatrix4& world, const Vec3d& origin);

// ---- The instanced shard ----

inline constexpr std::uint32_t kShardMagic = 0x49464E53;  // "SNFI" little-endian
inline constexpr std::size_t kShardHeaderBytes = 32;
inline constexpr std::size_t kShardTemplateBytes = 48;
inline constexpr std::uint32_t kShardFinishNone = 0x7FC00000;  // quiet NaN: no finish value

using Finish = std::array<float, 2>;

// The message when a batch is beyond the format's 32-bit counts.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_refs(
    std::span<const InstanceMeshRef> refs, const Collated& collated);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_refs_with_finishes(
    std::span<const InstanceMeshRef> refs, const Collated& collated, std::span<const Finish> finishes);

struct DecodedTemplate {
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;
  std::array<double, 3> origin{0.0, 0.0, 0.0};
};

struct DecodedInstance {
  std::optional<std::uint32_t> extra_word;
  std::uint32_t template_index = 0;
  std::uint32_t express_id = 0;
  std::array<float, 4> colour{};
  std::array<float, 16> transform{};
};

struct DecodedInstanced {
  std::vector<DecodedTemplate> templates;
  std::vector<DecodedInstance> instances;
};

// Absent for any malformed input; never reads outside `bytes`.
[[nodiscard]] std::optional<DecodedInstanced> decode_instanced(std::span<const std::uint8_t> bytes);

}  // namespace korvo::geometry::instancing
