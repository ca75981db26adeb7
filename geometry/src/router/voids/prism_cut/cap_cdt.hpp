// Triangulation of one planar face of a prism cut (a wall or a cap plane): its outline, the seams
// where cut host triangles meet it, and points that must become vertices, through a point pool that
// merges near-coincident points and a constrained Delaunay triangulation; keeps the triangles of
// the face's region that lie inside the host. The pool and the crossing resolution also serve the
// re-triangulation of cut host triangles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korvo/geometry/cdt.hpp"
#include "router/voids/prism_cut/extension.hpp"
#include "router/voids/prism_cut/face.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/keys.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::cap_cdt {

using Segment = cdt::Segment;
using Lift = std::function<Vector3(Point2)>;

// Points with a 2D position in the face's coordinates, a 3D position and a normal. Two points are
// one when their 2D positions lie within the tolerance in both coordinates; the first one interned
// keeps its 3D position and normal. Indices never change.
class PointPool {
 public:
  explicit PointPool(double tolerance) : tolerance_(tolerance) {}

  std::uint64_t intern(Point2 p2, const Vector3& p3, const Vector3& normal);

  [[nodiscard]] std::size_t size() const noexcept { return p2_.size(); }
  [[nodiscard]] double tolerance() const noexcept { return tolerance_; }
  [[nodiscard]] const std::vector<Point2>& points2() const noexcept { return p2_; }
  [[nodiscard]] const std::vector<Vector3>& points3() const noexcept { return p3_; }
  [[nodiscard]] const std::vector<Vector3>& normals() const noexcept { return normals_; }
  void set_normal(std::size_t i, const Vector3& n) { normals_[i] = n; }

 private:
  [[nodiscard]] std::array<std::uint64_t, 2> cell_of(Point2 p) const noexcept;

  double tolerance_;
  std::vector<Point2> p2_;
  std::vector<Vector3> p3_;
  std::vector<Vector3> normals_;
  std::vector<std::uint32_t> next_;  // the next point of the same cell, in insertion order
  WordsMap<2, std::array<std::uint32_t, 2>> cells_;  // first and last point of each cell
};

// Replaces the segments by ones of which no two cross properly and on whose interior no pool point
// lies: crossings become new pool points (lifted, normal (0, 0, 1)), and segments are split at the
// points on them. The result is sorted with duplicates removed.
void resolve_crossings(PointPool& pool, const Lift& lift, std::vector<Segment>& segments);

// cdt::triangulate_pslg of the points and segments, with the result's indices naming the given
// points. Beyond a few dozen points they are inserted along a Hilbert curve: the triangulation
// walks from one insertion to the next, and points that arrive in the order of a seam (or in a
// random order) make those walks long, so a face with many seams would take quadratic time.
[[nodiscard]] std::optional<cdt::Triangulation> triangulate_spatially(std::span<const Point2> points,
                                                                      std::span<const Segment> segments);

// A point that must become a vertex of the face: its 2D face coordinates and its 3D position.
struct ExtraPoint {
  Point2 p2;
  Vector3 p3;
};

// A wall: keeps the triangles inside `region` (and inside the host), every normal `normal`,
// wound clockwise in the face's coordinates when `flip`. False when the triangulation fails; then
// nothing is appended. The outline's 3D points must be the images of its 2D points under one
// affine map (the wall's own coordinates), which also places new crossing points.
[[nodiscard]] bool cap_cdt(const frame::PrismFrame& f, std::span<const Point2> outline2,
                           std::span<const Vector3> outline3, std::span<const std::vector<Point2>> holes,
                           std::span<const face::Seam> seams, std::span<const ExtraPoint> extra,
                           const Vector3& normal, bool flip, std::span<const Point2> region,
                           const extension::HostView& host, std::vector<ptri::PTri>& out);

// A cap plane at level `level`: keeps the triangles inside exactly one of rings level - 1 and
// level, facing -w over the first and +w over the second.
[[nodiscard]] bool cap_cdt_xor(const frame::PrismFrame& f, std::span<const Point2> outline2,
                               std::span<const Vector3> outline3, std::span<const std::vector<Point2>> holes,
                               std::span<const face::Seam> seams, std::span<const ExtraPoint> extra,
                               std::size_t level, const extension::HostView& host, std::vector<ptri::PTri>& out);

}  // namespace korvo::geometry::router::voids::prism_cut::cap_cdt
