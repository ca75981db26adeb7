#pragma once
// The packed geometry shard ("BCFI"): one batch of the pipeline's meshes as flat little-endian
// 32-bit arrays in the web view's frame (Y up), and the packing of a batch (optional instancing,
// conversion, merge by element and colour, pack).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "korvo/core/id_hash.hpp"
#include "korvo/geometry/instancing.hpp"
#include "korvo/processing/process.hpp"

namespace ostrel::geometry_stream {

using Bytes = std::vector<std::uint8_t>;
using korvo::processing::MeshData;

inline constexpr std::uint32_t kShardMagic = 0x49464342;  // "BCFI" little-endian
inline constexpr std::uint32_t kShardVersion = 1;
inline constexpr std::size_t kShardHeaderBytes = 32;
inline constexpr std::size_t kShardRecordBytes = 44;

struct PackMesh {
  std::vector<float> positions;  // x, y, z per vertex, in the shard frame
  std::vector<float> normals;
  std::vector<std::uint32_t> indices;  // into this mesh's own vertices
  std::array<float, 4> colour{1.0F, 1.0F, 1.0F, 1.0F};
  std::uint32_t express_id = 0;
};

// One shard of the meshes in list order; `done` and `total` go into the header unchanged.
[[nodiscard]] Bytes pack_shard(std::span<const PackMesh> meshes, std::uint32_t done, std::uint32_t total);

// Meshes of one element with bitwise identical colours joined into one, in order of first appearance.
[[nodiscard]] std::vector<PackMesh> merge_by_element(std::vector<PackMesh> meshes);

// A pipeline mesh in the shard frame: absolute positions turned (x, y, z) -> (x, z, -y).
[[nodiscard]] PackMesh convert_mesh(const MeshData& mesh);

// The exact length a shard with these header counts has; none when the header is not a shard's.
[[nodiscard]] std::optional<std::uint64_t> shard_length_from_header(std::span<const std::uint8_t> header);

// "shard_00007.bin" (at least five digits).
[[nodiscard]] std::string shard_file_name(std::uint64_t index);

// Writes under the ".bin.tmp" name, then renames onto the ".bin" name.
std::error_code write_shard(const std::filesystem::path& dir, std::uint64_t index, std::span<const std::uint8_t> bytes);

// ---- instancing

// OSTREL_INSTANCING is exactly "1", read once per process.
[[nodiscard]] bool instancing_enabled();

struct Collation {
  Bytes blob;                             // the instanced shard
  std::vector<std::size_t> blob_meshes;   // batch indices of the meshes the blob draws, ascending
  std::size_t templates = 0;              // templates checked
  std::size_t rejected = 0;               // of them rejected
};

// Lifts repeated meshes of a batch into an instanced shard; none when nothing is instanced.
[[nodiscard]] std::optional<Collation> collate_batch(std::span<const MeshData> meshes,
                                                     const std::array<double, 3>& origin);

// The express ids of the blob's instance records; empty when it is not a valid instanced shard.
[[nodiscard]] korvo::core::IdHashSet instanced_ids(std::span<const std::uint8_t> blob);

// Whether the occurrence mesh is the template mesh under the occurrence's transform, within 0.001.
[[nodiscard]] bool group_reconstructs(const MeshData& templ, const MeshData& occurrence,
                                      const korvo::geometry::instancing::InstanceOccurrence& occ);

// ---- a batch

// The most bytes one packed shard of a batch holds. The web process holds a reply twice while it
// arrives and until it is drawn, and a later pass's batch of thousands of meshes can come to over
// 100 MB; so a large batch goes out as several shards. One mesh larger than this is a shard alone.
inline constexpr std::size_t kShardTargetBytes = std::size_t{16} << 20;

struct PackedBatch {
  std::vector<Bytes> shards;  // in mesh order; none: the batch has no output
  std::vector<std::error_code> hooked;  // per shard, the hook's answer (empty without a hook)
  std::optional<Bytes> blob;  // belongs with the first shard
  std::uint64_t meshes = 0;
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// Called with each shard of a batch once it is packed (its index in the batch and its bytes), on the
// thread that packed it; what it answers is kept for the shard (PackedBatch::hooked).
using ShardHook = std::function<std::error_code(std::size_t, const Bytes&)>;

// The sink's packing of one batch. `instancing` and `origin` as collate_batch wants them. The
// batch's shards are packed on up to `threads` threads at once (each shard wholly by one), and
// `each` runs for every shard right after it is packed; the shards come back in order.
[[nodiscard]] PackedBatch pack_batch(std::span<const MeshData> meshes, std::uint32_t done, std::uint32_t total,
                                     bool instancing, const std::array<double, 3>& origin,
                                     std::size_t shard_bytes = kShardTargetBytes, const ShardHook& each = {},
                                     unsigned threads = 1);

}  // namespace ostrel::geometry_stream
