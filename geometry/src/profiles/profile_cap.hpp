// Flat caps of profile regions: an outer ring with holes triangulated by ear clipping, with a
// narrow repair for ear results that leave a gap and fall apart in single precision.
//
// Notation: a point is addressed by its index i into the flat coordinate list (x at 2i, y at
// 2i + 1); ring spans come from the hole starts; V is the number of distinct ring points and H
// the number of holes, so a complete cap without added points has V + 2H - 2 triangles.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"

namespace korvo::geometry {

// A triangulated region: all points of the outer ring in order, then all points of each hole in
// order, copied unchanged, and three indices into them per triangle.
struct TriangulationOf {
  std::vector<Point2> points;
  std::vector<std::size_t> indices;
};

namespace profile_generic {

// The cap of a region. Fails with the invalid-profile error "Profile must have at least 3
// vertices" for an outer ring of fewer than 3 points, and with the triangulation error carrying
// the ear clipper's text when it fails. Holes of any length are passed on as they are.
[[nodiscard]] std::expected<TriangulationOf, Error> triangulate_rings(std::span<const Point2> outer,
                                                                    std::span<const std::vector<Point2>> holes);

namespace cap {

enum class FaceVerdict {
  Invalid,          // not a valid counter-clockwise triangulation
  Unrepresentable,  // valid, but a triangle stops being strictly counter-clockwise in f32
  Representable,    // valid, and every triangle stays strictly counter-clockwise in f32
};

// A replacement for ear triangles that leave a gap and fold in single precision, from a
// constrained triangulation that keeps the good ear triangles; nothing (keep the ear triangles)
// whenever any condition is not met. Never moves, adds or removes a point.
[[nodiscard]] std::optional<std::vector<std::size_t>> recover_missing_boundaries(
    std::span<const double> coords, std::span<const std::size_t> hole_starts, std::span<const std::size_t> triangles);

// The triangles are a complete, counter-clockwise triangulation bounded by exactly the ring edges
// of the cleaned rings (lists of point indices).
[[nodiscard]] bool complete_cap(std::span<const std::size_t> triangles,
                                const std::vector<std::vector<std::size_t>>& rings, std::span<const double> coords);

[[nodiscard]] FaceVerdict unrepresentable_face(std::span<const double> coords, std::span<const std::size_t> triangles);

// Crossing parity of (x, y) against the ring of point indices; an edge counts only when y is
// below exactly one of its end points.
[[nodiscard]] bool contains(std::span<const std::size_t> ring, std::span<const double> coords, double x, double y);

// No two ring edges cross or fold back over each other, and every hole starts inside the outer
// ring and outside the other holes.
[[nodiscard]] bool simple_domain(const std::vector<std::vector<std::size_t>>& rings, std::span<const double> coords);

}  // namespace cap
}  // namespace profile_generic
}  // namespace korvo::geometry
