#pragma once
// One entry of the disk geometry cache: its key, its manifest (the coordinates record included),
// reading its shard files, and the atomic commit of a run's entry.
//
// An entry is trusted only through its manifest, written last under a temporary name and renamed
// into place; every shard it names must be a regular file whose length agrees with its own header.
// So a run killed at any point leaves nothing a later open trusts.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "geometry_stream/shard.hpp"
#include "lib/ipc.hpp"

namespace ostrel::geometry_stream {

struct Point3 {
  double x = 0.0, y = 0.0, z = 0.0;
  friend bool operator==(const Point3&, const Point3&) = default;
};

// The coordinate frame of a stream's meshes.
struct ModelCoordinates {
  std::optional<std::array<double, 16>> world_to_baked_basis;
  Point3 origin_shift;      // Y up, the shard axes
  Point3 origin_shift_ifc;  // Z up, the file's axes
  std::optional<std::string> mesh_coordinate_space;
  std::optional<std::vector<double>> site_transform;
  std::optional<double> length_unit_scale;
  bool has_rtc_offset = false;
  std::optional<json> georeferencing;
};

// In field order; "worldToBakedBasis" left out when none, the other optional keys null; numbers
// that are not finite as null.
[[nodiscard]] ordered_json to_json(const ModelCoordinates& c);
// An object (repeated keys refused, unknown keys ignored, null as none) or an array of the eight
// values in field order.
[[nodiscard]] std::optional<ModelCoordinates> coordinates_from_json(const json& v, const RepeatedKeys* repeats);

struct CachedManifest {
  std::uint64_t total_meshes = 0;
  std::uint64_t total_vertices = 0;
  std::uint64_t total_triangles = 0;
  std::uint64_t shard_count = 0;
  std::optional<ModelCoordinates> coordinates;
  std::optional<json> diagnostics;
};

// The text hashed into every key: changes with the code and the linked packages.
[[nodiscard]] std::string_view build_identity();

// 16 lower-case hex digits; none when the file's metadata or bytes cannot be read.
[[nodiscard]] std::optional<std::string> disk_cache_key(const std::filesystem::path& path, std::uint8_t detail);
// The same with the identity given (tests).
[[nodiscard]] std::optional<std::string> disk_cache_key(const std::filesystem::path& path, std::uint8_t detail,
                                                        std::string_view identity);

// The entry's manifest when the entry is usable, else none.
[[nodiscard]] std::optional<CachedManifest> read_manifest(const std::filesystem::path& dir);
// The same over the manifest's text; shard files are looked up in `dir`.
[[nodiscard]] std::optional<CachedManifest> parse_manifest(std::string_view text, const std::filesystem::path& dir);

[[nodiscard]] std::expected<Bytes, std::error_code> read_shard_file(const std::filesystem::path& dir,
                                                                    std::uint64_t index);
// The same shard file opened instead of read: its bytes are the file's whole length as it is now.
[[nodiscard]] std::expected<std::shared_ptr<const FileBytes>, std::error_code> open_shard_file(
    const std::filesystem::path& dir, std::uint64_t index);

// The manifest object as written (keys sorted).
[[nodiscard]] json manifest_json(std::uint64_t meshes, std::uint64_t vertices, std::uint64_t triangles,
                                 std::uint64_t shards, const ModelCoordinates& coordinates,
                                 const std::optional<json>& diagnostics);

// Removes a manifest left by an earlier run; false when one is there and cannot be removed.
[[nodiscard]] bool remove_stale_manifest(const std::filesystem::path& dir);
// Writes "manifest.json.tmp" and renames it onto "manifest.json".
std::error_code write_manifest(const std::filesystem::path& dir, const json& manifest);

// The cached shards of a file at the current detail: the entry and its shard count (stamped).
[[nodiscard]] std::optional<std::pair<std::filesystem::path, std::uint64_t>> cached_shards(
    const std::filesystem::path& path);

}  // namespace ostrel::geometry_stream
