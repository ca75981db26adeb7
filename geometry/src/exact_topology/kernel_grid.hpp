// The grid closure audit: a mesh's corners snapped to the grid of 2^-16 model units and audited
// with integer arithmetic only, so the verdict does not depend on floating-point evaluation
// order. It also says why a surface is not closed and, on request, gives its exact volume.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "kernel/wide_int.hpp"
#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::exact_topology::kernel_grid {

// Grid steps per model unit.
inline constexpr double kGridScale = 65536.0;

struct GridAnalysis {
  // Six times the enclosed signed volume, in 2^-48 cubic model units (0 without the volume).
  kernel::Int256 six_volume{};
  // Grid bounds of the corners; i64 max / min on every axis without the volume.
  std::array<std::int64_t, 3> min{};
  std::array<std::int64_t, 3> max{};
};

// Why a surface failed the audit, reported for the first problem met.
enum class GridDefect : std::uint8_t {
  NoIndices = 0,          // the mesh has no indices
  Malformed = 1,          // counts not multiples of 3, an index out of range, a corner off the grid
  Degenerate = 2,         // a triangle whose exact grid normal is zero
  RepeatedDirection = 3,  // two triangles run along one edge in the same direction
  UnpairedEdge = 4,       // an edge not used exactly once in each direction
  ZeroVolume = 5,         // the volume was requested and is exactly zero
  VolumeOverflow = 6,     // the volume sum left 256 bits
};

[[nodiscard]] std::string_view to_string(GridDefect defect) noexcept;

// Snaps one coordinate to the grid: c * 65536 rounded half away from zero; false when that is
// not finite or outside [-2^63, 2^63).
[[nodiscard]] bool snap(float c, std::int64_t& out) noexcept;

// Audits the mesh's triangles in index order (positions as stored; the origin is not added).
[[nodiscard]] std::expected<GridAnalysis, GridDefect> analyze(const Mesh& mesh, bool with_volume);

}  // namespace korvo::geometry::exact_topology::kernel_grid
