// Recognising a straight prism in a welded triangle soup (stacked slabs along one axis, every
// facet a cap across the axis or a wall along it), the box of an opening that is not one, and the
// merging of coaxial prisms stacked end to end.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "korvo/geometry/math.hpp"
#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"
#include "router/voids/prism_cut/frame.hpp"

namespace korvo::geometry::router::voids::prism_cut::detect {

using frame::Obb;
using frame::PrismFrame;

// The prism of a welded soup (8 to 4096 triangles) whose signed volume is `signed_volume`, in the
// soup's coordinates; absent when no facet direction gives one.
[[nodiscard]] std::optional<PrismFrame> detect_prism(std::span<const Vector3> points,
                                                     std::span<const std::array<std::size_t, 3>> triangles,
                                                     double signed_volume);

// The axis-aligned box of an opening relative to `origin`, when it has positive finite extent.
[[nodiscard]] std::optional<Obb> opening_aabb_obb(const CutterKind& opening, const Vec3d& origin);

// Two frames with agreeing axes whose levels touch end to end (within 2^-13), with at most six
// rings together, as one frame; equal rings at the junction become one slab.
[[nodiscard]] std::optional<PrismFrame> try_merge_prisms(const PrismFrame& a, const PrismFrame& b,
                                                         double ring_tolerance);

// Equal up to a cyclic shift, coordinate by coordinate within `tolerance`; a reversed ring is not.
[[nodiscard]] bool rings_equal(std::span<const Point2> a, std::span<const Point2> b, double tolerance);

// The level contact of merging.
inline constexpr double kLevelContact = 0.0001220703125;

// Lateral axes of an axis w: (0, 0, 1) x w unless w is nearly vertical, then (0, 1, 0) x w;
// false when they cannot be normalised.
[[nodiscard]] bool lateral_axes(const Vector3& w, Vector3& u, Vector3& v) noexcept;

}  // namespace korvo::geometry::router::voids::prism_cut::detect
