// Frames given by three unit axes: whether one is a signed permutation of the model axes, and
// meshes carried into such a frame and back.
#pragma once

#include <array>
#include <optional>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::router::voids::geom::frame_rotate {

// For each model component j: the frame axis lying along it and that axis's sign there.
struct SignedPermutation {
  std::array<std::size_t, 3> index{0, 1, 2};
  std::array<double, 3> sign{1.0, 1.0, 1.0};
};

// Present when, for every component j, one axis has |j-th component| >= 1 - tol, the others at
// most tol, and no axis serves two components.
[[nodiscard]] std::optional<SignedPermutation> signed_permutation_map(const std::array<Vec3d, 3>& axes, double tol);

// Positions q = axes · (p - origin) with p the model position; normals turned alike; origin zero.
[[nodiscard]] Mesh mesh_to_frame(const Mesh& mesh, const std::array<Vec3d, 3>& axes, const Vec3d& origin);
// The inverse: q.x a0 + q.y a1 + q.z a2, relative to a new origin `origin` + the turned mesh origin.
[[nodiscard]] Mesh rotate_mesh_from_frame(const Mesh& mesh, const std::array<Vec3d, 3>& axes, const Vec3d& origin);

}  // namespace korvo::geometry::router::voids::geom::frame_rotate
