// Frames of openings inferred from their facets, the rectangular-box test, and the direction
// clusters of prism detection.
#pragma once

#include <optional>
#include <vector>

#include "router/voids/cutter.hpp"

namespace korvo::geometry::router::voids::geom::opening_frame {

struct Facet {
  Vec3d normal{0.0, 0.0, 0.0};  // unit
  double weight = 0.0;          // twice the area when weighted, else 0
  Vec3d first{0.0, 0.0, 0.0};   // first corner (origin not added)
};

// The facets of the whole, in-range, non-degenerate triangles in index order.
[[nodiscard]] std::vector<Facet> mesh_facets(const Mesh& mesh, bool weighted);
// The opening's frame: the depth is the thinnest of the facet directions (or the one closest to
// the hint), the laterals follow the other directions; none without three directions and no hint.
[[nodiscard]] std::optional<OpeningFrame> infer_opening_frame(const Mesh& mesh, const std::optional<Vec3d>& hint);
// Three mutually perpendicular facet directions, each with exactly two plane offsets.
[[nodiscard]] bool is_rectangular_box_mesh(const Mesh& mesh);
// Normals grouped by direction (|c . n| > 0.999 against each group's first normal), in order of
// first appearance; none beyond 65 groups.
[[nodiscard]] std::optional<std::vector<Vec3d>> cluster_prism_directions(const std::vector<std::optional<Vec3d>>& normals);

}  // namespace korvo::geometry::router::voids::geom::opening_frame
