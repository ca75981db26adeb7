// Pairing verification: a template moved by an occurrence's relative transform must reproduce the
// occurrence's own vertices within a scale-relative tolerance.
#include <cmath>

#include "korvo/geometry/instancing.hpp"

namespace korvo::geometry::instancing {

// Adds the origins in double before transforming, so a small offset on a large origin is not lost
// to float precision. The caller must keep k below both vertex counts.
double reconstructed_vertex_error(const std::array<double, 3>& template_origin, std::span<const float> template_positions,
                                  const std::array<double, 3>& occurrence_origin,
                                  std::span<const float> occurrence_positions, const std::array<float, 16>& r,
                                  std::size_t k) {
  const double p[3] = {static_cast<double>(template_positions[3 * k]) + template_origin[0],
                       static_cast<double>(template_positions[3 * k + 1]) + template_origin[1],
                       static_cast<double>(template_positions[3 * k + 2]) + template_origin[2]};
  double out[4];
  for (int row = 0; row < 4; ++row) {
    out[row] = ((static_cast<double>(r[4 * row]) * p[0] + static_cast<double>(r[4 * row + 1]) * p[1]) +
                static_cast<double>(r[4 * row + 2]) * p[2]) +
               static_cast<double>(r[4 * row + 3]);
  }
  // For an affine transform w is 1. A zero w makes the error infinite or NaN, and the caller
  // refuses both.
  const double w = out[3];
  const double dx = out[0] / w - (static_cast<double>(occurrence_positions[3 * k]) + occurrence_origin[0]);
  const double dy = out[1] / w - (static_cast<double>(occurrence_positions[3 * k + 1]) + occurrence_origin[1]);
  const double dz = out[2] / w - (static_cast<double>(occurrence_positions[3 * k + 2]) + occurrence_origin[2]);
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// Stops at the first vertex out of tolerance. Two empty position lists match, since there is no
// vertex to disagree.
bool verify_pairing(const std::array<double, 3>& template_origin, std::span<const float> template_positions,
                    const std::array<double, 3>& occurrence_origin, std::span<const float> occurrence_positions,
                    const std::array<float, 16>& relative) {
  const std::size_t n = template_positions.size() / 3;
  if (n != occurrence_positions.size() / 3) return false;
  // The tolerance grows with the vertex's largest local coordinate, origins left out. At 1000 it
  // is about 0.00095; below about 1.05 the floor of 1e-6 takes over.
  constexpr double kRelative = 9.5367431640625e-07;  // 2^-20
  for (std::size_t k = 0; k < n; ++k) {
    const double e =
        reconstructed_vertex_error(template_origin, template_positions, occurrence_origin, occurrence_positions, relative, k);
    float s = 0.0F;
    for (int c = 0; c < 3; ++c) {
      // fmax ignores a NaN operand.
      s = std::fmax(s, std::fabs(template_positions[3 * k + c]));
      s = std::fmax(s, std::fabs(occurrence_positions[3 * k + c]));
    }
    const double scale = static_cast<double>(s);
    // A NaN error needs its own test, because comparing it with the tolerance gives false and the
    // vertex would pass.
    if (std::isnan(e) || !std::isfinite(scale)) return false;
    if (e > std::fmax(scale * kRelative, 1e-6)) return false;
  }
  return true;
}

}  // namespace korvo::geometry::instancing
