// The box and triangle predicates of the clash engine: signed box gaps, the depth floor of two
// element boxes and the toleranced separating-axis test of two triangles.
#pragma once

#include <array>

#include "korvo/clash/clash.hpp"

namespace korvo::clash::plato {

// Predicates over two boxes laid out as Aabb (min x, y, z, max x, y, z).
struct Box3 {
  // The Euclidean distance between boxes that are apart, otherwise minus their smallest overlap.
  [[nodiscard]] static double SignedGap(const Aabb& a, const Aabb& b) noexcept;
  // The depth below which a measured penetration of the two element boxes is numerical noise.
  [[nodiscard]] static double EstimateFloor(const Aabb& a, const Aabb& b) noexcept;
};

struct Vec3 {
  // True when the triangles cross by more than the coordinate tolerance on every separating axis.
  [[nodiscard]] static bool TriTriIntersect(const clash::Vec3& a0, const clash::Vec3& a1, const clash::Vec3& a2,
                                            const clash::Vec3& b0, const clash::Vec3& b1,
                                            const clash::Vec3& b2) noexcept;
  // True when the axis ea x eb separates (or touches within tolerance) the triangles a and b;
  // false for a near-degenerate axis.
  [[nodiscard]] static bool EdgeAxisSeparates(const clash::Vec3& ea, const clash::Vec3& eb,
                                              const std::array<clash::Vec3, 3>& a,
                                              const std::array<clash::Vec3, 3>& b,
                                              const clash::Vec3& tolerance) noexcept;
};

// The largest of a box's three extents.
[[nodiscard]] double ext(const Aabb& box) noexcept;

}  // namespace korvo::clash::plato
