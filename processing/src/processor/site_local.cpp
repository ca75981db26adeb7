/*
 * Turns a mesh's positions, normals and origin into the site frame with one shared rotation;
 * matrix entries 12 to 14 are never read, so no translation is removed.
 */
#include "processor/site_local.hpp"

namespace korvo::processing::site_local {
namespace {

// Dot products with the matrix's axes undo the rotation only while those axes are orthonormal;
// with X = (0, 1, 0), the vector (0, 1, 0) gets x = 1.
std::array<double, 3> rotate_back(std::span<const double> m, double x, double y, double z) {
  return {(m[0] * x + m[1] * y) + m[2] * z, (m[4] * x + m[5] * y) + m[6] * z, (m[8] * x + m[9] * y) + m[10] * z};
}

}  // namespace

void apply_inverse_rotation_in_place(std::span<float> values, std::span<const double> m) {
  if (values.size() < 3 || m.size() < 16 || site_rotation_is_identity(m)) return;
  for (std::size_t i = 0; i + 3 <= values.size(); i += 3) {
    const auto v = rotate_back(m, values[i], values[i + 1], values[i + 2]);
    values[i] = static_cast<float>(v[0]);
    values[i + 1] = static_cast<float>(v[1]);
    values[i + 2] = static_cast<float>(v[2]);
  }
}

void convert_mesh_to_site_local(MeshData& mesh, std::optional<std::span<const double>> site_matrix) {
  if (!site_matrix) return;
  apply_inverse_rotation_in_place(mesh.positions, *site_matrix);
  apply_inverse_rotation_in_place(mesh.normals, *site_matrix);
  const auto& m = *site_matrix;
  const auto& o = mesh.origin;
  // The origin is held in doubles and bypasses the float helper, so the size and identity tests
  // are repeated here.
  if (m.size() >= 16 && !site_rotation_is_identity(m) && !(o[0] == 0.0 && o[1] == 0.0 && o[2] == 0.0)) {
    mesh.origin = rotate_back(m, o[0], o[1], o[2]);
  }
}

}  // namespace korvo::processing::site_local
