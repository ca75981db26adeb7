// Triangle accumulation of the geometry fingerprint.
#include <algorithm>
#include <cmath>
#include <limits>

#include "geom_surface/plane.hpp"
#include "korvo/geometry/geom_hash.hpp"

namespace korvo::geometry::geom_hash {
namespace {

// Round half away from zero, then saturate into i64; NaN snaps to 0.
std::int64_t grid_coordinate(double v) noexcept {
  const double r = std::round(v);
  if (r != r) return 0;
  // 2^63 is exactly representable as a double but the largest int64 is not, hence >= here. The
  // lower bound uses < because -2^63 itself converts exactly. Without both tests the cast would be
  // undefined for large or infinite values.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

struct World {
  double x, y, z;
};

}  // namespace

// Results accumulate over calls, so a caller may feed several meshes into one hasher. Trailing
// values that do not fill a vertex or a triangle are ignored by the integer divisions.
void GeometryHasher::add_oriented_mesh(std::span<const float> positions, std::span<const std::uint32_t> indices,
                                       const std::array<double, 3>& offset, MeshDescriptor descriptor) {
  const std::size_t vertex_count = positions.size() / 3;
  const std::size_t triangles = indices.size() / 3;
  bool any_valid = false;
  World r{0, 0, 0};
  double volume = 0.0;

  auto world_of = [&](std::uint32_t i) {
    return World{static_cast<double>(positions[3 * i]) + offset[0] + shift_[0],
                 static_cast<double>(positions[3 * i + 1]) + offset[1] + shift_[1],
                 static_cast<double>(positions[3 * i + 2]) + offset[2] + shift_[2]};
  };

  for (std::size_t t = 0; t < triangles; ++t) {
    const std::uint32_t ia = indices[3 * t], ib = indices[3 * t + 1], ic = indices[3 * t + 2];
    // One bad index drops just this triangle, before it can touch the bounds, the sums or
    // any_valid.
    if (ia >= vertex_count || ib >= vertex_count || ic >= vertex_count) continue;
    const World pts[3] = {world_of(ia), world_of(ib), world_of(ic)};
    if (!any_valid) {
      any_valid = true;
      // The first usable corner becomes the reference point for the volume, which keeps the
      // products small when the mesh lies far from zero.
      r = pts[0];
    }

    GridVertex grid[3];
    for (int k = 0; k < 3; ++k) {
      const double c[3] = {pts[k].x, pts[k].y, pts[k].z};
      for (int axis = 0; axis < 3; ++axis) {
        // fmin/fmax never let a NaN replace a bound.
        bounds_min_[axis] = std::fmin(bounds_min_[axis], c[axis]);
        bounds_max_[axis] = std::fmax(bounds_max_[axis], c[axis]);
        grid[k][axis] = grid_coordinate(c[axis] * scale_);
      }
    }
    // Sorting makes the plane and vertex terms independent of winding and starting corner. pts
    // keeps the original order, which the signed volume needs.
    std::sort(std::begin(grid), std::end(grid));

    if (const auto plane = geom_surface::plane_of(grid[0], grid[1], grid[2])) {
      for (const auto& v : grid) {
        // vertices_ outlives the call, so a grid vertex shared by triangles or meshes is summed
        // once. Triangles that collapse on the grid add no vertices, yet still count in the bounds
        // and the volume.
        if (vertices_.insert(v).second) vertex_sum_ += vertex_hash(v);
      }
      surface_sum_ += geom_surface::surface_contribution(*plane);
      ++triangle_count_;
    }

    const double ax = pts[0].x - r.x, ay = pts[0].y - r.y, az = pts[0].z - r.z;
    const double bx = pts[1].x - r.x, by = pts[1].y - r.y, bz = pts[1].z - r.z;
    const double cx = pts[2].x - r.x, cy = pts[2].y - r.y, cz = pts[2].z - r.z;
    // Triple product a · (b × c), six times the signed tetrahedron volume; corners (1,0,0),
    // (0,1,0), (0,0,1) seen from a zero reference add 1, not 1/6.
    volume += ((by * cz - bz * cy) * ax + (bz * cx - bx * cz) * ay) + (bx * cy - by * cx) * az;
  }

  if (!any_valid) return;
  ++mesh_count_;
  all_flag_a_ = all_flag_a_ && descriptor.flag_a;
  all_flag_b_ = all_flag_b_ && descriptor.flag_b;
  all_kind1_ = all_kind1_ && descriptor.kind == 1;
  volume_sum_ += volume;
}

}  // namespace korvo::geometry::geom_hash
