#pragma once
// Polygon triangulation front end: planar polygons, polygons with holes and planar 3D faces
// become flat lists of vertex indices, three per triangle.
//
// The ladder: a triangle, a split quad or a fan over a small convex ring where that is exact;
// the guarded ear clipping `safe_earcut` for everything else; the refined constrained
// Delaunay triangulation (korvo/geometry/cdt.hpp) with ear clipping behind it where triangle
// quality matters. Index space: the caller's vertices in the order given; for a polygon with
// holes the outer ring first, then every hole of at least three points, in order (holes of
// fewer points take no place). All functions are pure; any thread may call them.
//
// Failures are `Error` in its triangulation-failed variant, whose detail text is one of:
// "Need at least 3 points to triangulate", "Need at least 3 points in outer boundary",
// "Need at least 3 points in a planar face", "planar face triangulation with holes failed: "
// + the inner error's text, "the quality CDT declined N vertices, past the earcut limit of L",
// and those of `safe_earcut`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "korvo/geometry/cdt.hpp"
#include "korvo/geometry/error.hpp"
#include "korvo/geometry/math.hpp"
#include "korvo/geometry/safe_earcut.hpp"

namespace korvo::geometry::triangulation {

// Points are the engine's shared Point2 / Point3 (korvo/geometry/math.hpp).
using Ring2 = std::vector<Point2>;
using Ring3 = std::vector<Point3>;

// A ring mapped into a plane: p -> ((p - origin) . u, (p - origin) . v).
struct PlanarProjection {
  std::vector<Point2> points;
  Point3 u;
  Point3 v;
  Point3 origin;
};

// Vertices (the ring points, then any added points) and triangles over them.
struct RefinedPolygon {
  std::vector<Point2> vertices;
  std::vector<std::size_t> indices;
};

// ---- 2D polygons ----

// A ring of any direction: 3 points -> [0,1,2]; 4 -> the quad rule; 5 to 8 and convex -> the fan
// (0, j, j+1) in the ring's own winding; otherwise ear clipping (counter-clockwise triangles).
[[nodiscard]] std::expected<std::vector<std::size_t>, Error> triangulate_polygon(std::span<const Point2> ring);

// Splits a quad along 0-2 when the turns at corners 1 and 3 agree (or one is zero), else along 1-3.
[[nodiscard]] std::array<std::size_t, 6> quad_indices(const Point2& p0, const Point2& p1, const Point2& p2,
                                                      const Point2& p3);

// Ear clipping of an outer ring with holes; holes of fewer than 3 points are skipped, and with
// none left this is `triangulate_polygon` of the outer ring.
[[nodiscard]] std::expected<std::vector<std::size_t>, Error> triangulate_polygon_with_holes(
    std::span<const Point2> outer, std::span<const Ring2> holes);

// Refined constrained Delaunay triangulation with an ear-clipping fallback for polygons of at
// most `earcut_limit` points (callers pass 4096, or no limit).
[[nodiscard]] std::expected<RefinedPolygon, Error> refined_impl(
    std::span<const Point2> outer, std::span<const Ring2> holes,
    std::size_t earcut_limit = std::numeric_limits<std::size_t>::max());

// ---- Planar 3D faces ----

// Unit normal of a ring (exact for triangles and planar quads, Newell's method otherwise);
// (0, 0, 1) when the ring is degenerate.
[[nodiscard]] Point3 calculate_polygon_normal(std::span<const Point3> ring);

// Maps the ring into the plane of `normal` with a right-handed basis (u, v, normal), origin at
// the first point. An empty ring gives an empty projection with zero vectors.
[[nodiscard]] PlanarProjection project_to_2d(std::span<const Point3> ring, const Point3& normal);

// Maps points with a basis the caller already has (for example a face's holes with the outer
// ring's basis).
[[nodiscard]] std::vector<Point2> project_to_2d_with_basis(std::span<const Point3> points, const Point3& origin,
                                                           const Point3& u, const Point3& v);

// Splits a 3D quad along 0-2 when the turns at corners 1 and 3 agree, else along 1-3.
[[nodiscard]] std::array<std::uint32_t, 6> quad_split_3d(const Point3& p0, const Point3& p1, const Point3& p2,
                                                         const Point3& p3);

// Ear clipping in the coordinate plane that the normal faces most; the triangles follow the
// ring's own direction in that plane.
[[nodiscard]] std::expected<std::vector<std::size_t>, Error> axis_earcut(std::span<const Point3> ring,
                                                                        const Point3& normal);

// Number of triangles whose doubled area is at most 1e-9 times the ring's doubled vector area.
// A trailing incomplete triple and triangles with an index outside the ring are not counted.
[[nodiscard]] std::size_t zero_area_triangles(std::span<const Point3> ring, std::span<const std::size_t> indices);

// Triangulates a planar face with optional hole rings (32-bit indices, outer ring first). A face
// given no hole ring never fails once it has three points: the fan is its last resort.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, Error> triangulate_planar_face(
    std::span<const Point3> outer, std::span<const Ring3> holes);

// One flag per corner: set for both corners of every ring edge that the ear clipping leaves out
// of all its non-degenerate triangles. All false for rings of at most 4 points or when the
// clipping fails.
[[nodiscard]] std::vector<bool> corners_losing_an_edge(std::span<const Point3> ring);

}  // namespace korvo::geometry::triangulation
