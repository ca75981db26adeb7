// The exact union of several meshes in one arrangement, with an optional mutual plane weld of all
// operands first. A union of three small operands that does not stay closed after coplanar
// consolidation is retried in the other operand orders.
#pragma once

#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::kernel::nary_union {

// Starts an operation; the union of the meshes in order, retried in the five other orders (first
// closed survivor wins) when `mutual` is set, there are exactly three meshes and they have at most
// 1536 triangles together. An empty mesh when the budget is exhausted before the first attempt.
[[nodiscard]] Mesh arrange(std::span<const Mesh> meshes, bool mutual);
// One attempt in the given order.
[[nodiscard]] Mesh arrange_once(std::span<const Mesh> meshes, bool mutual);
// The mesh stays closed (on the 1e-4 grid, no collapsed edge) after coplanar consolidation.
[[nodiscard]] bool survives_consolidation_closed(const Mesh& mesh);

}  // namespace korvo::geometry::kernel::nary_union
