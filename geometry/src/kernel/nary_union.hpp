// The exact union of several meshes at once. The exact mesh boolean kernel is not part of the
// engine yet, so every union answers a mesh without vertices, which callers treat as "no union"
// and replace by their pairwise fallback.
#pragma once

#include <span>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::kernel::nary_union {

// With `retry` and exactly three meshes of at most 1536 triangles together, other operand orders
// are tried when the first result does not survive consolidation.
[[nodiscard]] Mesh arrange(std::span<const Mesh> meshes, bool retry);

}  // namespace korvo::geometry::kernel::nary_union
