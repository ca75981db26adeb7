/*
 * Turns one opening's meshes and item boxes into the cutters that later remove it from the host.
 * `cutters` counts the triangles and lets `cut_by_meshes` choose between whole meshes and boxes;
 * `needs_placed` applies the same test, so a caller can find out beforehand whether placed item
 * meshes will be used. When these pair up with the boxes, `paired_cutter` picks the form of each
 * pair. The functions share no state, and meshes are moved into the cutters that keep them.
 */
#include "program/openings/classify.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "router/voids/geom/local_frame.hpp"
#include "router/voids/geom/opening_frame.hpp"

namespace korvo::geometry::program::openings::classify {

OpeningBounds mesh_box(const Mesh& m) {
  OpeningBounds b;
  if (m.positions.empty()) {
    // Without vertices there are no extremes to ask for, so the box shrinks to the origin point.
    b.min = b.max = m.origin;
    return b;
  }
  const auto [lo, hi] = m.bounds();
  for (std::size_t a = 0; a < 3; ++a) {
    b.min[a] = static_cast<double>(lo[a]) + m.origin[a];
    b.max[a] = static_cast<double>(hi[a]) + m.origin[a];
  }
  return b;
}

namespace {

bool several_clusters(const std::vector<OpeningBounds>& bounds) {
  if (bounds.size() < 2) return false;
  std::vector<std::pair<Vec3d, Vec3d>> boxes;
  boxes.reserve(bounds.size());
  for (const OpeningBounds& b : bounds) boxes.emplace_back(b.min, b.max);
  return router::voids::geom::spatial_cluster_count(boxes) >= 2;
}

}  // namespace

bool cut_by_meshes(std::uint64_t triangles, const std::vector<OpeningBounds>& bounds) {
  // The limit is exclusive: 100 triangles go the box way, 101 in one cluster are cut as meshes,
  // and 101 spread over two clusters go the box way again. Without boxes there is no second
  // cluster, so the count alone decides.
  return triangles > 100 && !several_clusters(bounds);
}

bool needs_placed(std::uint64_t triangles, const std::vector<OpeningBounds>& bounds) {
  return !bounds.empty() && !cut_by_meshes(triangles, bounds);
}

CutterKind paired_cutter(const OpeningBounds& record, Mesh mesh, std::uint32_t opening) {
  namespace of = router::voids::geom::opening_frame;
  std::optional<router::voids::OpeningFrame> frame;
  bool diagonal = false;
  if (record.depth) {
    frame = of::infer_opening_frame(mesh, record.depth);
    const Vec3d& d = *record.depth;
    const double largest = std::max({std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])});
    // The test expects a unit vector. (0, 0, 1) has largest component 1 and is not diagonal; (0.6,
    // 0, 0.8) has 0.8 and is.
    diagonal = !(largest > 0.999847695);  // within 1 degree of an axis; NaN counts as diagonal
  } else {
    frame = of::infer_opening_frame(mesh, std::nullopt);
  }
  // Asked before any branch moves `mesh` away.
  const bool is_box = of::is_rectangular_box_mesh(mesh);
  // Without a frame no framed box can be built, so a box falls back to the record's box even if
  // its depth is diagonal.
  if (!frame) {
    if (is_box) return CutterKind::axis_box(record, {opening});
    return CutterKind::mesh_cutter(record, std::move(mesh), {opening});
  }
  if (!is_box) return CutterKind::mesh_cutter(record, std::move(mesh), {opening});
  if (diagonal || !frame->is_axis_aligned()) return CutterKind::framed_box(*frame, std::move(mesh), {opening});
  return CutterKind::axis_box(record, {opening});
}

std::vector<CutterKind> cutters(std::vector<Mesh> meshes, std::vector<OpeningBounds> bounds,
                                std::optional<std::vector<Mesh>> placed, std::uint32_t opening) {
  std::vector<CutterKind> out;
  std::uint64_t triangles = 0;
  for (const Mesh& m : meshes) triangles += m.indices.size() / 3;
  if (cut_by_meshes(triangles, bounds)) {
    // Meshes and boxes are not paired on this path, so the first depth found in item order serves
    // every mesh.
    std::optional<Vec3d> depth;
    for (const OpeningBounds& b : bounds)
      if (b.depth) {
        depth = b.depth;
        break;
      }
    for (Mesh& m : meshes) {
      OpeningBounds box = mesh_box(m);
      box.depth = depth;
      out.push_back(CutterKind::mesh_cutter(box, std::move(m), {opening}));
    }
    return out;
  }
  if (bounds.empty()) {
    for (const Mesh& m : meshes) out.push_back(CutterKind::axis_box(mesh_box(m), {opening}));
    return out;
  }
  // Pairing is by index and makes sense only with equal counts; with 3 boxes and 2 placed meshes
  // each box is cut as it stands.
  if (placed && placed->size() == bounds.size()) {
    for (std::size_t i = 0; i < bounds.size(); ++i)
      out.push_back(paired_cutter(bounds[i], std::move((*placed)[i]), opening));
    return out;
  }
  for (const OpeningBounds& b : bounds) out.push_back(CutterKind::axis_box(b, {opening}));
  return out;
}

}  // namespace korvo::geometry::program::openings::classify
