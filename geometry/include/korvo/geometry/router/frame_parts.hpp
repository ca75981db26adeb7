// Frame parts: the meshes of one product (or one mapped source) grouped so that every part's items
// lie within 1000 of the part's origin on each axis, each part merged into one mesh with its own
// origin. Under an execution account every operation charges what it examines and keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvo/core/resource_stop.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router {

using Bounds6 = std::array<float, 6>;  // min x, y, z, max x, y, z

struct SourcePart {
  Mesh mesh;
  std::optional<Bounds6> bounds;  // union of the items' object-frame bounds
};

// The parts of one product outside the frame of its primary mesh.
struct FrameParts {
  std::vector<SourcePart> parts;

  // Adds the mesh with its bounds box to the first matching part, or to a new part.
  [[nodiscard]] std::expected<void, core::ProgramStop> merge(const Mesh& mesh, const Bounds6& bounds);
};

// The parts of one mapped source.
struct SourceParts {
  std::vector<SourcePart> parts;

  // Adds the mesh, with its own object-frame bounds, to the first matching part or a new part; a
  // part keeps bounds only while every item in it brought its own. A mesh without positions is
  // ignored.
  [[nodiscard]] std::expected<void, core::ProgramStop> merge(const Mesh& mesh);
  // One mesh per part (object-frame bounds = the part's bounds); one empty mesh when there is none.
  [[nodiscard]] std::expected<std::vector<Mesh>, core::ProgramStop> into_parts() &&;
};

namespace frame_parts {

// Origins match when they differ by less than 1000 on every axis.
[[nodiscard]] bool frames_match(const Vec3d& a, const Vec3d& b) noexcept;
// The index of the first mesh whose origin matches.
[[nodiscard]] std::expected<std::optional<std::size_t>, core::ProgramStop> matching_frame(std::span<const Mesh> meshes,
                                                                                         const Vec3d& origin);
// Merges the mesh into the target, charged to the current account; false when refused (the target
// is then unchanged).
[[nodiscard]] bool merge_admitted(Mesh& target, const Mesh& mesh);
// No mesh: an empty mesh. One: that mesh. More: the error naming the frames and their spread.
[[nodiscard]] Result<Mesh> single_frame(std::uint32_t element_id, std::vector<Mesh> meshes);
[[nodiscard]] Result<Mesh> single_frame_source(std::string_view name, std::uint32_t id, std::vector<Mesh> meshes);

}  // namespace frame_parts

}  // namespace korvo::geometry::router
