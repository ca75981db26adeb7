// Wall-local frames: axes that follow a wall running at an angle to the model axes, derived from a
// depth direction, from the host's own faces, or from openings whose depth runs vertically.
#pragma once

#include <optional>
#include <span>

#include "korvo/geometry/mesh.hpp"
#include "router/voids/cutter.hpp"

namespace korvo::geometry::router::voids::local_frame {

// `along` horizontal in the wall plane, `up` the vertical projected onto it, `depth` the wall's
// normal; along x up = depth.
struct WallFrame {
  Vec3d along{1, 0, 0};
  Vec3d up{0, 0, 1};
  Vec3d depth{0, 1, 0};
};

// The frame of a unit-normalised near-horizontal depth (|z| at most 0.2); none for a zero or steep
// direction.
[[nodiscard]] std::optional<WallFrame> wall_frame_from_depth(const Vec3d& depth);

// Largest minus smallest projection of the mesh's vertices on `axis` (NaN ignored); none without
// vertices or when the smallest projection is not finite.
[[nodiscard]] std::optional<double> extent_along_axis(const Mesh& mesh, const Vec3d& axis);

// From the host's dominant near-vertical faces, when no cutter carries a direction. None for an
// axis-aligned wall or one less than 4 times its thickness long or high.
[[nodiscard]] std::optional<WallFrame> host_thickness_wall_frame(const Mesh& host, std::span<const CutterKind> cutters);

// For openings whose own depth runs vertically: the wall's depth is the lateral axis of the first
// framed box (with horizontal laterals) along which the host is thinner.
[[nodiscard]] std::optional<WallFrame> vertical_depth_wall_frame(const Mesh& host, std::span<const CutterKind> cutters);

}  // namespace korvo::geometry::router::voids::local_frame
