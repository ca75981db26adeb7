// Triangle shape audit and signed volume.
#include <cmath>
#include <limits>

#include "korvo/geometry/mesh_check.hpp"

namespace korvo::geometry::mesh_check {

namespace shape {

// The ratio is the longest side squared over twice the area, which equals the longest side over
// the height on it: side 100 and height 1 give 10000 / 100 = 100, counted as above 50. The worst
// ratio stays 0 when no triangle could be measured.
std::pair<std::size_t, double> triangle_shape(const Mesh& mesh) {
  std::size_t count = 0;
  double worst = 0.0;
  const std::size_t nfloats = mesh.positions.size();
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t i[3] = {mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]};
    // Checked in floats, so an incomplete last vertex is not read; widening before the
    // multiplication keeps a large index from wrapping.
    if (3 * std::size_t{i[0]} + 3 > nfloats || 3 * std::size_t{i[1]} + 3 > nfloats ||
        3 * std::size_t{i[2]} + 3 > nfloats) {
      continue;
    }
    double p[3][3];
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) p[c][k] = mesh.positions[3 * std::size_t{i[c]} + k];
    }
    const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const double w[3] = {p[2][0] - p[1][0], p[2][1] - p[1][1], p[2][2] - p[1][2]};
    const double cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2], cz = u[0] * v[1] - u[1] * v[0];
    const double c2 = cx * cx + cy * cy + cz * cz;
    // Zero area would divide by zero below; such a triangle enters neither the count nor the worst
    // ratio.
    if (c2 == 0.0) continue;
    const double longest2 = std::fmax(std::fmax(u[0] * u[0] + u[1] * u[1] + u[2] * u[2], v[0] * v[0] + v[1] * v[1] + v[2] * v[2]),
                                      w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double ratio = longest2 / std::sqrt(c2);
    if (ratio > 50.0) ++count;
    worst = std::fmax(worst, ratio);
  }
  return {count, worst};
}

}  // namespace shape

namespace volume {

// Each triangle adds six times the signed volume of its tetrahedron with r: corners (1,0,0),
// (0,1,0), (0,0,1) about the origin add 1, hence 1/6. On a closed, consistently wound mesh r
// cancels out up to rounding; on an open one the result depends on it.
double signed_volume_about(const Mesh& mesh, const Vec3d& r) {
  double sum = -0.0;
  const std::size_t vc = mesh.vertex_count();
  const std::size_t whole = mesh.indices.size() / 3 * 3;
  for (std::size_t t = 0; t < whole; t += 3) {
    const std::uint32_t i[3] = {mesh.indices[t], mesh.indices[t + 1], mesh.indices[t + 2]};
    if (i[0] >= vc || i[1] >= vc || i[2] >= vc) continue;
    double p[3][3];
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) p[c][k] = static_cast<double>(mesh.positions[3 * std::size_t{i[c]} + k]) - r[k];
    }
    const double bx = p[1][0], by = p[1][1], bz = p[1][2], dx = p[2][0], dy = p[2][1], dz = p[2][2];
    sum += p[0][0] * (by * dz - bz * dy) + p[0][1] * (bz * dx - bx * dz) + p[0][2] * (bx * dy - by * dx);
  }
  return sum / 6.0;
}

// Measuring from the middle of the bounding box keeps the terms small for a mesh far from the
// origin, where large ones would cancel and lose digits.
double signed_volume(const Mesh& mesh) {
  Vec3d centre{0.0, 0.0, 0.0};
  const std::size_t vc = mesh.vertex_count();
  if (vc > 0) {
    constexpr float kMax = std::numeric_limits<float>::max();
    float lo[3] = {kMax, kMax, kMax}, hi[3] = {-kMax, -kMax, -kMax};
    for (std::size_t v = 0; v < vc; ++v) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], mesh.positions[3 * v + k]);
        hi[k] = std::fmax(hi[k], mesh.positions[3 * v + k]);
      }
    }
    // Added as doubles, since the sum of two large floats could overflow.
    for (int k = 0; k < 3; ++k) centre[k] = (static_cast<double>(hi[k]) + static_cast<double>(lo[k])) * 0.5;
  }
  return signed_volume_about(mesh, centre);
}

}  // namespace volume

}  // namespace korvo::geometry::mesh_check
