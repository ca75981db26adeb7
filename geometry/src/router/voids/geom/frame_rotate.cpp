/*
 * Recognises frames that only reorder and flip the model axes, and carries meshes into a frame and
 * back. Going in takes the dot product of each axis with a point; coming back sums the axes
 * weighted by the coordinates, which undoes the first step only for orthonormal axes and the same
 * origin. Indices are copied as they are, so winding keeps its sense only in a right-handed frame.
 */
#include "router/voids/geom/frame_rotate.hpp"

#include <cmath>

#include "router/voids/vec.hpp"

namespace korvo::geometry::router::voids::geom::frame_rotate {

using namespace vec;

std::optional<SignedPermutation> signed_permutation_map(const std::array<Vec3d, 3>& axes, double tol) {
  SignedPermutation out;
  std::array<bool, 3> used{false, false, false};
  for (std::size_t j = 0; j < 3; ++j) {
    std::size_t best = 0;
    double largest = -1.0, second = -1.0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Compares component j across the three axes. For axes (0,1,0), (-1,0,0), (0,0,1), component
      // 0 finds axis 1 with sign -1 and component 1 finds axis 0 with sign +1.
      const double a = std::fabs(axes[k][j]);
      if (a > largest) {
        second = largest;
        largest = a;
        best = k;
      } else if (a > second) {
        second = a;
      }
    }
    // NaN components fail both comparisons below.
    if (!(largest >= 1.0 - tol) || !(second <= tol) || used[best]) return std::nullopt;
    used[best] = true;
    out.index[j] = best;
    out.sign[j] = axes[best][j] < 0.0 ? -1.0 : 1.0;
  }
  return out;
}

Mesh mesh_to_frame(const Mesh& mesh, const std::array<Vec3d, 3>& axes, const Vec3d& origin) {
  Mesh out;
  out.indices = mesh.indices;
  out.rtc_rebased = mesh.rtc_rebased;
  const std::size_t n = mesh.vertex_count();
  out.positions.reserve(3 * n);
  for (std::size_t v = 0; v < n; ++v) {
    // The origin is subtracted in double before the result is narrowed to float, so large model
    // coordinates do not cost precision near the frame's origin.
    const Vec3d q = sub(model_at(mesh, v), origin);
    for (const Vec3d& a : axes) out.positions.push_back(static_cast<float>(dot(a, q)));
  }
  if (mesh.normals.size() == mesh.positions.size()) {
    out.normals.reserve(3 * n);
    for (std::size_t v = 0; v < n; ++v) {
      // Normals are directions, so they are turned without the origin.
      const Vec3d d{mesh.normals[3 * v], mesh.normals[3 * v + 1], mesh.normals[3 * v + 2]};
      for (const Vec3d& a : axes) out.normals.push_back(static_cast<float>(dot(a, d)));
    }
  }
  return out;
}

Mesh rotate_mesh_from_frame(const Mesh& mesh, const std::array<Vec3d, 3>& axes, const Vec3d& origin) {
  const auto turn = [&](const Vec3d& q) {
    return add(add(scale(axes[0], q[0]), scale(axes[1], q[1])), scale(axes[2], q[2]));
  };
  Mesh out;
  out.indices = mesh.indices;
  out.rtc_rebased = mesh.rtc_rebased;
  // The mesh's own origin is turned into the new origin instead of being added to each vertex,
  // which keeps the float positions small.
  out.origin = add(origin, turn(mesh.origin));
  const std::size_t n = mesh.vertex_count();
  out.positions.reserve(3 * n);
  for (std::size_t v = 0; v < n; ++v)
    for (double c : turn(at(mesh, v))) out.positions.push_back(static_cast<float>(c));
  if (mesh.normals.size() == mesh.positions.size()) {
    out.normals.reserve(3 * n);
    for (std::size_t v = 0; v < n; ++v)
      for (double c : turn({mesh.normals[3 * v], mesh.normals[3 * v + 1], mesh.normals[3 * v + 2]}))
        out.normals.push_back(static_cast<float>(c));
  }
  return out;
}

}  // namespace korvo::geometry::router::voids::geom::frame_rotate
