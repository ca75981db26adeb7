// Pushing a prism just through its host: caps and single ring edges move outward when the thin
// region beyond them is free of host triangles and lies outside the host, so walls cut cleanly
// while a blind recess keeps its bottom. Also the ray-parity inside test against the host.
#pragma once

#include <span>
#include <vector>

#include "router/voids/prism_cut/box_tree.hpp"
#include "router/voids/prism_cut/frame.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::extension {

using frame::PrismFrame;
using ptri::Aabb;
using ptri::PTri;

// The host triangles and their boxes, with two search indexes: one over the boxes (region
// queries) and one over the triangles projected along the inside test's ray (point queries).
// Answers equal those of a scan over every present triangle; the indexes only skip triangles that
// cannot take part. Triangles are addressed by slot; a view built from a list has slot i for
// triangle i, and a working host adds and removes triangles between cuts (removed slots stay
// allocated and are never reported).
class HostView {
 public:
  using Box3 = BoxTree<3>::Box;

  HostView() = default;
  HostView(std::span<const PTri> tris, std::span<const Aabb> boxes);

  // Every slot ever added, present or removed; a view built from a list and never changed holds
  // exactly that list.
  [[nodiscard]] std::span<const PTri> tris() const noexcept { return tris_; }
  [[nodiscard]] std::span<const Aabb> boxes() const noexcept { return boxes_; }
  [[nodiscard]] bool present(std::uint32_t slot) const noexcept { return box_index_.contains(slot); }
  [[nodiscard]] std::size_t size() const noexcept { return box_index_.size(); }

  // Adds triangles (with their boxes) under new slots, numbered on from the last one.
  void add(std::span<const PTri> tris);
  void remove(std::uint32_t slot);

  // Calls f(slot) for every present triangle whose box overlaps q, in no particular order.
  template <class F>
  void for_each_overlapping(const Box3& q, F&& f) const {
    box_index_.query(q, f);
  }
  // The present triangles (ascending slots) whose boxes overlap [lo, hi].
  [[nodiscard]] std::vector<std::uint32_t> overlapping(const Vector3& lo, const Vector3& hi) const;

  // The largest a . P over every vertex P of every present triangle, computed as
  // (a.x P.x + a.y P.y) + a.z P.z; -infinity when there is none.
  [[nodiscard]] double max_dot(const Vector3& a) const;
  // The union of the present triangles' boxes (minima +infinity and maxima -infinity when empty).
  [[nodiscard]] Aabb bounds() const;

  // The ray direction of the inside test, fixed.
  static constexpr Vector3 kRay{0.5732571, 0.6654123, 0.4778895};

  // P is inside the closed host surface: an odd number of triangles hit by the ray from P.
  [[nodiscard]] bool point_inside(const Vector3& p) const;

 private:
  [[nodiscard]] BoxTree<2>::Box ray_box(const PTri& t) const;

  std::vector<PTri> tris_;
  std::vector<Aabb> boxes_;
  DynamicBoxIndex<3> box_index_;
  DynamicBoxIndex<2> ray_index_;
  Vector3 ray_a_{}, ray_b_{};
};

// The ray test of one triangle with its box (the ray runs from P along kRay).
[[nodiscard]] bool ray_hits(const PTri& t, const Aabb& box, const Vector3& p) noexcept;

// The same answer as HostView::point_inside, by a scan of every triangle (small hosts, tests).
[[nodiscard]] bool point_inside(std::span<const PTri> tris, std::span<const Aabb> boxes, const Vector3& p);

// Whether the triangle, clipped to lo <= w . X <= hi, reaches into the footprint polygon (any
// orientation) in the (u, v) plane, within `tol` for the box test.
[[nodiscard]] bool tri_touches_slab_footprint(const PTri& t, const PrismFrame& f, std::span<const Point2> footprint,
                                              double lo, double hi, double tol);

// Moves the first and the last level outward when the slab beyond is free and outside the host.
void extend_prism_caps(PrismFrame& f, const HostView& host);

// Moves single ring edges outward when the strip beyond is free and outside the host.
void extend_profile_edges(PrismFrame& f, const HostView& host);

}  // namespace korvo::geometry::router::voids::prism_cut::extension
