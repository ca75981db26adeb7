// Transform operations for the occurrences that the processing pipeline instances itself.
#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {
namespace {

// Expects the translation in the fourth column. Subtracting the origin in double, before any
// narrowing to float, preserves small offsets: 500000.25 with origin 500000 leaves 0.25.
Matrix4 shifted(const RowMajorMatrix4& a, const Vec3d& origin) {
  Matrix4 m;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) m(r, c) = a[4 * r + c];
  for (std::size_t r = 0; r < 3; ++r) m(r, 3) -= origin[r];
  return m;
}

}  // namespace

RowMajorMatrix4 compose_instance_world_row_major(const InstanceSource& source) {
  const Matrix4 w = compose_world(source);
  RowMajorMatrix4 out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[4 * r + c] = w(r, c);
  return out;
}

// The result maps the template's placed geometry onto the occurrence, with both measured from
// origin. For pure translations of 10 and 14 along x, it moves by 4. A template matrix without an
// inverse gives nothing.
std::optional<std::array<float, 16>> instance_rel_row_major_f32(const RowMajorMatrix4& occurrence_world,
                                                                const RowMajorMatrix4& template_world,
                                                                const Vec3d& origin) {
  const auto inverse = shifted(template_world, origin).inverse();
  if (!inverse) return std::nullopt;
  // The inverse stands on the right because it must act first, undoing the template placement
  // before the occurrence placement applies.
  const Matrix4 rel = shifted(occurrence_world, origin) * *inverse;
  std::array<float, 16> out{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) out[4 * r + c] = static_cast<float>(rel(r, c));
  return out;
}

BakedMesh bake_source_at_world(const Mesh& mesh, const RowMajorMatrix4& world, const Vec3d& origin) {
  const Matrix4 m = shifted(world, origin);
  BakedMesh out;
  const std::size_t n = mesh.positions.size() / 3;
  out.positions.reserve(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    // Mesh positions are stored relative to mesh.origin, so it is added back in double before the
    // matrix applies.
    const double p[3] = {static_cast<double>(mesh.positions[3 * k]) + mesh.origin[0],
                         static_cast<double>(mesh.positions[3 * k + 1]) + mesh.origin[1],
                         static_cast<double>(mesh.positions[3 * k + 2]) + mesh.origin[2]};
    double q[4];
    for (std::size_t r = 0; r < 4; ++r) q[r] = ((m(r, 0) * p[0] + m(r, 1) * p[1]) + m(r, 2) * p[2]) + m(r, 3);
    // Dividing by the fourth component has no effect when the bottom row is 0, 0, 0, 1.
    for (int c = 0; c < 3; ++c) out.positions.push_back(static_cast<float>(q[c] / q[3]));
  }
  // Whole normals only: 7 floats yield 6, dropping the incomplete tail.
  out.normals.assign(mesh.normals.begin(), mesh.normals.begin() + static_cast<std::ptrdiff_t>(3 * (mesh.normals.size() / 3)));
  math::normals::transform_normals_in_place(out.normals, m);
  // Each vertex was emitted once and in order, so the indices stay valid unchanged.
  out.indices = mesh.indices;
  return out;
}

}  // namespace korvo::geometry::instancing
