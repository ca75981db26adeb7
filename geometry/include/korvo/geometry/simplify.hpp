// Mesh simplification for the lightweight display of an element: the mesh replaced by its bounding
// box, or closed inner shells that are enclosed by the main shell dropped and the rest decimated by
// vertex clustering down to a share of its triangles, then degenerate and thin triangles removed.
// A clustered mesh carries no normals. Nothing here fails: every guard answers with no change, a
// copy or the best result so far.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "korvo/geometry/mesh.hpp"

namespace korvo::geometry::simplify {

struct SimplifyParams {
  bool cluster = false;            // run vertex clustering
  float ratio = 1.0F;              // share of the input triangles clustering aims to keep
  std::uint32_t min_triangles = 0;  // smaller meshes come back unchanged; floor of the clustering target
  float weld_cell = 1e-6F;         // weld cell that finds the connected shells for the cavity drop
  bool drop_cavities = false;      // drop enclosed shells
  bool boxify = false;             // replace the mesh by its bounding box; everything else ignored
};

struct SimplifyResult {
  Mesh mesh;
  std::uint32_t input_triangles = 0;
  std::uint32_t output_triangles = 0;
  std::uint32_t cavities_dropped = 0;
  std::uint32_t cavity_triangles_dropped = 0;
  std::uint32_t cluster_passes = 0;
  bool skipped = false;  // returned unchanged: empty, or below min_triangles
};

[[nodiscard]] SimplifyResult simplify_mesh(const Mesh& mesh, const SimplifyParams& params);

namespace boxify {
// 24 vertices (four per face, with the face's outward axis normal) and 36 indices wound outward; a
// mesh without positions comes back as a copy.
[[nodiscard]] Mesh box_from_positions_aabb(const Mesh& mesh);
}  // namespace boxify

namespace cavities {
// Removes the triangles of closed shells enclosed by the largest shell; changes only the index list.
// Returns (shells dropped, triangles dropped).
std::pair<std::uint32_t, std::uint32_t> drop_enclosed_cavities(Mesh& mesh, float weld_cell);
}  // namespace cavities

namespace cluster {
// Clusters vertices on a growing grid until at most max(min_triangles, ceil(ratio * t)) triangles are
// left; returns the mesh and the number of passes used.
[[nodiscard]] std::pair<Mesh, std::uint32_t> cluster_to_ratio(const Mesh& mesh, std::uint32_t min_triangles,
                                                              float ratio);
}  // namespace cluster

namespace ray_parity {
using Point = std::array<double, 3>;
using Triangle = std::array<Point, 3>;
// Whether at least two of three axis rays from the point are valid and cross the triangles an odd
// number of times; `scale` (the outer box's diagonal) sizes the tolerances.
[[nodiscard]] bool point_enclosed(const Point& point, std::span<const Triangle> triangles, double scale);
}  // namespace ray_parity

}  // namespace korvo::geometry::simplify
