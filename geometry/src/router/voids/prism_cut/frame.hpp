// The prism as the cut sees it: a stack of slabs along one axis, each with one planar
// cross-section ring; oriented boxes with their separating-axis overlap test; the faces of a prism.
// All coordinates are host-local (a world point minus the host mesh's origin).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvo/geometry/math.hpp"

namespace korvo::geometry::router::voids::prism_cut::frame {

using Ring = std::vector<Point2>;

// A point P has 2D coordinates (u.P, v.P) and depth w.P; there is no separate origin. Ring k lies
// between levels[k] and levels[k + 1] and is counter-clockwise in the (u, v) plane.
struct PrismFrame {
  std::vector<double> levels;      // ascending; one more than rings
  std::vector<Ring> rings;         // implicitly closed
  std::vector<double> areas;       // one per ring
  std::vector<Point2> interiors;   // one point strictly inside each ring
  Vector3 u{1.0, 0.0, 0.0};
  Vector3 v{0.0, 1.0, 0.0};        // w x u
  Vector3 w{0.0, 0.0, 1.0};
  Point2 bbox_min{};               // over all ring points
  Point2 bbox_max{};

  // The largest absolute coordinate of the frame's corners (every ring point at the first and the
  // last level); 0 without rings. Tolerances of the cut scale with it.
  [[nodiscard]] double corner_mag() const noexcept;
  // Strictly between the first and the last level and inside the ring of its slab; a point on an
  // inner level belongs to the slab above it.
  [[nodiscard]] bool contains(const Vector3& p) const noexcept;
  // x u + y v + z w.
  [[nodiscard]] Vector3 lift(Point2 p, double z) const noexcept { return u * p.x + v * p.y + w * z; }
  [[nodiscard]] Point2 project(const Vector3& p) const noexcept { return {u.dot(p), v.dot(p)}; }
  // Sum over slabs of depth times ring area.
  [[nodiscard]] double volume() const noexcept;
  // Recomputes bbox_min and bbox_max from the rings (NaN ignored).
  void update_bbox() noexcept;
};

// Inside exactly one of ring k - 1 (when k >= 1) and ring k (when k < rings.size()): the region of
// level k that a cap must close.
[[nodiscard]] bool cap_xor(std::span<const Ring> rings, std::size_t k, double s, double t) noexcept;

// An oriented box: the points whose coordinate along each unit axis lies in [lo, hi].
struct Obb {
  std::array<Vector3, 3> axes{Vector3{1, 0, 0}, Vector3{0, 1, 0}, Vector3{0, 0, 1}};
  std::array<double, 3> lo{};
  std::array<double, 3> hi{};
};

// The box of a frame along (u, v, w): its 2D box between its first and last level.
[[nodiscard]] Obb frame_obb(const PrismFrame& f) noexcept;

// Separating-axis test; boxes closer than `margin` along every axis count as overlapping.
[[nodiscard]] bool obb_overlaps(const Obb& a, const Obb& b, double margin) noexcept;

// A face of a prism: a cap at a level, or a side wall along one ring edge.
struct Face {
  enum class Kind : std::uint8_t { Cap, Side };
  Kind kind = Kind::Cap;
  std::uint32_t level = 0;  // Cap
  std::uint32_t ring = 0;   // Side
  std::uint32_t edge = 0;   // Side: from point edge to point edge + 1 (closing to 0)
  [[nodiscard]] bool is_cap() const noexcept { return kind == Kind::Cap; }
};

// The faces in their fixed order: one cap per level, then the side faces ring by ring.
[[nodiscard]] std::vector<Face> list_faces(const PrismFrame& f);
// The number of faces list_faces would give.
[[nodiscard]] std::size_t face_count(const PrismFrame& f) noexcept;

}  // namespace korvo::geometry::router::voids::prism_cut::frame
