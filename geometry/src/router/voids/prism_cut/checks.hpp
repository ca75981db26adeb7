// Numeric audits of a prism cut that do not trust the closure tests alone: volume changes measured
// about several points (so that a change on an open mesh shows as uncertainty), the partition of
// the host's volume into kept and removed pieces, and a measurable removed region.
#pragma once

#include <span>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/prism_cut/ptri.hpp"

namespace korvo::geometry::router::voids::prism_cut::checks {

// base: volume of A about the centre c of A's box; change: volume of B about c minus base;
// spread: how much the change differs about A's three maximum-coordinate probes.
struct ChangeInterval {
  double base = 0.0;
  double change = 0.0;
  double spread = 0.0;
};

[[nodiscard]] ChangeInterval mesh_change_interval(const Mesh& a, const Mesh& b);

// The consolidated mesh differs measurably from the host.
[[nodiscard]] bool consolidated_change_is_measurable(const Mesh& host, const Mesh& consolidated);

// B removed no more than min(expected, all of A) and added nothing, within the tolerance left
// after the measured uncertainty.
[[nodiscard]] bool result_volume_within_bounds(const Mesh& a, const Mesh& b, double expected_removal);

// Kept and removed pieces together hold the host triangles' volume, about four points.
[[nodiscard]] bool partition_consistent(std::span<const ptri::PTri> host, std::span<const ptri::PTri> kept,
                                        std::span<const ptri::PTri> removed, std::span<const ptri::Aabb> host_boxes);

// The same check on a part of the host: `host_part` (the host triangles that the cut replaced)
// against its kept and removed pieces, with the whole host's box [lo, hi] and its signed volume
// about the box's centre.
[[nodiscard]] bool partition_consistent_within(std::span<const ptri::PTri> host_part,
                                               std::span<const ptri::PTri> kept, std::span<const ptri::PTri> removed,
                                               const Vector3& lo, const Vector3& hi, double host_volume);

// The signed volume of the triangles about q (the sum of the corner determinants, over 6).
[[nodiscard]] double volume_about(std::span<const ptri::PTri> tris, const Vector3& q);

// The removed pieces and the new caps span a region of measurable volume.
[[nodiscard]] bool has_measurable_region(std::span<const ptri::PTri> removed, std::span<const ptri::PTri> caps);

// Sum of triangle areas (double precision, indices out of range skipped).
[[nodiscard]] double surface_area(const Mesh& m);

}  // namespace korvo::geometry::router::voids::prism_cut::checks
