/*
 * Builds smooth vertex normals for an indexed triangle list by adding up face cross products in
 * doubles and scaling each vertex's sum to unit length.
 */
#include <cmath>

#include "korvo/processing/simplify.hpp"

namespace korvo::processing {

std::vector<float> averaged_vertex_normals(std::span<const float> positions, std::span<const std::uint32_t> indices) {
  const std::size_t vertex_count = positions.size() / 3;
  std::vector<double> sums(vertex_count * 3, 0.0);
  for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
    const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    // A triangle with an index past the last whole vertex is dropped, which keeps the reads of
    // positions and the writes to sums in range.
    if (a >= vertex_count || b >= vertex_count || c >= vertex_count) continue;
    double e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
      e1[k] = static_cast<double>(positions[3 * b + k]) - positions[3 * a + k];
      e2[k] = static_cast<double>(positions[3 * c + k]) - positions[3 * a + k];
    }
    // Left unnormalised: its length is twice the triangle's area, so larger faces weigh more in a
    // vertex's sum.
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    for (const std::uint32_t v : {a, b, c}) {
      for (int k = 0; k < 3; ++k) sums[3 * v + k] += n[k];
    }
  }
  std::vector<float> normals(vertex_count * 3);
  for (std::size_t v = 0; v < vertex_count; ++v) {
    const double x = sums[3 * v], y = sums[3 * v + 1], z = sums[3 * v + 2];
    const double len2 = (x * x + y * y) + z * z;
    if (len2 > 1e-24) {
      const double len = std::sqrt(len2);
      normals[3 * v] = static_cast<float>(x / len);
      normals[3 * v + 1] = static_cast<float>(y / len);
      normals[3 * v + 2] = static_cast<float>(z / len);
    } else {
      // Unused vertices and sums no longer than 1e-12 get (0, 0, 1); x and y are already zero from
      // the vector's construction.
      normals[3 * v + 2] = 1.0F;
    }
  }
  return normals;
}

}  // namespace korvo::processing
