// Cutter vertices that should coincide with host vertices moved exactly onto them, on the grid of
// 2^-16 cells: a cutter vertex in a cell next to a host vertex's cell moves onto that vertex when
// the move is unambiguous and keeps the cutter's depth edges parallel to the depth direction.
#pragma once

#include <array>
#include <cstdint>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::synthesis::host_vertices {

using Cell = std::array<std::int64_t, 3>;

// (R(x * 65536), R(y * 65536), R(z * 65536)), R rounding half away from zero, saturating.
[[nodiscard]] Cell cell(const Vec3f& p) noexcept;

// True when a cutter position changed. Only the cutter's positions change.
bool reconcile_positions_with_host_vertices(Mesh& cutter, const Mesh& host, const Vec3d& direction);

}  // namespace korvo::geometry::router::voids::synthesis::host_vertices
